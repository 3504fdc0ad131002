#pragma once

#include <string>

// The program's user-visible and logged texts in German, English, French and Italian,
// chosen at every lookup by the current language, which the settings set whenever their
// language setting changes.
class MessageTable
{
  public:
    static constexpr int Count = 134;

    // The languages by the numbers the language setting stores.
    enum Language : int
    {
        German = 1,
        English = 2,
        French = 3,
        Italian = 4,
    };

    // The language of later lookups (any number; one outside 1..4 gives no texts).
    // English until it is set.
    static void SetLanguage(int language);
    static int GetLanguage();

    // The text of the id in the current language; null for an id outside 0..133 or a
    // language other than 1..4.
    static const char* Get(int id);

    // The same as a string; empty in the same cases.
    static std::string GetString(int id);
};

// Ids of the message table, named after their English text.
enum Msg : int
{
    MsgAutoExposureFailed = 0,        // "Cannot set auto exposure!"
    MsgAutoExposureFinished = 1,      // "Auto exposure finished"
    MsgBrowserClosed = 2,             // "Browser window closed."
    MsgBufferNotFound = 3,            // "Buffer %s not found!"
    MsgCallingRtccProcedure = 4,      // "Calling RTCC procedure '%s'..."
    MsgCameraInformation = 5,         // "=== Camera Information ==="
    MsgCameraSettings = 6,            // "Camera Settings"
    MsgAreaMode = 7,                  // "Camera set to area mode"
    MsgLineScanMode = 8,              // "Camera set to line scan mode"
    MsgCreatingZip = 9,               // "Creating ZIP file..."
    MsgDefaultCertificate = 10,       // "File not found. Using default SSL certificate!"
    MsgRectificationSizeDiffers = 11, // "Rectification image in '%s' has different size."
    MsgDifferentSensor = 12,          // "Different sensor type detected! Using default values."
    MsgDirectoryCreated = 13,         // "Directory '%s' created"
    MsgDisabled = 14,                 // "Disabled"
    MsgEnabled = 15,                  // "Enabled"
    MsgErrorCallingFunction = 16,     // "Error while calling function "
    MsgErrorParsing = 17,             // "Error parsing '%s'!"
    MsgErrorParsingJson = 18,         // "Error parsing JSON: "
    MsgErrorParsingKey = 19,          // "Error parsing '%s', key '%s': %s"
    MsgErrorParsingReason = 20,       // "Error parsing '%s': %s"
    MsgErrorReading = 21,             // "Error reading '%s'!"
    MsgErrorSettingModule = 22,       // "Error setting module [%s] '%s': %s!"
    MsgErrorStartingWebServer = 23,   // "Error starting web server: %s!"
    MsgErrorWriting = 24,             // "Error writing '%s'!"
    MsgCommunicationException = 25,   // "Exception in communication function %s(): %s"
    MsgProcessException = 26,         // "Exception in process function %s(): %s"
    MsgLentixVersion = 27,            // "Lentix library: %d.%d.%d.%d"
    MsgFile = 28,                     // "File"
    MsgFileMissing = 29,              // "File '%s' does not exist!"
    MsgFramesWritten = 30,            // "%u frames written to '%s'"
    MsgFreeRun = 31,                  // "Free-Run"
    MsgGigEConnectFailed = 32,        // "GigE Vision cannot connect to %s. Using default sensor."
    MsgGigEConnected = 33,            // "GigE Vision connected to %s"
    MsgGigEClosed = 34,               // "GigE Vision connection to %s closed"
    MsgGroup = 35,                    // "Group"
    MsgHttpsUnsupported = 36,         // "HTTPS not supported!"
    MsgKvrLibraryError = 37,          // "KVR: Error opening KVREncoder library!"
    MsgKvrInitFailed = 38,            // "KVR: Initialization failed!"
    MsgKvrNotInstalled = 39,          // "KVR: Library not installed"
    MsgKvrSettings = 40,              // "KVR Settings"
    MsgImageBuffers = 41,             // "Image buffers: %d good, %d bad"
    MsgImagesMissed = 42,             // "%u images missed at index %u!"
    MsgImageSaved = 43,               // "Saved image '%s' (%d KB)"
    MsgInsufficientStorage = 44,      // "Insufficient storage space!"
    MsgInvalidImageSize = 45,         // "Invalid image size in file '%s'!"
    MsgInvalidQueryParameter = 46,    // "Invalid query parameter: '%s'='%s'"
    MsgIoSettings = 47,               // "I/O Settings"
    MsgJitCompiling = 48,             // "JIT compilation of procedure '%s'..."
    MsgJitFailed = 49,                // "JIT compilation failed"
    MsgParameterKeyMissing = 50,      // "Key '%s' missing in parameter '%s'!"
    MsgLibraryVersionMismatch = 51,   // "%s: Library version does not match the header! (%d != %d)"
    MsgLogCleared = 52,               // "Log cleared"
    MsgMemoryNeeded = 53,             // "%d MB needed, %d MB available"
    MsgName = 54,                     // "Name"
    MsgPortNeedsRoot = 55,            // "You have to be root user in order to use web service port %d!"
    MsgNetworkChanged = 56,           // "Network settings changed to '%s'."
    MsgPreferredDns = 57,             // "New preferred DNS server: "
    MsgAlternativeDns = 58,           // "New alternative DNS server: "
    MsgGateway = 59,                  // "New gateway: "
    MsgIpAddress = 60,                // "New IP address: "
    MsgNetmask = 61,                  // "New net-mask: "
    MsgNewValue = 62,                 // "New Value"
    MsgNoIoProcedure = 63,            // "No I/O procedure selected"
    MsgNoFocus = 64,                  // "No focus found!"
    MsgNoRectificationImages = 65,    // "No images found for rectification!"
    MsgVirtualUnsupported = 66,       // "Virtual sensor not supported by this firmware!"
    MsgNtpChanged = 67,               // "NTP service settings changed"
    MsgCountOf = 68,                  // "# of %s %u"
    MsgOldValue = 69,                 // "Old Value"
    MsgOpcUaSettings = 70,            // "OPC UA Settings"
    MsgPortChanged = 71,              // "Port changed to %d."
    MsgPressEnter = 72,               // "Press <enter> to stop the application"
    MsgProcedureUnavailable = 73,     // "Procedure %s() not available!"
    MsgProcessingQueue = 74,          // "Processing queue: %d frames"
    MsgProcessingSettings = 75,       // "Image Processing Settings"
    MsgProcessingSlower = 76,         // "Processing is slower than grabbing."
    MsgGrabbingReduced = 77,          // "Processing is slower than grabbing. Grabbing will be reduced."
    MsgGigEInvalidRead = 78,          // "GigE: Read from invalid address 0x%X. %s"
    MsgSignalReceived = 79,           // "Received SIGNAL number %d"
    MsgRecipeSet = 80,                // "Recipe '%s' set"
    MsgKvrSiteRequest = 81,           // "Request to KVR site from "
    MsgMainSiteRequest = 82,          // "Request to Main site from "
    MsgProductionSiteRequest = 83,    // "Request to Production site from "
    MsgProcessingSiteRequest = 84,    // "Request to Processing site from "
    MsgRtccFunctionFound = 85,        // "RTCC function '%s' found"
    MsgSaved = 86,                    // "'%s' saved"
    MsgScadaNewFormat = 87,           // "SCADA: Getting new format '%s'."
    MsgScadaFormatWebOpen = 88,       // "SCADA: Getting format failed because Web interface is open."
    MsgScadaInitFailed = 89,          // "SCADA: Initialization failed!"
    MsgScadaNotInstalled = 90,        // "SCADA: Library not installed"
    MsgScadaWrongSettings = 91,       // "SCADA: Wrong settings!"
    MsgScadaWrongSignature = 92,      // "SCADA: Wrong signature!"
    MsgModuleSet = 93,                // "Set module [%s]: '%s'"
    MsgProcedureSet = 94,             // "Set procedure '%s'"
    MsgShadingCleared = 95,           // "Shading coefficients cleared"
    MsgShadingWriteError = 96,        // "Error writing shading coefficients!"
    MsgShadingWritten = 97,           // "Shading coefficients successfully written."
    MsgStartingGigE = 98,             // "Starting GigE Vision service..."
    MsgStartingGrabber = 99,          // "Starting grabber..."
    MsgStartingOpcUa = 100,           // "Starting OPC UA service..."
    MsgStartingWebService = 101,      // "Starting web service..."
    MsgStoppingGigE = 102,            // "Stopping GigE Vision service"
    MsgStoppingGrabber = 103,         // "Stopping grabber #"
    MsgStoppingOpcUa = 104,           // "Stopping OPC UA service"
    MsgStoppingWebService = 105,      // "Stopping web service..."
    MsgTime = 106,                    // "Time"
    MsgTimeSet = 107,                 // "Time set to %04d-%02d-%02d %02d:%02d:%02d (%s)"
    MsgTimesyncRestartFailed = 108,   // "Failed to restart systemd-timesyncd service."
    MsgTimeZoneSet = 109,             // "Time zone set to %s"
    MsgTimeZoneFailed = 110,          // "Failed to set time zone!"
    MsgTooManyBuffers = 111,          // "Too many image buffers!"
    MsgTriggered = 112,               // "Triggered"
    MsgUsableMemory = 113,            // "Usable memory: %d MB"
    MsgUserLevel = 114,               // "User level = %s"
    MsgUsingDefaults = 115,           // "Using default values"
    MsgValue = 116,                   // "Value"
    MsgPkrClosed = 117,               // "PKR devices closed"
    MsgPkrOpened = 118,               // "PKR devices opened"
    MsgVideoDeleted = 119,            // "Video '%s' deleted"
    MsgVideoStarted = 120,            // "Video '%s' started"
    MsgVideoTooLong = 121,            // "Video has too many frames!"
    MsgPelikorVersion = 122,          // "Pelikor library: "
    MsgWaitingForAddress = 123,       // "Waiting for IP address..."
    MsgWebAddress = 124,              // "Web Address: http://"
    MsgWebAddressPending = 125,       // "Web Address: Still pending"
    MsgWebAuthentication = 126,       // "Web Authentication: "
    MsgWebInterfaceClosed = 127,      // "Web interface closed"
    MsgWhiteBalanceFailed = 128,      // "Cannot set white balance!"
    MsgWhiteBalanceFinished = 129,    // "White balance finished"
    MsgGigEInvalidWrite = 130,        // "GigE: Write to invalid address 0x%X. %s"
    MsgPluginVersionWrong = 131,      // "Wrong version of plug-in library '%s'!"
    MsgWrongMatrixType = 132,         // "Wrong matrix type in file '%s'!"
    MsgWrongParameterName = 133,      // "Wrong name of parameter '%s', expected '%s'!"
};
static_assert(MsgWrongParameterName + 1 == MessageTable::Count, "every id of the table has a name");
