#pragma once

#include "core/Mutex.h"
#include "plugins/PythonAnalysis.h"

#include <chrono>
#include <string>
#include <vector>

class PlugInErrors;

// The embedded Python interpreter with NumPy, shared by the two Python back ends of the
// plug-in host, which derive from it: the start and end of the interpreter, the module
// search path, the locks every use of Python takes, pending exceptions as log texts, and
// the module entries the back ends keep (processing step i uses entry i, communication
// entry 0). The argument values and the analysis of module functions come from the base
// classes.
//
// The interpreter is started once per process. Each successful StartInterpreter counts
// one user; each PythonSupport object destroyed counts one user less (never below 0).
// The interpreter is finalised once, on the main thread at process exit: by the last
// user going away during the exit, or at the exit itself when no user is left. It is
// never started again in the same process (NumPy cannot be imported twice), so a user
// count back at 0 before the exit leaves the interpreter running for the next start.
//
// Lock order, one rule for the whole program: a manager's own lock, then pythonMutex,
// then the interpreter lock (GIL). PythonLock takes pythonMutex before the GIL and gives
// the GIL back before the mutex; InterpreterLock takes the GIL alone. Nothing takes
// pythonMutex while it holds the GIL, and no PythonLock is taken inside another: the
// guards refuse (and log) both rather than deadlock.
class PythonSupport : public PythonAnalysis
{
  public:
    static constexpr int EntryCount = 3;

    PythonSupport();
    // One user less (when the object counts as one); see the class comment for the
    // finalisation. Must be called without
    // the interpreter lock: it releases the entries' references itself.
    virtual ~PythonSupport();
    PythonSupport(const PythonSupport&) = delete;
    PythonSupport& operator=(const PythonSupport&) = delete;

    // Starts the interpreter on the first call (NumPy's array interface imported, the
    // procedure folder of processing step 0, the communication folder and the RTCC
    // folder put on sys.path, the interpreter lock released) and counts one user on
    // every successful call. A failed NumPy import is logged, leaves Python unusable and
    // counts no user; the next call tries the import again.
    static void StartInterpreter() EXCLUDES(startLock);
    // Python can be entered: the interpreter runs with NumPy and is not finalised.
    static bool IsUsable();
    static int GetUserCount() EXCLUDES(startLock);
    // The interpreter's version up to its first blank ("3.11.2").
    static std::string GetVersion();

    // The printable form of the pending exception, which is cleared; empty when none is
    // pending. Expects the interpreter lock.
    static std::string GetErrorText();
    // The module names a folder offers: its ".py" files without the ending, sorted.
    static std::vector<std::string> ListModules(const std::string& folder);
    // Appends the folder to sys.path unless it is there already; the folder is data,
    // never part of Python source. Logs and gives false when it fails. Expects the
    // interpreter lock.
    static bool AppendToSearchPath(const std::string& folder) EXCLUDES(folderLock);

    // A module name the back ends accept: an identifier without ".", so that it names one
    // file of a plug-in folder and no package member.
    static bool IsModuleName(const std::string& name);
    // Imports the named module, which must be the file "<name>.py" of `folder` and not a
    // module that Python finds first elsewhere on its search path (a standard library
    // module of the same name), then reloads it when `reload` is set (the file is read
    // again). A new reference, or null with the reason in `reason` ("<folderLabel>" names
    // the folder in it); no exception stays pending. Expects the interpreter lock.
    static PyObject* ImportFromFolder(const std::string& name, const std::string& folder,
                                      const std::string& folderLabel, bool reload, std::string& reason);

    // The exact UTF-8 text of a str; false for anything else. Expects the interpreter
    // lock.
    static bool ReadStrElement(PyObject* object, std::string& text);

    // The value of "PluginParameter" in the dictionary of the entry's module (borrowed),
    // or null. Expects the interpreter lock.
    PyObject* GetPluginParameterClass(int entry) const;

    // For the tests of one process, which start the interpreter many times: no users,
    // the folders put on sys.path taken off again and the modules imported from them
    // forgotten. The interpreter itself keeps running.
    static void ResetProcessState() EXCLUDES(startLock);

    // Serialises the back ends' module calls (Init, Process, Pre, Post, CleanUp, GetInfo,
    // the trigger check); taken only through PythonLock.
    static inline Mutex pythonMutex;

    // Holds pythonMutex and then the interpreter lock for its scope, giving them back in
    // the reverse order. When Python is not usable, or the rule of the lock order would
    // be broken, the refusal is logged and the interpreter lock is not taken: the caller
    // asks IsHeld() and must not touch Python then.
    class SCOPED_CAPABILITY PythonLock
    {
      public:
        PythonLock() ACQUIRE(pythonMutex);
        // Waits at most `limit` for pythonMutex; without it IsHeld() is false and nothing is
        // logged.
        explicit PythonLock(std::chrono::milliseconds limit) ACQUIRE(pythonMutex);
        ~PythonLock() RELEASE();
        PythonLock(const PythonLock&) = delete;
        PythonLock& operator=(const PythonLock&) = delete;
        bool IsHeld() const { return interpreterHeld; }

      private:
        bool mutexHeld = false;
        bool interpreterHeld = false;
        int gilState = 0;
    };

    // Holds the interpreter lock alone for its scope (the choice refresh, the RTCC script,
    // destructors). May be taken inside a PythonLock, never the other way round.
    class InterpreterLock
    {
      public:
        InterpreterLock();
        ~InterpreterLock();
        InterpreterLock(const InterpreterLock&) = delete;
        InterpreterLock& operator=(const InterpreterLock&) = delete;
        bool IsHeld() const { return held; }

      private:
        bool held = false;
        int gilState = 0;
    };

  protected:
    // One imported module of a back end; each reference is owned by the object.
    struct ModuleEntry
    {
        std::string moduleName; // empty when the entry is free
        PyObject* module = nullptr;
        PyObject* initFunction = nullptr;
        PyObject* cleanUpFunction = nullptr;
        bool pluginParameterStyle = false; // GetInfo() describes the parameters
    };

    // Frees the entry, releasing its references. Expects the interpreter lock.
    void ClearEntry(int entry);

    // The start of a back end's analysis of a module: imports it freshly from the folder
    // (see ImportFromFolder), reads the lists its GetInfo() returns, if it has one, and
    // analyses its Init. `module` and `initFunction` receive new references as soon as
    // they are found, `pluginParameterStyle` whether GetInfo() described the parameters.
    // False after a logged failure; the caller then releases what was set. Expects the
    // interpreter lock.
    static bool AnalyseModuleStart(const std::string& name, const std::string& folder, const std::string& folderLabel,
                                   const std::vector<std::vector<ProcessParameter>*>& lists, PyObject*& module,
                                   bool& pluginParameterStyle, PyObject*& initFunction, ArgumentVector& initArguments);
    // After a call of a function of the entry's module: when the module's error_count is
    // an int above 0, one more error is counted in `errors`. Its text is
    // "Procedure <module>:<function>(): <message>" when the module's GetErrorMessage()
    // gives one, and is returned for the back end to log; otherwise the last error text
    // is counted again and the return is empty. Expects the interpreter lock.
    static std::string CountModuleError(const ModuleEntry& entry, const std::string& functionName,
                                        PlugInErrors& errors);
    // The choice lists the module's function returns: the str items of each List output,
    // by the output's name. False when the module has no such function, or (with a
    // warning logged) when it declares no output. Expects the interpreter lock.
    static bool ReadChoiceTable(PyObject* module, const std::string& moduleName, const std::string& functionName,
                                ParameterChoices& table);

    ModuleEntry entries[EntryCount];
    // The object counts as one user of the interpreter, which its destruction ends. A back
    // end that starts the interpreter only when it first needs it clears this until then,
    // so that a back end never used takes no other user's count away.
    bool countsUser = true;

  private:
    static void EndInterpreter() EXCLUDES(startLock);
    static void FinaliseAtExit() EXCLUDES(startLock);
    static void FinaliseLocked() REQUIRES(startLock);
    static void AddSearchFolders() REQUIRES(startLock);
    // Takes the folders this process put on sys.path off again and forgets the modules
    // imported from them. Expects the interpreter lock.
    static void ForgetFolders() EXCLUDES(folderLock);

    // Guards the interpreter's life below; taken before the interpreter lock.
    static inline Mutex startLock ACQUIRED_AFTER(pythonMutex);
    // Guards the record of the folders put on sys.path; taken last, inside the
    // interpreter lock.
    static inline Mutex folderLock ACQUIRED_AFTER(startLock);
    static inline int interpreterUsers GUARDED_BY(startLock) = 0;
    static inline bool exitRegistered GUARDED_BY(startLock) = false;
    static inline bool exiting GUARDED_BY(startLock) = false;
    static inline bool finalised GUARDED_BY(startLock) = false;
    // The folders this process put on sys.path.
    static inline std::vector<std::string> appendedFolders GUARDED_BY(folderLock);
};
