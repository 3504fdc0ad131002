/*
 * Binds the layers together with adapter objects that forward abstract peer interfaces to the
 * process-wide objects. The settings reach the devices and plug-in hosts through one adapter, the
 * camera passes its images on through another, and the recorder draws text and asks for the NTP
 * state through a third. ConnectSubsystems installs the makers, registers the adapters and adds
 * the log's error sink. The adapters hold no data: they look up their targets through Instance()
 * at the time of the call, which makes an object that does not exist yet.
 */
#include "program/Subsystems.h"

#include "acquisition/AutoExposure.h"
#include "acquisition/AutoWhiteBalance.h"
#include "acquisition/Camera.h"
#include "acquisition/CameraPeers.h"
#include "acquisition/Dashcam.h"
#include "acquisition/FocusControl.h"
#include "acquisition/Pelikor.h"
#include "acquisition/Rectifier.h"
#include "core/Log.h"
#include "core/ProcessWide.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "program/StartSequence.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"
#include "web/pages/PageSetupTime.h"

#include <utility>

namespace
{
// Calls to the camera, rectifier, recorder and SCADA interface keep whatever settings lock the
// caller holds; calls to Processing and Communication go through Unlocked. A new method that
// reaches a plug-in host must do the same, or a thread holding the settings lock can wait for a
// plug-in that is itself waiting for that lock.
class SettingsPeersOfProgram : public SettingsPeers
{
  public:
    // Asks without making the camera; the other camera methods here use Instance() and so create
    // it when it is missing.
    bool CameraExists() override { return Camera::Exists(); }
    void CreateCamera() override { Camera::Instance(); }
    bool ReinitializeCamera() override { return Camera::Instance().Reinitialize(); }
    bool IsCameraGrabbing() override { return Camera::Instance().IsGrabbing(); }
    void StartCamera() override { Camera::Instance().Start(); }
    void StopCamera() override { Camera::Instance().Stop(); }
    bool SetCameraScanMode(bool line, int lines) override { return Camera::Instance().SetScanMode(line, lines); }
    bool AlignCameraAoi() override { return Camera::Instance().AlignAoi(); }
    void StoreCameraAoi() override { Camera::Instance().StoreAoi(); }
    void SetCameraGamma(int gamma, bool record) override { Camera::Instance().SetGamma(gamma, record); }
    bool CameraHasLedCurrent() override { return Camera::Instance().HasLedCurrent(); }
    bool IsCameraColorOutput() override { return Camera::Instance().IsColorOutput(); }

    void ClearRectifierReady() override { Rectifier::Instance().ClearReady(); }
    bool LoadRectifier() override { return Rectifier::Instance().Load(); }

    bool IsRecorderLibraryAvailable() override { return Dashcam::Instance().IsLibraryAvailable(); }
    bool ConfigureRecorder() override { return Dashcam::Instance().Configure(); }
    int GetRecorderMinimumWidth() override { return Dashcam::Instance().GetMinimumWidth(); }
    int GetRecorderMinimumHeight() override { return Dashcam::Instance().GetMinimumHeight(); }

    // The plug-in hosts are reached with this thread's holds of the settings lock let go
    // (Settings::PeerCall): their step and call locks and the interpreter are held while
    // plug-ins run, and a plug-in may call a recording camera setter, which takes the
    // settings lock.
    template <typename Call> static auto Unlocked(Call&& call)
    {
        // The plain auto return type hands results out by value, so no reference into a plug-in
        // host leaves the call. Other threads can change the settings while the lock is let go, so
        // a caller must not rely on values it read before the call.
        return Settings::Instance().PeerCall(std::forward<Call>(call));
    }

    void CreateProcessing() override
    {
        // The returned reference is dropped: the call only makes sure that the host exists, and
        // its creation runs without the settings lock too.
        Unlocked([] { Processing::Instance(); });
    }
    bool SetProcessingProcedure(int step, const std::string& name, bool force) override
    {
        return Unlocked([&] { return Processing::Instance().SetProcedure(step, name, force); });
    }
    bool InitProcessingStep(int step) override
    {
        return Unlocked([&] { return Processing::Instance().InitStep(step); });
    }
    void SetHalconDebugServer(bool on) override
    {
        Unlocked([&] { Processing::Instance().SetHalconDebugServer(on); });
    }
    std::vector<ProcessParameter> ProcessingInitList(int step) override
    {
        // The lambda's deduced return type is a value, so the caller gets its own copy of the
        // list. Editing that copy changes nothing in the host until it is given back through
        // SetProcessingInitList.
        return Unlocked([&] { return Processing::Instance().GetList(step, Processing::SelectorInit); });
    }
    std::vector<ProcessParameter> ProcessingInputList(int step) override
    {
        return Unlocked([&] { return Processing::Instance().GetList(step, Processing::SelectorInput); });
    }
    bool SetProcessingInitList(int step, const std::vector<ProcessParameter>& values) override
    {
        return Unlocked([&] { return Processing::Instance().SetListValues(step, Processing::SelectorInit, values); });
    }
    bool SetProcessingInputList(int step, const std::vector<ProcessParameter>& values) override
    {
        return Unlocked([&] { return Processing::Instance().SetListValues(step, Processing::SelectorInput, values); });
    }
    size_t GetProcessingOutputCount(int step) override
    {
        // The size is taken inside the lambda, so only the number leaves the call and not the
        // list.
        return Unlocked([&] { return Processing::Instance().GetList(step, Processing::SelectorOutput).size(); });
    }

    void CreateCommunication() override
    {
        Unlocked([] { Communication::Instance(); });
    }
    bool SetCommunicationProcedure(const std::string& name) override
    {
        return Unlocked([&] { return Communication::Instance().SetProcedure(name); });
    }
    bool InitCommunication() override
    {
        return Unlocked([] { return Communication::Instance().Init(); });
    }
    void CheckRtccFileChanged(const std::string& fileName) override
    {
        Unlocked([&] { Communication::Instance().CheckRtccFileChanged(fileName); });
    }
    void InitRtcc(bool force) override
    {
        Unlocked([&] { Communication::Instance().InitRtcc(force); });
    }
    std::vector<ProcessParameter> CommunicationInitList() override
    {
        return CommunicationList(Communication::SelectInit);
    }
    std::vector<ProcessParameter> CommunicationPreList() override
    {
        return CommunicationList(Communication::SelectPre);
    }
    std::vector<ProcessParameter> CommunicationPostList() override
    {
        return CommunicationList(Communication::SelectPost);
    }
    bool SetCommunicationInitList(const std::vector<ProcessParameter>& values) override
    {
        return SetCommunicationList(Communication::SelectInit, values);
    }
    bool SetCommunicationPreList(const std::vector<ProcessParameter>& values) override
    {
        return SetCommunicationList(Communication::SelectPre, values);
    }
    bool SetCommunicationPostList(const std::vector<ProcessParameter>& values) override
    {
        return SetCommunicationList(Communication::SelectPost, values);
    }

    void CreateScada() override { ScadaServer::Instance(); }
    // Tells whether the interface is active, not whether the object exists; asking creates the
    // object if needed.
    bool IsScadaInitialised() override { return ScadaServer::Instance().IsActive(); }

  private:
    // The init, pre and post lists differ only in the selector, so their public methods share this
    // reader and the writer below, which keeps the unlocking in one place.
    static std::vector<ProcessParameter> CommunicationList(int which)
    {
        return Unlocked([&] { return Communication::Instance().GetList(which); });
    }
    static bool SetCommunicationList(int which, const std::vector<ProcessParameter>& values)
    {
        return Unlocked([&] { return Communication::Instance().SetListValues(which, values); });
    }
};

class RecorderPeersOfProgram : public RecorderPeers
{
  public:
    // The leading :: in the body is required: without it the name would find this method, which
    // has the same parameters, and it would call itself without end.
    void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y) override
    {
        ::DrawOverlayText(image, text, x, y);
    }
    bool IsNtpConnected() override { return PageSetupTime::IsNtpConnected(); }
};

// The processing steps take the image by non-const reference, so what a plug-in changes in the
// picture is seen by the caller and by the steps that follow. SendImage takes it as const because
// it only passes the image on.
class CameraPeersOfProgram : public CameraPeers
{
  public:
    // The order in which the camera always made them.
    void CreateThreadPeers() override
    {
        // Instance() makes an object on its first use, so the order of these lines is the order of
        // creation for those that do not exist yet. Objects go in the reverse order at exit, so
        // moving a line also changes which of them outlives which.
        Communication::Instance();
        Processing::Instance();
        Rectifier::Instance();
        ScadaServer::Instance();
        GigEVisionServer::Instance();
        Dashcam::Instance();
    }

    void UpdateGigEVisionRegisters() override { GigEVisionServer::Instance().UpdateRegisters(); }
    void RtccConfigGrabber() override { Communication::Instance().RtccConfigGrabber(); }
    void RtccFinalizeGrabber() override { Communication::Instance().RtccFinalizeGrabber(); }
    void SetMachineStatus(bool running) override { ScadaServer::Instance().SetMachineStatus(running); }

    bool CheckCommunicationTrigger() override { return Communication::Instance().CheckTrigger(); }

    bool CommunicationPre(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) override
    {
        Communication& communication = Communication::Instance();
        // Number and time stamps are set before the plug-in call, so that it runs with those of
        // this image and not of the one before.
        communication.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        return communication.PreForProcessing(image);
    }
    bool Process(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) override
    {
        Processing& processing = Processing::Instance();
        processing.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        const bool good = processing.Process(image);
        // Counts good and bad images alike, once per call and after the processing has given its
        // verdict. The same verdict goes back to the caller, so the statistics and the later steps
        // agree.
        ScadaServer::Instance().UpdateStatistics(good);
        return good;
    }
    void CommunicationPost(cv::Mat& image, bool good, uint32_t number, int64_t timeStamp,
                           uint64_t cameraTimeStamp) override
    {
        Communication& communication = Communication::Instance();
        // Set again although CommunicationPre has done so, so that this step does not depend on
        // what was set last.
        communication.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        communication.PostForProcessing(image, good);
    }
    void DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) override
    {
        Processing::Instance().DrawImageInfo(image, number, timeStamp, cameraTimeStamp);
    }
    void SendImage(const cv::Mat& image, uint64_t cameraTimeStamp) override
    {
        // The SCADA interface gets the image first and without a time stamp; only the GigE Vision
        // server is given the camera's.
        ScadaServer::Instance().SendImage(image);
        GigEVisionServer::Instance().SendImage(image, cameraTimeStamp);
    }
    void AddProcessingRate(float rate) override { Processing::Instance().rateHistory.Add(rate); }
};
} // namespace

namespace
{
// The objects made with their peers: each is handed the log, the settings and the devices
// it uses, reached in the order in which it reached them itself (the log first, then the
// settings, then the I/O box), so that they are made before it and go after it.
void SetMakers()
{
    ProcessWide<Camera>::SetMaker(
        []
        {
            // Separate statements fix the order log, settings, I/O box. Written as constructor
            // arguments the three calls could run in any order, because C++ leaves the order of
            // evaluation of arguments open.
            Log& log = Log::Instance();
            Settings& settings = Settings::Instance();
            Pelikor& pelikor = Pelikor::Instance();
            return new Camera(log, settings, pelikor);
        });
    ProcessWide<Dashcam>::SetMaker(
        []
        {
            Log& log = Log::Instance();
            // The log is already there, so just one Instance() call is left in the argument list
            // and the order stays fixed.
            return new Dashcam(log, Settings::Instance());
        });
    ProcessWide<AutoExposure>::SetMaker(
        []
        {
            Log& log = Log::Instance();
            return new AutoExposure(log, Settings::Instance());
        });
    // This object and FocusControl are handed the settings alone, so there is no order to fix.
    ProcessWide<AutoWhiteBalance>::SetMaker([] { return new AutoWhiteBalance(Settings::Instance()); });
    ProcessWide<FocusControl>::SetMaker([] { return new FocusControl(Settings::Instance()); });
}
} // namespace

void ConnectSubsystems()
{
    // The initialiser of a local static runs once, even if several threads arrive together, so a
    // second call of ConnectSubsystems skips the whole lambda. That keeps the error sink from
    // being added twice, which would report each error twice.
    static const bool connected = []
    {
        // Comes first so that the makers are in place before an adapter or the sink can ask for
        // one of these objects. It only stores the makers; the objects are made later, on first
        // use.
        SetMakers();
        // The adapters are registered by reference and must outlive this function, hence static.
        static SettingsPeersOfProgram settingsPeers;
        static CameraPeersOfProgram cameraPeers;
        SettingsPeers::Register(settingsPeers);
        CameraPeers::Register(cameraPeers);
        static RecorderPeersOfProgram recorderPeers;
        RecorderPeers::Register(recorderPeers);
        ConnectStartSequence();
        // Errors reach the SCADA interface only once it exists: making it here would log
        // (and so call this sink again) while it is being made. The log calls its sinks
        // outside its lock.
        Log::AddErrorSink(
            [](const std::string& console)
            {
                // An error logged before the SCADA interface exists is not passed to it, neither
                // now nor later.
                if (ScadaServer::Exists())
                    ScadaServer::Instance().AddErrorEvent(ScadaServer::LogErrorCode, console.c_str());
            });
        // The value carries no meaning; it only gives the static something to be initialised with.
        return true;
    }();
    (void)connected;
}
