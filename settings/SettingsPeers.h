#pragma once

#include "core/Registered.h"
#include "plugin-api/ProcessParameter.h"

#include <string>
#include <vector>

// What the settings sections ask of and hand to the subsystems above them: the camera,
// the rectifier and the recorder, the processing and communication plug-in hosts and the
// SCADA interface. The settings sit below those subsystems and cannot call them; the
// program registers one implementation at start-up whose calls reach each subsystem's
// process-wide object (made on first use, as a direct call would make it). The calls
// run in the order the sections make them, so a section applied from a file changes its
// subsystem at the same point of reading as before.
//
// Until an implementation is registered (Register, Get) the sections see no subsystem:
// nothing exists, nothing grabs, no library is available, every list is empty and every
// call that asks a subsystem to act reports failure.
class SettingsPeers : public Registered<SettingsPeers>
{
  public:
    virtual ~SettingsPeers() = default;

    // Camera
    virtual bool CameraExists() { return false; }
    virtual void CreateCamera() {}
    virtual bool ReinitializeCamera() { return false; }
    virtual bool IsCameraGrabbing() { return false; }
    virtual void StartCamera() {}
    virtual void StopCamera() {}
    virtual bool SetCameraScanMode(bool line, int lines) { return false; }
    virtual bool AlignCameraAoi() { return false; }
    virtual void StoreCameraAoi() {}
    virtual void SetCameraGamma(int gamma, bool record) {}
    virtual bool CameraHasLedCurrent() { return false; }
    virtual bool IsCameraColorOutput() { return false; }

    // Rectifier
    virtual void ClearRectifierReady() {}
    virtual bool LoadRectifier() { return false; }

    // Event-video recorder
    virtual bool IsRecorderLibraryAvailable() { return false; }
    virtual bool ConfigureRecorder() { return false; }
    virtual int GetRecorderMinimumWidth() { return 0; }
    virtual int GetRecorderMinimumHeight() { return 0; }

    // Processing plug-in host, per step 0..2 (its creation may change the steps' modes)
    virtual void CreateProcessing() {}
    virtual bool SetProcessingProcedure(int step, const std::string& name, bool force) { return false; }
    virtual bool InitProcessingStep(int step) { return false; }
    virtual void SetHalconDebugServer(bool on) {}
    // Copies of a step's lists, and the values written back (taken only while the step
    // still holds the same parameters).
    virtual std::vector<ProcessParameter> ProcessingInitList(int step) { return {}; }
    virtual std::vector<ProcessParameter> ProcessingInputList(int step) { return {}; }
    virtual bool SetProcessingInitList(int step, const std::vector<ProcessParameter>& values) { return false; }
    virtual bool SetProcessingInputList(int step, const std::vector<ProcessParameter>& values) { return false; }
    virtual size_t GetProcessingOutputCount(int step) { return 0; }

    // Communication plug-in host (its creation may change the section's mode)
    virtual void CreateCommunication() {}
    virtual bool SetCommunicationProcedure(const std::string& name) { return false; }
    virtual bool InitCommunication() { return false; }
    virtual void CheckRtccFileChanged(const std::string& fileName) {}
    virtual void InitRtcc(bool force) {}
    // Copies of the plug-in's lists, and the values written back, as for the steps.
    virtual std::vector<ProcessParameter> CommunicationInitList() { return {}; }
    virtual std::vector<ProcessParameter> CommunicationPreList() { return {}; }
    virtual std::vector<ProcessParameter> CommunicationPostList() { return {}; }
    virtual bool SetCommunicationInitList(const std::vector<ProcessParameter>& values) { return false; }
    virtual bool SetCommunicationPreList(const std::vector<ProcessParameter>& values) { return false; }
    virtual bool SetCommunicationPostList(const std::vector<ProcessParameter>& values) { return false; }

    // SCADA interface
    virtual void CreateScada() {}
    virtual bool IsScadaInitialised() { return false; }
};
