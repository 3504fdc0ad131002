#include "program/ProcessObjects.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/AutoWhiteBalance.h"
#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/FocusControl.h"
#include "acquisition/LensBus.h"
#include "acquisition/Pelikor.h"
#include "acquisition/Rectifier.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/RootHelper.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Communication.h"
#include "plugins/CommunicationCpp.h"
#include "plugins/CommunicationPython.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingCpp.h"
#include "plugins/ProcessingHalcon.h"
#include "plugins/ProcessingPython.h"
#include "plugins/PythonSupport.h"
#include "settings/ScadaExchange.h"
#include "settings/Settings.h"
#include "web/pages/PageExit.h"
#include "web/pages/PageHttpAccess.h"
#include "web/server/AdminRight.h"
#include "web/server/Certificate.h"
#include "web/server/JupyterLab.h"
#include "web/server/Resource.h"
#include "web/server/WebServer.h"

#include <iterator>

namespace
{
// Lowest first: every logged error goes to the SCADA interface, so it outlives everything
// but the log; everything reads the settings and logs; the camera's threads run the
// plug-ins and feed the recorder and the industrial interfaces; the web server starts the
// camera.
constexpr ProcessObject Entries[] = {
    // What the main routine, the program's settings and the web pages set for the whole
    // process.
    {"CompanyImages", [] { ResetCompanyImages(); }},
    {"ScadaExchange", [] { ScadaExchange::Reset(); }},
    {"Helpers::ExitModes", [] { Helpers::ResetExitModes(); }},
    {"Helpers::NetworkState", [] { Helpers::ResetNetworkState(); }},
    {"MessageTable::Language", [] { MessageTable::SetLanguage(MessageTable::English); }},
    {"Log", [] { Log::ResetInstance(); }},
    {"ScadaServer", [] { ScadaServer::ResetInstance(); }},
    {"RootHelper", [] { RootHelper::ResetInstance(); }},
    {"Settings", [] { Settings::ResetInstance(); }},
    {"Pelikor", [] { Pelikor::ResetInstance(); }},
    // The interpreter runs on for the whole process (it is finalised once, at exit): no
    // users, and the plug-in folders and modules forgotten.
    {"PythonSupport", [] { PythonSupport::ResetProcessState(); }},
    {"CommunicationPython", [] { CommunicationPython::ResetInstance(); }},
    {"CommunicationCpp", [] { CommunicationCpp::ResetInstance(); }},
    {"Communication", [] { Communication::ResetInstance(); }},
    {"ProcessingPython", [] { ProcessingPython::ResetInstance(); }},
    {"ProcessingHalcon", [] { ProcessingHalcon::ResetInstance(); }},
    {"ProcessingCpp", [] { ProcessingCpp::ResetInstance(); }},
    {"Processing", [] { Processing::ResetInstance(); }},
    {"Rectifier", [] { Rectifier::ResetInstance(); }},
    {"Dashcam", [] { Dashcam::ResetInstance(); }},
    {"GigEVisionServer", [] { GigEVisionServer::ResetInstance(); }},
    {"LensBus", [] { LensBus::Use(nullptr); }},
    {"FocusControl", [] { FocusControl::ResetInstance(); }},
    {"AutoExposure", [] { AutoExposure::ResetInstance(); }},
    {"AutoWhiteBalance", [] { AutoWhiteBalance::ResetInstance(); }},
    {"Camera", [] { Camera::ResetInstance(); }},
    // The data API's head colour and JupyterLab check.
    {"PageHttpAccess",
     []
     {
         PageHttpAccess::ResetPrimaryColor();
         PageHttpAccess::SetJupyterLabCheck(nullptr);
     }},
    {"FallbackCertificate", [] { FallbackCertificate::ResetInstance(); }},
    {"WebServer", [] { WebServer::ResetInstance(); }},
    // The exit page's root check.
    {"PageExit", [] { PageExit::SetRootCheck(nullptr); }},
    {"JupyterLab", [] { JupyterLab::ResetInstance(); }},
    // The administrator tokens.
    {"AdminRight", [] { AdminRight::ResetInstance(); }},
};
} // namespace

std::span<const ProcessObject> ProcessObjects()
{
    return Entries;
}

void ResetSubsystems()
{
    for (auto entry = std::rbegin(Entries); entry != std::rend(Entries); ++entry)
        entry->reset();
}
