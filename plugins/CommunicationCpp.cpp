/*
 * Drives one communication plug-in that lives in a shared library, reaching it through exports
 * looked up by name and one object the library creates. SetProcedure closes the previous plug-in,
 * opens the new one, checks its version and fills the caller's lists; Init, Pre and Post then
 * forward to the object, and Unload undoes it all. Handle, object and trigger pointer form one
 * shared state that belongs to the open library. Calls into plug-in code go through Guarded, whose
 * false result is treated as a failed call. There is no locking here, so the manager's locks must
 * be held.
 */
#include "plugins/CommunicationCpp.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugin-api/CommunicationPlugin.h"
#include "plugins/Communication.h"
#include "plugins/PlugInLibrary.h"
#include "settings/Settings.h"

#include <dlfcn.h>

#include <utility>

namespace
{
using CreateFunction = MyCommunication* (*)();
using DestroyFunction = void (*)(MyCommunication*);
using VersionFunction = unsigned int (*)();
using StringsFunction = ParameterChoices (*)();

template <typename Call> bool Guarded(const char* operation, Call&& call)
{
    return PlugInLibrary::Guarded(MsgCommunicationException, operation, std::forward<Call>(call));
}

void ClearDeclarations(std::vector<ProcessParameter>& initList, std::vector<ProcessParameter>& preList,
                       std::vector<ProcessParameter>& postList, std::string& comment)
{
    initList.clear();
    preList.clear();
    postList.clear();
    comment.clear();
}
} // namespace

CommunicationCpp& CommunicationCpp::Instance()
{
    return ProcessWide<CommunicationCpp>::Get();
}

void CommunicationCpp::ResetInstance()
{
    ProcessWide<CommunicationCpp>::Reset();
}

// Set without any check, unlike a back end that depends on something being present: a missing or
// unsuitable library shows up only when SetProcedure or GetInfo tries to open it.
CommunicationCpp::CommunicationCpp()
{
    available = true;
}

CommunicationCpp::~CommunicationCpp()
{
    Unload();
}

// Read from the settings at each call, so a changed folder applies to the next listing, load or
// description, while a library already open stays in use.
std::string CommunicationCpp::GetFolder()
{
    return Settings::Instance().io.procedurePath.value;
}

std::string CommunicationCpp::GetLibraryPath(const std::string& name)
{
    return PlugInLibrary::GetPath(GetFolder(), name);
}

// A missing export, a failed call and a different number all end in the same log entry and false.
// The match is exact, so a plug-in reporting a higher number than Version is refused too.
bool CommunicationCpp::VerifyVersion(const std::string& path, void* handle)
{
    const auto check = reinterpret_cast<VersionFunction>(PlugInLibrary::Find(handle, "CheckVersion"));
    unsigned int reported = 0;
    if (check && Guarded("CheckVersion", [&] { reported = check(); }) && reported == Version)
        return true;
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgPluginVersionWrong), path.c_str());
    return false;
}

void CommunicationCpp::LoadStrings(void* handle)
{
    if (!handle)
        return;
    Communication& communication = Communication::Instance();
    const char* exports[] = {"GetInitStrings", "GetPreStrings", "GetPostStrings"};
    // The position in the array is the manager's selector: 0 init, 1 pre, 2 post. Reordering the
    // names would attach choices to the wrong list. A missing export or a failed call leaves that
    // table as it was.
    for (int which = 0; which < 3; ++which)
    {
        const auto strings = reinterpret_cast<StringsFunction>(PlugInLibrary::Find(handle, exports[which]));
        if (!strings)
            continue;
        ParameterChoices table;
        if (Guarded(exports[which], [&] { table = strings(); }))
            communication.SetChoices(table, which);
    }
}

// Asks the object for its errors after a call. One pass records at most one entry, the current
// message: a count of 3 still leads to a single CountError and one log line.
void CommunicationCpp::CheckPluginErrors()
{
    if (!object)
        return;
    int count = 0;
    std::string text;
    if (!Guarded("GetErrorCount", [&] { count = object->GetErrorCount(); }) || count <= 0)
        return;
    if (!Guarded("GetErrorMessage", [&] { text = object->GetErrorMessage(); }))
        return;
    CountError(text);
    Log::Instance().AddEscaped(LogType::Error, text);
}

bool CommunicationCpp::SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                                    std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                                    std::string& comment)
{
    // Done before the name is checked, so a refused name also leaves nothing loaded.
    Unload();
    if (!PlugInLibrary::IsOffered(GetFolder(), name))
        return false;
    libraryPath = GetLibraryPath(name);
    // RTLD_LOCAL keeps the library's symbols out of later symbol resolution, which matters because
    // plug-ins export the same function names.
    handle = dlopen(libraryPath.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle)
    {
        const auto create = reinterpret_cast<CreateFunction>(PlugInLibrary::Find(handle, "CreateCommunication"));
        if (!create || !VerifyVersion(libraryPath, handle))
            ClearDeclarations(initList, preList, postList, comment);
        else
        {
            // Tells a null object from success: when create returns null the guarded call still
            // completes, so ran is true but created stays false.
            bool created = false;
            const bool ran =
                Guarded("SetProcedure",
                        [&]
                        {
                            // Stored in the member at once, so that if a later step throws, the
                            // next Unload can still destroy the object.
                            object = create();
                            if (!object)
                                return;
                            trigger = reinterpret_cast<TriggerFunction>(PlugInLibrary::Find(handle, "CheckTrigger"));
                            object->GetInfo(initList, preList, postList);
                            comment = object->GetComment();
                            LoadStrings(handle);
                            if (object->GetErrorCount() > 0)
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

bool CommunicationCpp::Init(std::vector<ProcessParameter>& initList)
{
    ClearErrors();
    if (!handle || !object)
        return false;
    // The result says that the call completed, not that the plug-in reported no error; such errors
    // are collected by CheckPluginErrors below.
    const bool ok = Guarded("Init", [&] { object->Init(initList); });
    if (ok)
        initialised = true;
    CheckPluginErrors();
    return ok;
}

// The result gates the processing steps, so no object or a failed call holds the image back.
// Errors the plug-in reports are recorded but do not alter its answer.
bool CommunicationCpp::Pre(cv::Mat& image, std::vector<ProcessParameter>& preList,
                           std::vector<ProcessParameter>& outputs)
{
    if (!object)
        return false;
    bool result = false;
    if (!Guarded("Pre", [&] { result = object->Pre(image, preList, outputs); }))
        result = false;
    CheckPluginErrors();
    return result;
}

bool CommunicationCpp::Post(cv::Mat& image, std::vector<ProcessParameter>& postList,
                            std::vector<ProcessParameter>& outputs, bool good)
{
    if (!object)
        return false;
    bool result = false;
    if (!Guarded("Post", [&] { result = object->Post(image, postList, outputs, good); }))
        result = false;
    CheckPluginErrors();
    return result;
}

// May run beside Pre and Post on another thread, so it only reads handle and trigger, which change
// on load and unload, and leaves the plug-in's error record alone.
bool CommunicationCpp::CheckTrigger()
{
    if (!handle || !trigger)
        return false;
    bool result = false;
    if (!Guarded("CheckTrigger", [&] { result = trigger(); }))
        return false;
    return result;
}

// The order matters: the object's code lies in the library, so CleanUp and destroy must come
// before dlclose. CleanUp is called only after a successful Init. Clearing the members at the end
// makes a second call, such as the destructor's, do nothing.
void CommunicationCpp::Unload()
{
    if (object)
    {
        if (initialised)
            Guarded("CleanUp", [&] { object->CleanUp(); });
        // Without the export the object is left alone: freeing it here could run code the
        // library never meant to be run from outside.
        if (const auto destroy = reinterpret_cast<DestroyFunction>(PlugInLibrary::Find(handle, "DestroyCommunication")))
            Guarded("CleanUp", [&] { destroy(object); });
    }
    if (handle)
        dlclose(handle);
    handle = nullptr;
    object = nullptr;
    trigger = nullptr;
    initialised = false;
}

bool CommunicationCpp::GetInfo(const std::string& name, std::vector<ProcessParameter>& initList,
                               std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                               std::string& comment)
{
    if (!PlugInLibrary::IsOffered(GetFolder(), name))
        return false;
    // A scratch handle: the loaded library and object stay as they are.
    const std::string path = GetLibraryPath(name);
    // If this library is already loaded, dlopen returns the same handle with a raised reference
    // count, so the dlclose below does not unload it.
    void* scratch = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    bool described = false;
    if (scratch)
    {
        const auto create = reinterpret_cast<CreateFunction>(PlugInLibrary::Find(scratch, "CreateCommunication"));
        const auto destroy = reinterpret_cast<DestroyFunction>(PlugInLibrary::Find(scratch, "DestroyCommunication"));
        // The destroy export is required here, because the temporary object must be gone before
        // its library is closed.
        if (create && destroy && VerifyVersion(path, scratch))
        {
            MyCommunication* scratchObject = nullptr;
            Guarded("GetInfo",
                    [&]
                    {
                        scratchObject = create();
                        if (!scratchObject)
                            return;
                        described = scratchObject->GetInfo(initList, preList, postList);
                        comment = scratchObject->GetComment();
                        LoadStrings(scratch);
                    });
            // A separate guarded call, so the object is destroyed even when describing it failed
            // halfway.
            if (scratchObject)
                Guarded("GetInfo", [&] { destroy(scratchObject); });
        }
        else
            ClearDeclarations(initList, preList, postList, comment);
        dlclose(scratch);
    }
    if (!described)
        PlugInLibrary::LogUnavailable(name);
    return described;
}

std::vector<std::string> CommunicationCpp::GetProcedureList()
{
    return PlugInLibrary::ListNames(GetFolder());
}

void CommunicationCpp::RefreshStrings()
{
    // With nothing loaded the handle is null and the manager's tables stay unchanged.
    LoadStrings(handle);
}
