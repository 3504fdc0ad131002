#include "support/ProcessObjects.h"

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

#include "platform/kvr/KVRSimulation.h"
#include "platform/lentix/LentixSimulation.h"
#include "platform/pkr/PKRSimulation.h"
#include "platform/plantbridge/PlantBridgeSimulation.h"

void ResetProcessObjects()
{
    // Users before what they use: the web server starts the camera, the camera's threads
    // run the plug-ins and feed the recorder and the industrial interfaces, everything
    // reads the settings and logs, and every logged error goes to the SCADA interface.
    // The administrator tokens and the exit page's root check.
    AdminRight::ResetInstance();
    JupyterLab::ResetInstance();
    PageExit::SetRootCheck(nullptr);
    WebServer::ResetInstance();
    FallbackCertificate::ResetInstance();
    // The data API's head colour and JupyterLab check.
    PageHttpAccess::ResetPrimaryColor();
    PageHttpAccess::SetJupyterLabCheck(nullptr);
    Camera::ResetInstance();
    AutoWhiteBalance::ResetInstance();
    AutoExposure::ResetInstance();
    FocusControl::ResetInstance();
    LensBus::Use(nullptr);
    GigEVisionServer::ResetInstance();
    Dashcam::ResetInstance();
    Rectifier::ResetInstance();
    Processing::ResetInstance();
    ProcessingCpp::ResetInstance();
    ProcessingHalcon::ResetInstance();
    ProcessingPython::ResetInstance();
    Communication::ResetInstance();
    CommunicationCpp::ResetInstance();
    CommunicationPython::ResetInstance();
    // The interpreter runs on for the whole process (it is finalised once, at exit): no
    // users, and the plug-in folders and modules of the test forgotten.
    PythonSupport::ResetProcessState();
    Pelikor::ResetInstance();
    Settings::ResetInstance();
    RootHelper::ResetInstance();
    ScadaServer::ResetInstance();
    Log::ResetInstance();

    // What the main routine, the program's settings and the web pages set for the whole
    // process.
    MessageTable::SetLanguage(MessageTable::English);
    Helpers::ResetNetworkState();
    Helpers::ResetExitModes();
    ScadaExchange::Reset();
    // --- embedded resources: the built-in logo and symbol again
    ResetCompanyImages();
    // --- end of embedded resources

    // The simulated camera, I/O box, encoder and SCADA connector live for the whole
    // process; back to their defaults (the box only once the I/O-box wrapper above has
    // closed its devices; the connector forgets the callbacks of the SCADA interface reset
    // above).
    Lentix::Simulation::Reset();
    PKR::Simulation::Reset();
    KVR::Simulation::Reset();
    PlantBridge::Simulation::Reset();
}
