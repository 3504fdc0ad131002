#include "plugins/Communication.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/CommunicationBase.h"
#include "plugins/Processing.h"
#include "plugins/ThreadName.h"
#include "settings/Settings.h"

#include <chrono>
#include <optional>
#include <thread>

Communication& Communication::Instance()
{
    return ProcessWide<Communication>::Get();
}

void Communication::ResetInstance()
{
    ProcessWide<Communication>::Reset();
}

Communication::Communication() : io(Settings::Instance().io)
{
    // Without a usable Python back end a Python plug-in cannot run: fall back to C++.
    if (!IsPythonAvailable() && io.mode.Value() == ProcedureMode::Python)
        io.mode.SetUnchecked(ProcedureMode::Cpp);
}

bool Communication::IsCppAvailable() const
{
    return cpp && cpp->IsAvailable();
}

bool Communication::IsPythonAvailable() const
{
    return python && python->IsAvailable();
}

void Communication::SetBackEnd(int mode, CommunicationBase* backEnd)
{
    if (mode == ProcedureMode::Cpp)
        cpp = backEnd;
    else if (mode == ProcedureMode::Python)
        python = backEnd;
}

CommunicationBase* Communication::GetBackEnd() const
{
    return io.mode.Value() == ProcedureMode::Python ? python : cpp;
}

bool Communication::SetProcedure(const std::string& name)
{
    const int mode = io.mode.Value();
    previousInitList = initList;
    previousPreList = preList;
    previousPostList = postList;
    initList.clear();
    preList.clear();
    postList.clear();
    comments[0].clear();
    procedureNames[0] = name;

    CommunicationBase* backEnd = nullptr;
    if (mode == ProcedureMode::Cpp && IsCppAvailable())
        backEnd = cpp;
    else if (mode == ProcedureMode::Python && IsPythonAvailable())
        backEnd = python;
    if (!backEnd)
    {
        loaded = false;
        return false;
    }

    {
        // A Python module is imported and analysed under a thread name of its own; the
        // thread gets its own name back afterwards.
        std::optional<ScopedThreadName> pythonName;
        if (mode == ProcedureMode::Python)
            pythonName.emplace("PythonC");
        loaded = backEnd->SetProcedure(name, initList, preList, postList, comments[0]);
    }
    if (loaded)
        Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgProcedureSet), name.c_str());
    return loaded;
}

bool Communication::Init()
{
    CommunicationBase* backEnd = GetBackEnd();
    if (!backEnd || !backEnd->IsAvailable())
        return false;
    ApplyAutomaticInputs(initList, CommunicationStep);
    return backEnd->Init(initList);
}

void Communication::CheckRtccFileChanged(const std::string& fileName)
{
    if (fileName != io.rtccFile.value)
        rtccInitialised = false;
}

bool Communication::IsIoBoxUsable() const
{
    // The script's functions get the I/O-box devices; without the box nothing runs.
    return false;
}

void Communication::InitRtcc(bool force)
{
    if (force)
        rtccInitPending = true;
    else if (!rtccInitPending)
        return;
    if (!rtccInitialised && io.rtccUse.value && IsIoBoxUsable())
    {
        // The script's Init is called through the Python back end once it is bound.
        rtccInitialised = false;
    }
}

void Communication::RtccConfigGrabber()
{
    // The script runs in the embedded Python host; here the call is only counted.
    ++rtccConfigGrabberCount;
}

void Communication::RtccFinalizeGrabber()
{
    ++rtccFinalizeGrabberCount;
}

bool Communication::CheckTrigger()
{
    CommunicationBase* backEnd = GetBackEnd();
    if (loaded && backEnd && backEnd->IsAvailable() && backEnd->CheckTrigger())
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
}

std::vector<std::string> Communication::GetProcedureList(int index, int mode)
{
    CommunicationBase* backEnd = mode == ProcedureMode::Python ? python : cpp;
    if (!backEnd || !backEnd->IsAvailable())
        return {};
    return backEnd->GetProcedureList();
}

void Communication::SetCurrentImage(uint32_t number, int64_t timeStamp, uint64_t cameraTimeStamp)
{
    imageNumber = number;
    imageTime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(timeStamp)));
    imageTimestamp = cameraTimeStamp;
}

bool Communication::PreForProcessing(cv::Mat& image)
{
    CommunicationBase* backEnd = GetBackEnd();
    if (!loaded || !backEnd || !backEnd->IsAvailable())
        return true;
    // The outputs feed the first active processing step.
    Processing& processing = Processing::Instance();
    Settings& settings = Settings::Instance();
    std::vector<ProcessParameter>* outputs = nullptr;
    for (int step = 0; step < Processing::StepCount && !outputs; ++step)
        if (settings.processing[step].active)
            outputs = &processing.inputLists[step];
    ApplyAutomaticInputs(preList, CommunicationStep);
    return backEnd->Pre(image, preList, outputs);
}

void Communication::PostForProcessing(cv::Mat& image, bool good)
{
    CommunicationBase* backEnd = GetBackEnd();
    if (!loaded || !backEnd || !backEnd->IsAvailable())
        return;
    Processing& processing = Processing::Instance();
    Settings& settings = Settings::Instance();
    const std::vector<ProcessParameter>* results = nullptr;
    for (int step = Processing::StepCount - 1; step >= 0 && !results; --step)
        if (settings.processing[step].active)
            results = &processing.outputLists[step];
    ApplyAutomaticInputs(postList, CommunicationStep);
    backEnd->Post(image, postList, results, good);
}
