// The one source that imports NumPy's array interface for the whole program.
#define QUORIX_NUMPY_IMPORT
#include "plugins/PythonApi.h"

#include "plugins/PythonSupport.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/PlugInErrors.h"
#include "plugins/PythonReference.h"
#include "settings/Settings.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace
{
constexpr const char* NumpyFailedText =
    "General Error: numpy.core.multiarray failed to import! The python interface is unusable!";
constexpr const char* UnusableText = "Python call refused: the python interface is unusable!";
constexpr const char* NestedLockText =
    "Python call refused: the Python mutex is already held by this thread or taken inside the interpreter lock!";
constexpr const char* FinalisedText = "The Python interpreter has ended and is not started again in this process!";
constexpr const char* VersionText = "Python version: ";
constexpr const char* CallRunningText =
    "A Python module call is still running: the interpreter is not finalised and ends with the process";
constexpr const char* ThreadsRunningText =
    "Python threads of modules still run (%s): the interpreter is not finalised and ends with the process";
// How long the end of the program waits for a module call that is still running.
constexpr auto FinaliseCallWait = std::chrono::seconds(2);

// The names of the interpreter's threads that are alive, not daemons and not the main
// thread: finalising would wait for each of them. Expects the interpreter lock.
std::string RunningModuleThreads()
{
    // Holds owned references by hand, released at the end with Py_XDECREF, which accepts null.
    // Whatever fails along the way leaves a null that skips the steps after it, so a failed import
    // of threading gives an empty result, read by FinaliseLocked as no thread running.
    std::string names;
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* threads = threading ? PyObject_CallMethod(threading, "enumerate", nullptr) : nullptr;
    PyObject* mainThread = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    for (Py_ssize_t i = 0; threads && PyList_Check(threads) && i < PyList_GET_SIZE(threads); ++i)
    {
        // Borrowed from the list, which keeps the thread object alive while it is examined; it
        // must not be released here.
        PyObject* thread = PyList_GET_ITEM(threads, i);
        if (thread == mainThread)
            continue;
        PyObject* daemon = PyObject_GetAttrString(thread, "daemon");
        PyObject* alive = PyObject_CallMethod(thread, "is_alive", nullptr);
        PyObject* name = PyObject_GetAttrString(thread, "name");
        const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        // A thread counts only when both attributes could be read. One whose name cannot be read
        // is listed as "?", so that it still keeps the result from being empty.
        if (daemon && alive && !PyObject_IsTrue(daemon) && PyObject_IsTrue(alive))
            names += (names.empty() ? "" : ", ") + std::string(text ? text : "?");
        Py_XDECREF(daemon);
        Py_XDECREF(alive);
        Py_XDECREF(name);
    }
    Py_XDECREF(mainThread);
    Py_XDECREF(threads);
    Py_XDECREF(threading);
    PyErr_Clear();
    return names;
}
constexpr std::string_view ModuleEnding = ".py";

// The interpreter runs with NumPy and is not finalised: Python may be entered. Read by
// the guards without a lock; written under PythonSupport's start lock.
std::atomic<bool> usable{false};

// The guards the calling thread holds, to refuse an order that could deadlock.
thread_local int pythonLocksHeld = 0;
// Raised only by InterpreterLock. PythonLock's own hold of the interpreter lock shows in
// pythonLocksHeld instead, and direct PyGILState_Ensure calls, as in StartInterpreter, appear in
// neither count.
thread_local int interpreterLocksHeld = 0;

bool IsMainThread()
{
    // On Linux the first thread of a process has a thread id equal to the process id; every other
    // thread has a different one.
    return gettid() == getpid();
}

// Takes the texts built at run time from folder names, module names and Python's own messages; the
// fixed texts above go to the log directly.
void LogError(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Error, text);
}

void LogWarning(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Warning, text);
}
} // namespace

// Neither starts the interpreter nor counts a user: StartInterpreter does both. As countsUser
// begins as true, a derived class that has not started the interpreter must clear it, or the
// destructor takes away a count that was never added.
PythonSupport::PythonSupport() = default;

// Works in two steps whose order matters: the entries' references go first, under the interpreter
// lock, and only then the user count, because EndInterpreter may finalise the interpreter during
// the exit. Once Python is unusable the references are left alone, as releasing them would touch
// an interpreter that may be gone.
PythonSupport::~PythonSupport()
{
    bool holdsReferences = false;
    for (const ModuleEntry& entry : entries)
        holdsReferences = holdsReferences || entry.module || entry.initFunction || entry.cleanUpFunction;
    if (holdsReferences && usable)
    {
        // The inner scope gives the interpreter lock back before EndInterpreter takes startLock,
        // which comes before the interpreter lock in the order.
        InterpreterLock interpreter;
        if (interpreter.IsHeld())
            for (int i = 0; i < EntryCount; ++i)
                ClearEntry(i);
    }
    if (countsUser)
        EndInterpreter();
}

// ---- Start and end ----

void PythonSupport::StartInterpreter()
{
    // Held for the whole start, so a second thread that calls meanwhile waits and then finds
    // either a counted user or a failed attempt to repeat.
    MutexLock lock(startLock);
    Log& log = Log::Instance();
    if (finalised)
    {
        log.Add(LogType::Error, FinalisedText);
        return;
    }
    // With a user present the interpreter is running and the folders are on the path, so only the
    // count grows. After a count of 0 the full way below is taken again, which also picks up
    // folders changed in the settings.
    if (interpreterUsers > 0)
    {
        ++interpreterUsers;
        return;
    }

    // Decides how the interpreter lock is obtained and given back: Py_InitializeEx leaves it with
    // this thread, without a state to restore, while an interpreter that already runs is entered
    // through PyGILState_Ensure. The two ways must not be mixed.
    const bool initialising = !Py_IsInitialized();
    PyGILState_STATE state = PyGILState_UNLOCKED;
    if (initialising)
    {
        // Without Python's own signal handlers: the program handles its signals itself.
        Py_InitializeEx(0);
        if (!exitRegistered)
        {
            // Registered once per process, even when the NumPy import below fails and the start is
            // repeated. Static objects constructed before this point are destroyed after the
            // handler has run; their EndInterpreter then finds exiting set.
            exitRegistered = true;
            std::atexit(&FinaliseAtExit);
        }
    }
    else
        state = PyGILState_Ensure();
    // Any thread enters Python afterwards through the interpreter's state-ensure call.
    const auto releaseInterpreter = [&]()
    {
        // PyEval_SaveThread detaches this thread and frees the lock that initialising took.
        // Without it, each other thread would block for ever in its first PyGILState_Ensure.
        if (initialising)
            PyEval_SaveThread();
        else
            PyGILState_Release(state);
    };

    if (!usable)
    {
        // Fills NumPy's function table for this program; a negative result leaves an exception
        // pending, which has to be cleared before the lock is given back. The interpreter stays
        // initialised, so the next attempt enters through the other branch above.
        if (_import_array() < 0)
        {
            PyErr_Clear();
            log.Add(LogType::Error, NumpyFailedText);
            releaseInterpreter();
            return;
        }
        usable = true;
        log.Add(LogType::Message, VersionText + GetVersion());
    }
    AddSearchFolders();
    releaseInterpreter();
    // Counted last, so that the early returns for a finalised interpreter and a failed import
    // leave the number of users unchanged.
    ++interpreterUsers;
}

// Runs inside StartInterpreter with the interpreter lock held. A folder that cannot be appended is
// logged by AppendToSearchPath and does not stop the start.
void PythonSupport::AddSearchFolders()
{
    Settings& settings = Settings::Instance();
    const std::string folders[] = {settings.processing[0].ReadProcedurePath(), settings.io.ReadProcedurePath(),
                                   settings.directoryRtcc.value};
    // A folder that cannot be read is empty, and would put the working folder on the path.
    for (const std::string& folder : folders)
        if (!folder.empty())
            AppendToSearchPath(folder);
}

void PythonSupport::EndInterpreter()
{
    MutexLock lock(startLock);
    if (interpreterUsers > 0)
        --interpreterUsers;
    // Before the exit a count of 0 does nothing more. During the exit, the order of destruction
    // decides: with two users left when FinaliseAtExit runs, the first takes the count to 1 and
    // the second to 0, which finalises.
    if (interpreterUsers == 0 && exiting)
        FinaliseLocked();
}

void PythonSupport::FinaliseAtExit()
{
    MutexLock lock(startLock);
    // Set even while users remain, since this is what allows the last EndInterpreter to finalise
    // later.
    exiting = true;
    if (interpreterUsers == 0)
        FinaliseLocked();
}

void PythonSupport::FinaliseLocked() NO_THREAD_SAFETY_ANALYSIS
{
    // Makes a second call harmless, and covers an exit at which the interpreter is not
    // initialised.
    if (finalised || !Py_IsInitialized())
        return;
    // Finalising belongs to the main thread; an exit on another thread leaves the
    // interpreter to end with the process.
    if (!IsMainThread())
        return;
    // A module call that never returns holds pythonMutex (and may hold the interpreter
    // lock), and finalising waits for every thread a module started that is no daemon:
    // then the interpreter is left to end with the process, which is said in the log.
    const auto giveUp = std::chrono::steady_clock::now() + FinaliseCallWait;
    // Polls instead of blocking because startLock is already held here, while the declared order
    // puts pythonMutex before it. A blocking wait could deadlock with a thread that holds
    // pythonMutex and wants startLock, and would never end behind a module call that does not
    // return.
    bool idle = pythonMutex.TryLock();
    while (!idle && std::chrono::steady_clock::now() < giveUp)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        idle = pythonMutex.TryLock();
    }
    // Cleared before Python is entered, and also when the wait failed: a PythonLock that gets the
    // mutex afterwards tests this flag again and refuses. With finalised set, StartInterpreter
    // refuses too.
    usable = false;
    finalised = true;
    if (!idle)
    {
        Log::Instance().Add(LogType::Warning, CallRunningText);
        return;
    }
    // The returned state is dropped on purpose, as no path below gives the lock back: either the
    // interpreter is finalised or this thread keeps the lock until the process ends.
    PyGILState_Ensure();
    const std::string threads = RunningModuleThreads();
    if (!threads.empty())
    {
        Log::Instance().AddFormatted(LogType::Warning, ThreadsRunningText, threads.c_str());
        // The interpreter lock stays with this thread, so that no module thread runs
        // Python code while the process ends.
        pythonMutex.Unlock();
        return;
    }
    Py_FinalizeEx();
    pythonMutex.Unlock();
}

bool PythonSupport::IsUsable()
{
    // Only a momentary answer, as no lock is held; the guards make the test themselves, so their
    // IsHeld() is what permits a call.
    return usable;
}

int PythonSupport::GetUserCount()
{
    MutexLock lock(startLock);
    return interpreterUsers;
}

std::string PythonSupport::GetVersion()
{
    const std::string version = Py_GetVersion();
    // Without a blank, find gives npos and substr keeps the whole string.
    return version.substr(0, version.find(' '));
}

void PythonSupport::ResetProcessState()
{
    MutexLock lock(startLock);
    // The count is dropped even when Python is unusable; the folders and modules are touched only
    // when it can be entered.
    interpreterUsers = 0;
    if (!usable)
        return;
    const PyGILState_STATE state = PyGILState_Ensure();
    ForgetFolders();
    PyErr_Clear();
    PyGILState_Release(state);
}

// ---- Search path, errors, modules ----

void PythonSupport::ForgetFolders()
{
    std::vector<std::string> folders;
    {
        // The record is moved out in a short scope, so that folderLock, the innermost lock, is not
        // held while Python code runs below. The swap also leaves the record empty for the next
        // start.
        MutexLock record(folderLock);
        folders.swap(appendedFolders);
    }
    PythonReference sys(PyImport_ImportModule("sys"));
    PythonReference path(sys ? PyObject_GetAttrString(sys.Get(), "path") : nullptr);
    PythonReference modules(sys ? PyObject_GetAttrString(sys.Get(), "modules") : nullptr);
    PythonReference finders(sys ? PyObject_GetAttrString(sys.Get(), "path_importer_cache") : nullptr);
    for (const std::string& folder : folders)
    {
        PythonReference text(NewText(folder));
        // Python's list.remove takes off one occurrence, so the loop goes on until the folder is
        // gone: a path holding it twice needs two passes.
        while (path && text && PySequence_Contains(path.Get(), text.Get()) == 1)
            PythonReference(PyObject_CallMethod(path.Get(), "remove", "O", text.Get()));
        // Drops the finder Python cached for this folder. A folder without one raises a KeyError,
        // cleared below so that it does not disturb the next round.
        if (finders && text && PyDict_Check(finders.Get()))
            PyDict_DelItem(finders.Get(), text.Get());
        PyErr_Clear();
    }
    // PyDict_Items gives a separate list, so deleting from sys.modules below does not upset the
    // iteration, and the list keeps the items alive.
    PythonReference items(modules && PyDict_Check(modules.Get()) ? PyDict_Items(modules.Get()) : nullptr);
    for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items.Get()); ++i)
    {
        PyObject* item = PyList_GET_ITEM(items.Get(), i);
        PythonReference file(PyObject_GetAttrString(PyTuple_GET_ITEM(item, 1), "__file__"));
        std::string fileName;
        // Built-in modules have no __file__; they are skipped and stay imported.
        if (!file || !ReadText(file.Get(), fileName))
        {
            PyErr_Clear();
            continue;
        }
        for (const std::string& folder : folders)
            if (fileName.compare(0, folder.size() + 1, folder + "/") == 0)
            {
                PyDict_DelItem(modules.Get(), PyTuple_GET_ITEM(item, 0));
                break;
            }
    }
    PyErr_Clear();
}

bool PythonSupport::AppendToSearchPath(const std::string& folder)
{
    PythonReference sys(PyImport_ImportModule("sys"));
    PythonReference path(sys ? PyObject_GetAttrString(sys.Get(), "path") : nullptr);
    PythonReference text(path ? NewText(folder) : nullptr);
    bool appended = false;
    // Three outcomes: 1 when the folder is there, 0 when it is absent, and -1 when the search
    // failed or could not be made, which ends in the error log below.
    int present = -1;
    if (text && PyList_Check(path.Get()))
    {
        present = PySequence_Contains(path.Get(), text.Get());
        if (present == 0)
            appended = PyList_Append(path.Get(), text.Get()) == 0;
    }
    // Returns without recording the folder, so that ForgetFolders later takes off only what was
    // appended here.
    if (present == 1)
        return true;
    if (!appended)
    {
        LogError("Error appending '" + folder + "' to the sys.path: " + GetErrorText());
        return false;
    }
    MutexLock record(folderLock);
    appendedFolders.push_back(folder);
    return true;
}

std::string PythonSupport::GetErrorText()
{
    if (!PyErr_Occurred())
        return {};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Clears the pending exception and hands over its three references, any of which may be null.
    // Normalising turns the value into a real exception instance, so its repr names the class, as
    // in KeyError('a').
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text;
    if (value)
    {
        PythonReference representation(PyObject_Repr(value));
        if (representation)
            ReadText(representation.Get(), text);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    return text;
}

std::vector<std::string> PythonSupport::ListModules(const std::string& folder)
{
    std::vector<std::string> files;
    Helpers::ListFiles(folder, files);
    std::vector<std::string> modules;
    // The size test comes first because the subtraction would wrap around for names shorter than
    // the ending. "scan.py" has 7 characters and gives "scan".
    for (const std::string& file : files)
        if (file.size() >= ModuleEnding.size() &&
            file.compare(file.size() - ModuleEnding.size(), ModuleEnding.size(), ModuleEnding) == 0)
            modules.push_back(file.substr(0, file.size() - ModuleEnding.size()));
    return modules;
}

bool PythonSupport::IsModuleName(const std::string& name)
{
    // The casts are needed because isalpha and isalnum are undefined for negative values, which a
    // plain char may hold beyond ASCII. "2d" fails here at its digit, "a.b" in the loop at its
    // dot.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (const char character : name)
        if (!(std::isalnum(static_cast<unsigned char>(character)) || character == '_'))
            return false;
    return true;
}

namespace
{
// The canonical form of an existing folder; empty when it does not exist.
std::string CanonicalFolder(const std::string& path)
{
    // The overload with an error code reports a missing folder without throwing.
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? std::string() : canonical.string();
}
} // namespace

PyObject* PythonSupport::ImportFromFolder(const std::string& name, const std::string& folder,
                                          const std::string& folderLabel, bool reload, std::string& reason)
{
    if (!IsModuleName(name))
    {
        reason = "not a module name";
        return nullptr;
    }
    PythonReference importlib(PyImport_ImportModule("importlib"));
    // Import finders remember folder listings; without this a module file written since the last
    // look could be missed. A failure here is not fatal and is cleared.
    if (importlib)
        PythonReference(PyObject_CallMethod(importlib.Get(), "invalidate_caches", nullptr));
    PyErr_Clear();
    PythonReference imported(PyImport_ImportModule(name.c_str()));
    if (!imported || PyErr_Occurred())
    {
        reason = GetErrorText();
        return nullptr;
    }
    PythonReference file(PyObject_GetAttrString(imported.Get(), "__file__"));
    std::string path;
    // Both sides are brought to canonical form, so a symbolic link or a relative spelling of the
    // same folder still matches. The test for an empty value keeps two folders that cannot be
    // resolved from counting as equal.
    const std::string expected = CanonicalFolder(folder);
    if (!file || !ReadText(file.Get(), path) || expected.empty() ||
        CanonicalFolder(std::filesystem::path(path).parent_path().string()) != expected)
    {
        PyErr_Clear();
        reason = "it is not in the " + folderLabel;
        return nullptr;
    }
    if (!reload)
        return imported.Release();
    // An import of a module already in sys.modules does not read its file again, hence the reload.
    // When the import above was the first one, the module's top-level code therefore runs twice.
    PythonReference reloaded(importlib ? PyObject_CallMethod(importlib.Get(), "reload", "O", imported.Get()) : nullptr);
    if (!reloaded)
    {
        reason = GetErrorText();
        return nullptr;
    }
    return reloaded.Release();
}

PyObject* PythonSupport::GetPluginParameterClass(int entry) const
{
    if (entry < 0 || entry >= EntryCount || !entries[entry].module)
        return nullptr;
    // Both calls lend their result: the class belongs to the module's dictionary, so the caller
    // must not release it and needs its own reference to keep it beyond the entry.
    PyObject* dictionary = PyModule_GetDict(entries[entry].module);
    return dictionary ? PyDict_GetItemString(dictionary, "PluginParameter") : nullptr;
}

void PythonSupport::ClearEntry(int entry)
{
    if (entry < 0 || entry >= EntryCount)
        return;
    // Py_CLEAR sets each pointer to null before releasing the object, so Python code run by that
    // release finds no dangling pointer in the entry. Clearing a free entry has no effect.
    ModuleEntry& cleared = entries[entry];
    Py_CLEAR(cleared.initFunction);
    Py_CLEAR(cleared.cleanUpFunction);
    Py_CLEAR(cleared.module);
    cleared.moduleName.clear();
    cleared.pluginParameterStyle = false;
}

// ---- Locks ----

PythonSupport::PythonLock::PythonLock() NO_THREAD_SAFETY_ANALYSIS : PythonLock(std::chrono::milliseconds::max()) {}

PythonSupport::PythonLock::PythonLock(std::chrono::milliseconds limit) NO_THREAD_SAFETY_ANALYSIS
{
    // Tested before any wait, since waiting is what would deadlock. The object then holds nothing
    // and its destructor does nothing.
    if (pythonLocksHeld > 0 || interpreterLocksHeld > 0)
    {
        Log::Instance().Add(LogType::Error, NestedLockText);
        return;
    }
    // The largest duration means no limit, as the default constructor passes it. It needs its own
    // branch because adding it to the current time would overflow.
    if (limit == std::chrono::milliseconds::max())
        pythonMutex.Lock();
    else
    {
        // A module call that does not return holds the mutex: a bounded wait gives up.
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        // Tried once before the deadline is looked at, so a limit of 0 still takes a free mutex.
        bool taken = pythonMutex.TryLock();
        while (!taken && std::chrono::steady_clock::now() < giveUp)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            taken = pythonMutex.TryLock();
        }
        if (!taken)
            return;
    }
    mutexHeld = true;
    ++pythonLocksHeld;
    // Read only after the mutex is held, because FinaliseLocked may have ended Python during the
    // wait. On refusal the mutex stays taken until the destructor, although IsHeld() is false.
    if (!usable)
    {
        Log::Instance().Add(LogType::Error, UnusableText);
        return;
    }
    gilState = PyGILState_Ensure();
    interpreterHeld = true;
}

PythonSupport::PythonLock::~PythonLock() NO_THREAD_SAFETY_ANALYSIS
{
    // The two flags are separate because the mutex can be held without the interpreter lock, after
    // a refusal for unusable Python.
    if (interpreterHeld)
        PyGILState_Release(static_cast<PyGILState_STATE>(gilState));
    if (mutexHeld)
    {
        --pythonLocksHeld;
        pythonMutex.Unlock();
    }
}

PythonSupport::InterpreterLock::InterpreterLock()
{
    if (!usable)
    {
        Log::Instance().Add(LogType::Error, UnusableText);
        return;
    }
    gilState = PyGILState_Ensure();
    held = true;
    // Guards of this kind may be nested, as PyGILState_Ensure allows it; the count makes a
    // PythonLock attempted inside any of them refuse.
    ++interpreterLocksHeld;
}

PythonSupport::InterpreterLock::~InterpreterLock()
{
    if (!held)
        return;
    --interpreterLocksHeld;
    PyGILState_Release(static_cast<PyGILState_STATE>(gilState));
}

bool PythonSupport::ReadStrElement(PyObject* object, std::string& text)
{
    // The exact text, as parameter values are read: a printable form would show its
    // escapes ("C:\\temp" for C:\temp).
    if (!object || !PyUnicode_Check(object))
        return false;
    return ReadText(object, text);
}

std::string PythonSupport::CountModuleError(const ModuleEntry& entry, const std::string& functionName,
                                            PlugInErrors& errors)
{
    PythonReference count(entry.module ? PyObject_GetAttrString(entry.module, "error_count") : nullptr);
    PyErr_Clear();
    int64_t value = 0;
    // A missing, non-integer, unreadable, zero or negative error_count all mean that there is
    // nothing to count.
    if (!count || !PyLong_Check(count.Get()) || !ReadInteger(count.Get(), value, "error_count") || value <= 0)
    {
        PyErr_Clear();
        return {};
    }
    PythonReference getMessage(PyObject_GetAttrString(entry.module, "GetErrorMessage"));
    PyErr_Clear();
    if (getMessage && PyCallable_Check(getMessage.Get()))
    {
        PythonReference message(PyObject_CallNoArgs(getMessage.Get()));
        if (message)
        {
            std::string letters;
            // A message that is not a str leaves the letters empty; the error is still counted,
            // with nothing after the colon.
            ReadStrElement(message.Get(), letters);
            const std::string text = "Procedure " + entry.moduleName + ":" + functionName + "(): " + letters;
            errors.Count(text);
            PyErr_Clear();
            return text;
        }
    }
    // Reached when GetErrorMessage is missing, not callable or raises. The error still counts, and
    // the empty result tells the back end that there is no new text to log.
    errors.Count(errors.GetLast());
    PyErr_Clear();
    return {};
}

bool PythonSupport::ReadChoiceTable(PyObject* module, const std::string& moduleName, const std::string& functionName,
                                    ParameterChoices& table)
{
    ArgumentVector inputs;
    ArgumentVector outputs;
    PythonReference function(AnalyseFunction(module, functionName, inputs, outputs, true, SignatureStyle));
    PyErr_Clear();
    if (!function)
        return false;
    if (outputs.empty())
    {
        LogWarning(functionName + "() function in module '" + moduleName + "' returns output no argument!");
        return false;
    }
    for (const auto& output : outputs)
    {
        if (output->kind != KindList)
            continue;
        // Lent by the argument, which keeps it.
        PyObject* list = output->ToPython();
        // The entry is created or emptied before it is filled, so old choices do not linger and an
        // empty list gives an entry without choices. Names that the function does not return keep
        // what the table held.
        std::vector<std::string>& texts = table[output->name];
        texts.clear();
        for (Py_ssize_t i = 0; list && PyList_Check(list) && i < PyList_GET_SIZE(list); ++i)
        {
            std::string text;
            // Items that are not str are left out, so positions in the table can differ from those
            // in the Python list: ["a", 1, "b"] becomes two choices.
            if (ReadStrElement(PyList_GET_ITEM(list, i), text))
                texts.push_back(text);
        }
    }
    return true;
}

bool PythonSupport::AnalyseModuleStart(const std::string& name, const std::string& folder,
                                       const std::string& folderLabel,
                                       const std::vector<std::vector<ProcessParameter>*>& lists, PyObject*& module,
                                       bool& pluginParameterStyle, PyObject*& initFunction,
                                       ArgumentVector& initArguments)
{
    std::string reason;
    module = ImportFromFolder(name, folder, folderLabel, true, reason);
    if (!module)
    {
        LogError("Cannot import module '" + name + "': " + reason);
        return false;
    }
    const int mode = CallGetInfo(module, lists);
    if (mode == GetInfoFailed)
    {
        // The module reference stays in `module` on this path, as it does when Init cannot be
        // analysed, and is the caller's to release.
        LogError("GetInfo() function in module '" + name + "' failed");
        return false;
    }
    // Any result other than failed or read means that the parameters are taken from the signature
    // of Init instead.
    pluginParameterStyle = mode == GetInfoRead;
    initFunction =
        AnalyseInit(module, name, pluginParameterStyle ? PluginParameterStyle : SignatureStyle, initArguments);
    return initFunction != nullptr;
}
