#include "program/Subsystems.h"

#include "acquisition/Camera.h"
#include "acquisition/CameraPeers.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Rectifier.h"
#include "core/Log.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "industrial/scada/ScadaServer.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/SettingsPeers.h"

namespace
{
class SettingsPeersOfProgram : public SettingsPeers
{
  public:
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

    void CreateProcessing() override { Processing::Instance(); }
    bool SetProcessingProcedure(int step, const std::string& name, bool force) override
    {
        return Processing::Instance().SetProcedure(step, name, force);
    }
    bool InitProcessingStep(int step) override { return Processing::Instance().InitStep(step); }
    void SetHalconDebugServer(bool on) override { Processing::Instance().SetHalconDebugServer(on); }
    std::vector<ProcessParameter>& ProcessingInitList(int step) override
    {
        return Processing::Instance().initLists[step];
    }
    std::vector<ProcessParameter>& ProcessingInputList(int step) override
    {
        return Processing::Instance().inputLists[step];
    }
    size_t GetProcessingOutputCount(int step) override { return Processing::Instance().outputLists[step].size(); }

    void CreateCommunication() override { Communication::Instance(); }
    bool SetCommunicationProcedure(const std::string& name) override
    {
        return Communication::Instance().SetProcedure(name);
    }
    bool InitCommunication() override { return Communication::Instance().Init(); }
    void CheckRtccFileChanged(const std::string& fileName) override
    {
        Communication::Instance().CheckRtccFileChanged(fileName);
    }
    void InitRtcc(bool force) override { Communication::Instance().InitRtcc(force); }
    std::vector<ProcessParameter>& CommunicationInitList() override { return Communication::Instance().initList; }
    std::vector<ProcessParameter>& CommunicationPreList() override { return Communication::Instance().preList; }
    std::vector<ProcessParameter>& CommunicationPostList() override { return Communication::Instance().postList; }

    void CreateScada() override { ScadaServer::Instance(); }
    bool IsScadaInitialised() override { return ScadaServer::Instance().IsActive(); }
};

class RecorderPeersOfProgram : public RecorderPeers
{
  public:
    void DrawOverlayText(cv::Mat& image, const std::string& text, int x, int y) override
    {
        ::DrawOverlayText(image, text, x, y);
    }
};

class CameraPeersOfProgram : public CameraPeers
{
  public:
    // The order in which the camera always made them.
    void CreateThreadPeers() override
    {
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
        communication.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        return communication.PreForProcessing(image);
    }
    bool Process(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) override
    {
        Processing& processing = Processing::Instance();
        processing.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        const bool good = processing.Process(image);
        ScadaServer::Instance().UpdateStatistics(good);
        return good;
    }
    void CommunicationPost(cv::Mat& image, bool good, uint32_t number, int64_t timeStamp,
                           uint64_t cameraTimeStamp) override
    {
        Communication& communication = Communication::Instance();
        communication.SetCurrentImage(number, timeStamp, cameraTimeStamp);
        communication.PostForProcessing(image, good);
    }
    void DrawImageInfo(cv::Mat& image, uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp) override
    {
        Processing::Instance().DrawImageInfo(image, number, timeStamp, cameraTimeStamp);
    }
    void SendImage(const cv::Mat& image, uint64_t cameraTimeStamp) override
    {
        ScadaServer::Instance().SendImage(image);
        GigEVisionServer::Instance().SendImage(image, cameraTimeStamp);
    }
    void AddProcessingRate(float rate) override { Processing::Instance().rateHistory.Add(rate); }
};
} // namespace

void ConnectSubsystems()
{
    static const bool connected = []
    {
        static SettingsPeersOfProgram settingsPeers;
        static CameraPeersOfProgram cameraPeers;
        SettingsPeers::Register(settingsPeers);
        CameraPeers::Register(cameraPeers);
        static RecorderPeersOfProgram recorderPeers;
        RecorderPeers::Register(recorderPeers);
        // Errors reach the SCADA interface only once it exists: making it here would log
        // (and so call this sink again) while it is being made. The log calls its sinks
        // outside its lock.
        Log::AddErrorSink(
            [](const std::string& console)
            {
                if (ScadaServer::Exists())
                    ScadaServer::Instance().AddErrorEvent(ScadaServer::LogErrorCode, console.c_str());
            });
        return true;
    }();
    (void)connected;
}
