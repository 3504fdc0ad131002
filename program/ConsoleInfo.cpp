/*
 * Answers the informational options on standard output. The printers for features, modules and
 * serial numbers first collect their values from the settings and the process-wide objects, then
 * build the complete text in one string and write and flush it in one go. The table frames are
 * fixed literals whose borders match the width constants, and FitText brings the variable texts to
 * those widths. Collecting is not passive: it loads the main settings and can create the camera
 * controller and other process-wide objects.
 */
#include "program/ConsoleInfo.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"

#include <iostream>
#include <utility>
#include <vector>

namespace
{
// Width of the feature names in the table.
constexpr size_t FeatureNameWidth = 15;
// The package cell has a blank before its text but none behind it: 1 + 16 fills the 17 columns of
// the frame.
constexpr size_t PackageWidth = 16;
// 11 characters and a blank on either side match the 13 dashes of the frame; "Processing1" and
// "DashCam KVR" just fit.
constexpr size_t ModuleNameWidth = 11;
// 20 characters and two blanks match the 22 dashes. A longer file name is cut in the table but
// complete in the plain form.
constexpr size_t ModuleFileWidth = 20;

bool IsContinuationByte(unsigned char byte)
{
    // UTF-8 continuation bytes have the form 10xxxxxx: 0xB6 gives 0x80 here, while the lead byte
    // 0xC3 gives 0xC0 and an ASCII letter 0x40.
    return (byte & 0xC0) == 0x80;
}

std::vector<std::pair<std::string, bool>> EvaluateFeatures()
{
    Processing& processing = Processing::Instance();
    Settings& settings = Settings::Instance();
    Dashcam& dashcam = Dashcam::Instance();
    // Both loads must come before Camera::Instance() below, which chooses its camera by these
    // settings.
    settings.LoadMain();
    settings.camera.Load();

    // Creating the camera controller probes and installs the camera the settings name.
    const bool cameraInstalled = Camera::Instance().IsInstalled();

    return {
        {"Camera", cameraInstalled},
        {"C++ API", processing.IsCppAvailable()},
        {"HALCON API", processing.IsHalconAvailable()},
        {"Python API", processing.IsPythonAvailable()},
        {"OPC UA", false},
        {"DashCam (KVR)", dashcam.IsLibraryAvailable()},
        {"Write Video", false},
        {"Neuvo", false},
        {"SCADA", ScadaServer::Instance().IsInstalled()},
        {"Release Version", true},
    };
}
} // namespace

// Copies a lead byte together with its continuation bytes as one character, so "Größe" at width 3
// becomes "Grö", which is 4 bytes. Empty text gives only blanks. Colour codes would count as
// characters, so callers add them outside the fitted text.
std::string FitText(const std::string& text, size_t width)
{
    std::string result;
    size_t characters = 0;
    for (size_t i = 0; i < text.size();)
    {
        size_t end = i + 1;
        while (end < text.size() && IsContinuationByte(static_cast<unsigned char>(text[end])))
            ++end;
        if (characters == width)
            break;
        result.append(text, i, end - i);
        ++characters;
        i = end;
    }
    // The loop stops at width characters, so this unsigned difference cannot wrap; "Camera" at
    // width 15 gets 9 blanks.
    result.append(width - characters, ' ');
    return result;
}

void PrintVersion()
{
    std::cout << '\n' << Settings::Instance().appVersion.value << '\n' << std::flush;
}

void PrintFeatures(bool table)
{
    // Has to run before the package text is read below, because it loads the main settings.
    const auto features = EvaluateFeatures();
    const Settings& settings = Settings::Instance();
    const ConsoleColors& c = ConsoleColors::Get();
    std::string out;
    if (table)
    {
        out += "\n┌─────────────────┬─────────┐\n│ " + c.boldWhite + "Feature" + c.reset + "         │ " + c.boldWhite +
               "Enabled" + c.reset + " │\n├─────────────────┼─────────┤\n";
        // "No " carries a blank to be as wide as "Yes"; with one blank before and five after, the
        // cell fills its 9 columns.
        for (const auto& [name, enabled] : features)
            out += "│ " + FitText(name, FeatureNameWidth) + " │ " +
                   (enabled ? c.boldGreen + "Yes" : c.boldRed + "No ") + c.reset + "     │\n";
        out += "├─────────┬───────┴─────────┤\n";
        out += "│ Package │ " + FitText(settings.appPackage.value, PackageWidth) + "│\n";
        out += "└─────────┴─────────────────┘\n";
    }
    else
    {
        for (const auto& [name, enabled] : features)
            out += "\n" + name + "=" + (enabled ? "Yes" : "No");
        out += "\nPackage=" + settings.appPackage.value + "\n";
    }
    std::cout << out << std::flush;
}

void PrintModules(bool table)
{
    Settings& settings = Settings::Instance();
    Dashcam& dashcam = Dashcam::Instance();
    // The rows below copy the file names, so the settings must be loaded first.
    settings.LoadMain();

    std::vector<std::pair<std::string, std::string>> rows = {
        {"Camera", settings.camera.settingsFile.value},
        {"Processing1", settings.processing[0].settingsFile.value},
        {"Processing2", settings.processing[1].settingsFile.value},
        {"Processing3", settings.processing[2].settingsFile.value},
        {"I/O", settings.io.settingsFile.value},
        {"OPC UA", settings.opcUa.settingsFile.value},
    };
    if (dashcam.IsLibraryAvailable())
        rows.emplace_back("DashCam KVR", settings.kvr.settingsFile.value);

    const ConsoleColors& c = ConsoleColors::Get();
    std::string out;
    if (table)
    {
        out += "\n┌─────────────┬──────────────────────┐\n│ " + c.boldWhite + "Setting" + c.reset + "     │ " +
               c.boldWhite + "File" + c.reset + "                 │\n├─────────────┼──────────────────────┤\n";
        for (const auto& [name, file] : rows)
            out += "│ " + FitText(name, ModuleNameWidth) + " │ " + FitText(file, ModuleFileWidth) + " │\n";
        out += "└─────────────┴──────────────────────┘\n";
    }
    else
    {
        for (const auto& [name, file] : rows)
            out += "\n" + name + "=" + file;
        out += "\n";
    }
    std::cout << out << std::flush;
}

void PrintSerialNumbers(int mode)
{
    const std::string cardId = Helpers::GetCardId();
    std::string serial;
    Pelikor::Instance().GetSerialNumber(serial); // printed whether or not the device gave it
    // The call fills all six values; only the MAC address is printed.
    std::string address, netmask, gateway, dns0, dns1, mac;
    Helpers::ReadNetworkSettings(address, netmask, gateway, dns0, dns1, mac);

    const ConsoleColors& c = ConsoleColors::Get();
    std::string out;
    if (mode == 's')
    {
        out += c.boldWhite + "\nSerial Number: " + c.reset + serial;
        out += c.boldWhite + "\nCard ID (CID): " + c.reset + cardId;
        out += c.boldWhite + "\nMAC Address:   " + c.reset + mac;
        out += "\n";
    }
    else
        out += "\nSerial=" + serial + "\nCID=" + cardId + "\nMAC Address=" + mac + "\n";
    std::cout << out << std::flush;
}
