#include "core/MessageTable.h"

#include "settings/Settings.h"

namespace
{
// English is the reference: every other language falls back to it row by row.
const char* const English[MessageTable::Count] = {
    /* 0 */ "Cannot set auto exposure!",
    /* 1 */ "Auto exposure finished",
    /* 2 */ "Browser window closed.",
    /* 3 */ "Buffer %s not found!",
    /* 4 */ "Calling RTCC procedure '%s'...",
    /* 5 */ "=== Camera Information ===",
    /* 6 */ "Camera Settings",
    /* 7 */ "Camera set to area mode",
    /* 8 */ "Camera set to line scan mode",
    /* 9 */ "Creating ZIP file...",
    /* 10 */ "File not found. Using default SSL certificate!",
    /* 11 */ "Rectification image in '%s' has different size.",
    /* 12 */ "Different sensor type detected! Using default values.",
    /* 13 */ "Directory '%s' created",
    /* 14 */ "Disabled",
    /* 15 */ "Enabled",
    /* 16 */ "Error while calling function ",
    /* 17 */ "Error parsing '%s'!",
    /* 18 */ "Error parsing JSON: ",
    /* 19 */ "Error parsing '%s', key '%s': %s",
    /* 20 */ "Error parsing '%s': %s",
    /* 21 */ "Error reading '%s'!",
    /* 22 */ "Error setting module [%s] '%s': %s!",
    /* 23 */ "Error starting web server: %s!",
    /* 24 */ "Error writing '%s'!",
    /* 25 */ "Exception in communication function %s(): %s",
    /* 26 */ "Exception in process function %s(): %s",
    /* 27 */ "Lentix library: %d.%d.%d.%d",
    /* 28 */ "File",
    /* 29 */ "File '%s' does not exist!",
    /* 30 */ "%u frames written to '%s'",
    /* 31 */ "Free-Run",
    /* 32 */ "GigE Vision cannot connect to %s. Using default sensor.",
    /* 33 */ "GigE Vision connected to %s",
    /* 34 */ "GigE Vision connection to %s closed",
    /* 35 */ "Group",
    /* 36 */ "HTTPS not supported!",
    /* 37 */ "KVR: Error opening KVREncoder library!",
    /* 38 */ "KVR: Initialization failed!",
    /* 39 */ "KVR: Library not installed",
    /* 40 */ "KVR Settings",
    /* 41 */ "Image buffers: %d good, %d bad",
    /* 42 */ "%u images missed at index %u!",
    /* 43 */ "Saved image '%s' (%d KB)",
    /* 44 */ "Insufficient storage space!",
    /* 45 */ "Invalid image size in file '%s'!",
    /* 46 */ "Invalid query parameter: '%s'='%s'",
    /* 47 */ "I/O Settings",
    /* 48 */ "JIT compilation of procedure '%s'...",
    /* 49 */ "JIT compilation failed",
    /* 50 */ "Key '%s' missing in parameter '%s'!",
    /* 51 */ "%s: Library version does not match the header! (%d != %d)",
    /* 52 */ "Log cleared",
    /* 53 */ "%d MB needed, %d MB available",
    /* 54 */ "Name",
    /* 55 */ "You have to be root user in order to use web service port %d!",
    /* 56 */ "Network settings changed to '%s'.",
    /* 57 */ "New preferred DNS server: ",
    /* 58 */ "New alternative DNS server: ",
    /* 59 */ "New gateway: ",
    /* 60 */ "New IP address: ",
    /* 61 */ "New net-mask: ",
    /* 62 */ "New Value",
    /* 63 */ "No I/O procedure selected",
    /* 64 */ "No focus found!",
    /* 65 */ "No images found for rectification!",
    /* 66 */ "Virtual sensor not supported by this firmware!",
    /* 67 */ "NTP service settings changed",
    /* 68 */ "# of %s %u",
    /* 69 */ "Old Value",
    /* 70 */ "OPC UA Settings",
    /* 71 */ "Port changed to %d.",
    /* 72 */ "Press <enter> to stop the application",
    /* 73 */ "Procedure %s() not available!",
    /* 74 */ "Processing queue: %d frames",
    /* 75 */ "Image Processing Settings",
    /* 76 */ "Processing is slower than grabbing.",
    /* 77 */ "Processing is slower than grabbing. Grabbing will be reduced.",
    /* 78 */ "GigE: Read from invalid address 0x%X. %s",
    /* 79 */ "Received SIGNAL number %d",
    /* 80 */ "Recipe '%s' set",
    /* 81 */ "Request to KVR site from ",
    /* 82 */ "Request to Main site from ",
    /* 83 */ "Request to Production site from ",
    /* 84 */ "Request to Processing site from ",
    /* 85 */ "RTCC function '%s' found",
    /* 86 */ "'%s' saved",
    /* 87 */ "SCADA: Getting new format '%s'.",
    /* 88 */ "SCADA: Getting format failed because Web interface is open.",
    /* 89 */ "SCADA: Initialization failed!",
    /* 90 */ "SCADA: Library not installed",
    /* 91 */ "SCADA: Wrong settings!",
    /* 92 */ "SCADA: Wrong signature!",
    /* 93 */ "Set module [%s]: '%s'",
    /* 94 */ "Set procedure '%s'",
    /* 95 */ "Shading coefficients cleared",
    /* 96 */ "Error writing shading coefficients!",
    /* 97 */ "Shading coefficients successfully written.",
    /* 98 */ "Starting GigE Vision service...",
    /* 99 */ "Starting grabber...",
    /* 100 */ "Starting OPC UA service...",
    /* 101 */ "Starting web service...",
    /* 102 */ "Stopping GigE Vision service",
    /* 103 */ "Stopping grabber #",
    /* 104 */ "Stopping OPC UA service",
    /* 105 */ "Stopping web service...",
    /* 106 */ "Time",
    /* 107 */ "Time set to %04d-%02d-%02d %02d:%02d:%02d (%s)",
    /* 108 */ "Failed to restart systemd-timesyncd service.",
    /* 109 */ "Time zone set to %s",
    /* 110 */ "Failed to set time zone!",
    /* 111 */ "Too many image buffers!",
    /* 112 */ "Triggered",
    /* 113 */ "Usable memory: %d MB",
    /* 114 */ "User level = %s",
    /* 115 */ "Using default values",
    /* 116 */ "Value",
    /* 117 */ "PKR devices closed",
    /* 118 */ "PKR devices opened",
    /* 119 */ "Video '%s' deleted",
    /* 120 */ "Video '%s' started",
    /* 121 */ "Video has too many frames!",
    /* 122 */ "Pelikor library: ",
    /* 123 */ "Waiting for IP address...",
    /* 124 */ "Web Address: http://",
    /* 125 */ "Web Address: Still pending",
    /* 126 */ "Web Authentication: ",
    /* 127 */ "Web interface closed",
    /* 128 */ "Cannot set white balance!",
    /* 129 */ "White balance finished",
    /* 130 */ "GigE: Write to invalid address 0x%X. %s",
    /* 131 */ "Wrong version of plug-in library '%s'!",
    /* 132 */ "Wrong matrix type in file '%s'!",
    /* 133 */ "Wrong name of parameter '%s', expected '%s'!",
};

struct Table
{
    const char* rows[MessageTable::Count];
};

Table MakeFallback()
{
    Table table{};
    for (int i = 0; i < MessageTable::Count; ++i)
        table.rows[i] = English[i];
    return table;
}

// Filled once during static initialisation.
const Table german = [] {
    Table table = MakeFallback();
    table.rows[52] = "Log gel\xC3\xB6scht";
    return table;
}();
const Table french = [] {
    Table table = MakeFallback();
    table.rows[5] = "=== Informations sur le Cam\xC3\xA9ra ===";
    table.rows[14] = "D\xC3\xA9sactiv\xC3\xA9" "e";
    table.rows[15] = "Activ\xC3\xA9";
    table.rows[28] = "Fichier";
    table.rows[116] = "Valeur";
    return table;
}();
const Table italian = [] {
    Table table = MakeFallback();
    table.rows[5] = "=== Informazioni sulla Telecamera ===";
    table.rows[14] = "Disabilitato";
    table.rows[15] = "Attivato";
    table.rows[116] = "Valore";
    return table;
}();
} // namespace

const char* MessageTable::Get(int id)
{
    if (id < 0 || id >= Count)
        return nullptr;
    switch (Settings::Instance().language.Value())
    {
    case Settings::German:
        return german.rows[id];
    case Settings::English:
        return English[id];
    case Settings::French:
        return french.rows[id];
    case Settings::Italian:
        return italian.rows[id];
    default:
        return nullptr;
    }
}

std::string MessageTable::GetString(int id)
{
    const char* text = Get(id);
    return text ? std::string(text) : std::string();
}
