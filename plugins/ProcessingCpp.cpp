/*
 * Loads shared libraries with dlopen, lets each make one object through its exported factory and
 * forwards the manager's calls for a step to that object. SetProcedure fills a step's library and
 * object slots, Init marks the step initialised, Process uses the object, and CleanUp empties the
 * slots again. The interface version read at load time decides how Init and GetInfo are called.
 * Calls into a plug-in pass through Guarded, and errors it reports after Init or Process are
 * counted and logged. Choice tables go to Processing rather than back to the caller.
 */
#include "plugins/ProcessingCpp.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugin-api/ProcessingPlugin.h"
#include "plugins/PlugInLibrary.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"

#include <dlfcn.h>

#include <utility>

namespace
{
// The older form of the plug-in class, without init lists: the same slots, Init and
// GetInfo without the init-list parameter. Only called through, never made here.
class MyProcessing408
{
  public:
    // The calls go through the vtable, so the order of these virtual functions is the binary
    // interface: inserting, removing or moving one would make later calls land in the wrong slot.
    // They need no bodies here, because only objects made inside a plug-in are reached through
    // them.
    virtual ~MyProcessing408();
    virtual bool Process(cv::Mat& image, const std::vector<ProcessParameter>& inputs,
                         std::vector<ProcessParameter>& outputs);
    virtual bool GetInfo(std::vector<ProcessParameter>& inputs, std::vector<ProcessParameter>& outputs);
    virtual std::string GetComment();
    virtual int GetErrorCount();
    virtual std::string GetErrorMessage();
    virtual void Init();
    virtual void CleanUp();
    virtual void SetErrorMessage(const std::string& message);

    int errorCount = 0;
    std::string errorMessage;
};

using CreateFunction = MyProcessing* (*)();
using DestroyFunction = void (*)(MyProcessing*);
using VersionFunction = int (*)();
using StringsFunction = ParameterChoices (*)();

// Runs one call into plug-in code; any exception is logged under the operation's name
// and gives false.
template <typename Call> bool Guarded(const char* operation, Call&& call)
{
    return PlugInLibrary::Guarded(MsgProcessException, operation, std::forward<Call>(call));
}

// An object from a 408 library is held as a MyProcessing pointer although its GetInfo takes two
// lists, so the cast picks the signature the library was built with. In that case initList stays
// as the caller passed it. Apart from Init, the other operations have the same parameters in both
// forms and are called directly on MyProcessing.
bool CallGetInfo(int version, MyProcessing* object, std::vector<ProcessParameter>& initList,
                 std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList)
{
    if (version == ProcessingCpp::Version408)
        return reinterpret_cast<MyProcessing408*>(object)->GetInfo(inputList, outputList);
    return object->GetInfo(inputList, outputList, initList);
}

void CallInit(int version, MyProcessing* object, std::vector<ProcessParameter>& initList)
{
    if (version == ProcessingCpp::Version408)
        reinterpret_cast<MyProcessing408*>(object)->Init();
    else
        object->Init(initList);
}
} // namespace

ProcessingCpp& ProcessingCpp::Instance()
{
    return ProcessWide<ProcessingCpp>::Get();
}

void ProcessingCpp::ResetInstance()
{
    ProcessWide<ProcessingCpp>::Reset();
}

ProcessingCpp::ProcessingCpp()
{
    available = true;
    version = BackEndVersion;
}

ProcessingCpp::~ProcessingCpp()
{
    for (int step = 0; step < PlugInBase::StepCount; ++step)
        CleanUp(step);
}

std::string ProcessingCpp::GetProcedureFolder()
{
    return Settings::Instance().processing[0].procedurePath.value;
}

std::string ProcessingCpp::GetLibraryPath(const std::string& name)
{
    return PlugInLibrary::GetPath(GetProcedureFolder(), name);
}

void* ProcessingCpp::Find(const PluginLibrary& library, const char* symbol)
{
    return PlugInLibrary::Find(library.handle, symbol);
}

bool ProcessingCpp::IsOfferedProcedure(const std::string& name)
{
    return PlugInLibrary::IsOffered(GetProcedureFolder(), name);
}

bool ProcessingCpp::VerifyVersion(PluginLibrary& library)
{
    // Reset first, so that a refused library keeps version 0. The test stops at the first failure:
    // a missing export, an exception or a number such as 500 all end in the log entry below, while
    // 408 and 664 are stored for CallInit and CallGetInfo.
    library.version = 0;
    const auto check = reinterpret_cast<VersionFunction>(Find(library, "CheckVersion"));
    int reported = 0;
    if (check && Guarded("CheckVersion", [&] { reported = check(); }) &&
        (reported == Version408 || reported == Version664))
    {
        library.version = reported;
        return true;
    }
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgPluginVersionWrong), library.path.c_str());
    return false;
}

void ProcessingCpp::LoadStrings(int step, const PluginLibrary& library)
{
    if (!library.handle)
        return;
    Processing& processing = Processing::Instance();
    const int selectors[] = {0, 1};
    const char* exports[] = {"GetInitStrings", "GetInputStrings"};
    for (int i = 0; i < 2; ++i)
    {
        // A missing export, or one that throws, is skipped without calling SetChoices, so one
        // failing table does not keep the other from being set. Index 0 pairs GetInitStrings with
        // selector 0, index 1 pairs GetInputStrings with selector 1.
        const auto strings = reinterpret_cast<StringsFunction>(Find(library, exports[i]));
        if (!strings)
            continue;
        ParameterChoices table;
        if (Guarded(exports[i], [&] { table = strings(); }))
            processing.SetChoices(step, table, selectors[i]);
    }
}

void ProcessingCpp::CheckPluginErrors(int step)
{
    MyProcessing* object = objects[step];
    if (!object)
        return;
    int count = 0;
    std::string text;
    // A count of 3 still leads to a single CountError call with the one text the plug-in returns;
    // the number only tells whether there is anything to take over. If either query throws,
    // nothing is counted.
    if (!Guarded("GetErrorCount", [&] { count = object->GetErrorCount(); }) || count <= 0)
        return;
    if (!Guarded("GetErrorMessage", [&] { text = object->GetErrorMessage(); }))
        return;
    CountError(text);
    Log::Instance().AddEscaped(LogType::Error, text);
}

bool ProcessingCpp::SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                                 std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                                 std::string& comment)
{
    if (!ValidStep(step))
        return false;
    // The old plug-in goes before the new name is checked, so a refused name leaves the step empty
    // rather than on its former procedure. The check also comes before the name is turned into a
    // path for dlopen.
    CleanUp(step);
    if (!IsOfferedProcedure(name))
        return false;

    PluginLibrary& library = libraries[step];
    library.path = GetLibraryPath(name);
    library.handle = dlopen(library.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library.handle)
    {
        const auto create = reinterpret_cast<CreateFunction>(Find(library, "CreateProcessing"));
        if (!create || !VerifyVersion(library))
        {
            initList.clear();
            inputList.clear();
            outputList.clear();
            comment.clear();
        }
        else
        {
            // Guarded only tells that nothing was thrown; this flag also catches a factory that
            // returned null.
            bool created = false;
            const bool ran =
                Guarded("SetProcedure",
                        [&]
                        {
                            // Stored in the step before anything else is asked of it, so that when
                            // a later call in this block throws, CleanUp still finds the object
                            // and can destroy it.
                            objects[step] = create();
                            MyProcessing* object = objects[step];
                            if (!object)
                                return;
                            CallGetInfo(library.version, object, initList, inputList, outputList);
                            comment = object->GetComment();
                            LoadStrings(step, library);
                            if (object->GetErrorCount() >= 1)
                                Log::Instance().AddEscaped(LogType::Error,
                                                           "Procedure " + name + "(): " + object->GetErrorMessage());
                            created = true;
                        });
            if (ran && created)
                return true;
        }
    }
    PlugInLibrary::LogUnavailable(name);
    return false;
}

bool ProcessingCpp::Init(int step, std::vector<ProcessParameter>& initList)
{
    ClearErrors();
    if (!ValidStep(step) || !libraries[step].handle || !objects[step])
        return false;
    MyProcessing* object = objects[step];
    const int interfaceVersion = libraries[step].version;
    const bool ok = Guarded("Init", [&] { CallInit(interfaceVersion, object, initList); });
    // Set only after a call without an exception; CleanUp calls the plug-in's own CleanUp only
    // when this flag is set. Errors the plug-in merely reports do not change the result.
    if (ok)
        stepInitialised[step] = true;
    CheckPluginErrors(step);
    return ok;
}

bool ProcessingCpp::Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                            std::vector<ProcessParameter>& outputList)
{
    if (!ValidStep(step) || !objects[step])
        return false;
    MyProcessing* object = objects[step];
    bool good = false;
    if (!Guarded("Process", [&] { good = object->Process(image, inputList, outputList); }))
        good = false;
    CheckPluginErrors(step);
    // Digital outputs and the event trigger follow the plug-in's outputs at once, good or
    // bad.
    Processing& processing = Processing::Instance();
    for (const ProcessParameter& output : outputList)
        if (output.type == ParameterInt)
            processing.ApplyAutomaticOutputs(output);
    return good;
}

// The order matters: the plug-in's own CleanUp and its destroy function are code inside the
// library, so dlclose has to come last. A second call finds null pointers and does nothing, which
// lets SetProcedure and the destructor call it in any state.
void ProcessingCpp::CleanUp(int step)
{
    if (!ValidStep(step))
        return;
    PluginLibrary& library = libraries[step];
    if (MyProcessing* object = objects[step])
    {
        if (stepInitialised[step])
            Guarded("CleanUp", [&] { object->CleanUp(); });
        // Only the library knows how it made the object (a factory may hand out a
        // static one): without its destroy function the object is left alone.
        if (const auto destroy = reinterpret_cast<DestroyFunction>(Find(library, "DestroyProcessing")))
            Guarded("CleanUp", [&] { destroy(object); });
        else
            Log::Instance().AddFormatted(LogType::Warning,
                                         "Procedure '%s' has no DestroyProcessing(): its object is not freed",
                                         library.path.c_str());
    }
    if (library.handle)
        dlclose(library.handle);
    library.handle = nullptr;
    library.version = 0;
    objects[step] = nullptr;
    stepInitialised[step] = false;
}

bool ProcessingCpp::GetInfo(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                            std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                            std::string& comment)
{
    if (!ValidStep(step) || !IsOfferedProcedure(name))
        return false;
    // A scratch record: the step's own library and object stay as they are.
    PluginLibrary scratch;
    scratch.path = GetLibraryPath(name);
    // If the step already has this library open, dlopen returns the same handle and raises its
    // reference count, so the dlclose at the end does not unload the code the step is using.
    scratch.handle = dlopen(scratch.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!scratch.handle)
    {
        PlugInLibrary::LogUnavailable(name);
        return false;
    }
    bool described = false;
    const auto create = reinterpret_cast<CreateFunction>(Find(scratch, "CreateProcessing"));
    // Required here, unlike in SetProcedure: the object lives only for this query and has to be
    // freed before the library is closed.
    const auto destroy = reinterpret_cast<DestroyFunction>(Find(scratch, "DestroyProcessing"));
    if (create && destroy && VerifyVersion(scratch))
    {
        // Declared outside the guarded block, so that an object whose description throws is still
        // destroyed.
        MyProcessing* object = nullptr;
        Guarded("GetInfo",
                [&]
                {
                    object = create();
                    if (!object)
                        return;
                    described = CallGetInfo(scratch.version, object, initList, inputList, outputList);
                    comment = object->GetComment();
                    LoadStrings(step, scratch);
                });
        if (object)
            Guarded("GetInfo", [&] { destroy(object); });
    }
    else
    {
        initList.clear();
        inputList.clear();
        outputList.clear();
        comment.clear();
    }
    dlclose(scratch.handle);
    if (!described)
        PlugInLibrary::LogUnavailable(name);
    return described;
}

std::vector<std::string> ProcessingCpp::GetProcedureList(int step)
{
    if (!ValidStep(step))
        return {};
    return PlugInLibrary::ListNames(GetProcedureFolder());
}

void ProcessingCpp::RefreshStrings(int step)
{
    if (ValidStep(step))
        LoadStrings(step, libraries[step]);
}

bool ProcessingCpp::IsStepInitialised(int step) const
{
    return ValidStep(step) && stepInitialised[step];
}
