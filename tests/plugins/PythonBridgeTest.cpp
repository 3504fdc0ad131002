/*
 * Checks the life of the embedded interpreter: counting its users, finalising it at exit, refusing
 * calls after a failed NumPy import, the module search path, error texts and the locks between
 * threads. Tests that need a fresh process run as death tests and report through the exit code and
 * stderr. The others share one interpreter, which the fixture has already started, and hold its
 * lock through the member "interpreter". They reset that member before they start or reset Python
 * or take the Python mutex, and fill it again before the next Python call.
 */
#include "PythonFixture.h"
#include "plugins/ProcessingPython.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <unistd.h>

namespace
{
// The interpreter is started once per process and never again after it has been
// finalised, so the tests of the first start, of the end at exit and of a failed NumPy
// import run in a process of their own: a death test of the "threadsafe" style runs the
// test program afresh for its statement.
class PythonStartFixture : public PythonFoldersFixture
{
  protected:
    PythonStartFixture() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // In the process of the statement: gives up at once when a condition does not hold.
    static void Require(bool condition, const char* what)
    {
        // A failed EXPECT in the child process would not reach the parent, so a broken condition
        // has to change the exit code. _Exit skips static destructors and exit handlers, so no
        // finalisation runs after the failure.
        if (condition)
            return;
        std::fprintf(stderr, "failed: %s\n%s", what, AllLogText().c_str());
        std::_Exit(2);
    }

    // The process of the statement ends without its fixture: its sandbox goes first.
    void ExitNow()
    {
        std::filesystem::remove_all(sandbox.Path());
        // Unlike _Exit, exit runs the destructors of static objects, and the ExitUser test depends
        // on them. Local objects of the statement are not destroyed.
        std::exit(0);
    }
};

// A user of the interpreter destroyed at exit, as the back ends are, that tells what it
// left behind.
struct ExitUser
{
    explicit ExitUser(const char* name) : name(name) {}
    ~ExitUser()
    {
        // Ends the user first, so that the line printed below shows the count and the interpreter
        // state after it has left.
        support.reset();
        std::fprintf(stderr, "%s ended: users %d, running %d\n", name, PythonSupport::GetUserCount(),
                     Py_IsInitialized());
    }
    const char* name;
    // Optional, so that the destructor can end it before the count is read; a plain member would
    // only end after the destructor body.
    std::optional<PythonSupport> support;
};

TEST_F(PythonStartFixture, TwoStartsCountTwoUsersAndOnlyTheLastEndAtExitFinalises)
{
    // Each StartInterpreter call counts one user. Static objects end in reverse order, so "second"
    // goes first and leaves one user and a running interpreter. The end of "first" then finalises
    // Python, which runs the registered atexit function, so "finalised" must appear before "first
    // ended". The pattern (.|\n)* lets other output stand between these lines.
    EXPECT_EXIT(
        {
            static ExitUser first("first");
            static ExitUser second("second");
            first.support.emplace();
            second.support.emplace();
            PythonSupport::StartInterpreter();
            PythonSupport::StartInterpreter();
            Require(PythonSupport::GetUserCount() == 2, "two users");
            Require(CountLog("General Error") == 0, "NumPy imported");
            Require(CountLogExact("Python version: " + PythonSupport::GetVersion(), LogType::Message) == 1,
                    "version logged once");
            {
                PythonSupport::InterpreterLock interpreter;
                Require(interpreter.IsHeld(), "Python usable");
                PyRun_SimpleString("import atexit, os\natexit.register(lambda: os.write(2, b'finalised\\n'))");
            }
            ExitNow();
        },
        ::testing::ExitedWithCode(0),
        "second ended: users 1, running 1\n(.|\n)*finalised\n(.|\n)*first ended: users 0, running 0");
}

TEST_F(PythonStartFixture, AFailedNumpyImportRefusesLaterCallsWithoutHanging)
{
    // The false NumPy and PYTHONPATH must be in place before the start, as Python reads the
    // variable while it initialises. The two refusals counted are the PythonLock of the other
    // thread and the InterpreterLock of this one. A second start tries again and logs the failure
    // once more, hence two.
    EXPECT_EXIT(
        {
            // A NumPy that cannot be imported, found before the real one.
            const std::string fake = sandbox.Path() + "fake";
            WriteFile(fake + "/numpy/__init__.py", "raise ImportError('no NumPy here')\n");
            setenv("PYTHONPATH", fake.c_str(), 1);
            // A call waiting for the interpreter lock without end ends the process instead.
            alarm(30);
            const std::string failed =
                "General Error: numpy.core.multiarray failed to import! The python interface is unusable!";
            PythonSupport::StartInterpreter();
            Require(CountLogExact(failed, LogType::Error) == 1, "the failure logged");
            Require(PythonSupport::GetUserCount() == 0 && !PythonSupport::IsUsable(), "not started");

            std::atomic<bool> held{true};
            std::thread other(
                [&]()
                {
                    // The flag starts as true, so only a lock that was really refused can turn it
                    // to false.
                    PythonSupport::PythonLock lock;
                    held = lock.IsHeld();
                });
            other.join();
            Require(!held, "another thread is refused");
            {
                PythonSupport::InterpreterLock interpreter;
                Require(!interpreter.IsHeld(), "the interpreter lock is refused");
            }
            Require(CountLog("Python call refused: the python interface is unusable!", LogType::Error) == 2,
                    "each refusal logged");
            PythonSupport::StartInterpreter();
            Require(CountLogExact(failed, LogType::Error) == 2, "logged once per start");
            PythonSupport support;
            ExitNow();
        },
        ::testing::ExitedWithCode(0), "");
}

// At start-up a C++ procedure takes step 0 over before any Python module was loaded: the
// Python back end's clean-up of that step has nothing to do and refuses nothing.
TEST_F(PythonStartFixture, CleaningUpAStepBeforeTheInterpreterStartedLogsNoRefusal)
{
    EXPECT_EXIT(
        {
            ProcessingPython::Instance().CleanUp(0);
            Require(CountLog("Python call refused", LogType::Error) == 0, "no refusal logged");
            Require(!Py_IsInitialized(), "the interpreter is still not started");
            ExitNow();
        },
        ::testing::ExitedWithCode(0), "");
}

class PythonBridgeFixture : public PythonFixture
{
  protected:
    // Reads sys.path afresh on each call, so changes between two checks are seen. The caller must
    // hold the interpreter lock.
    static std::vector<std::string> SearchPath()
    {
        PythonReference sys(PyImport_ImportModule("sys"));
        PythonReference path(PyObject_GetAttrString(sys.Get(), "path"));
        std::vector<std::string> folders;
        for (Py_ssize_t i = 0; i < PyList_Size(path.Get()); ++i)
        {
            std::string folder;
            PythonSupport::ReadText(PyList_GetItem(path.Get(), i), folder);
            folders.push_back(folder);
        }
        return folders;
    }
    // Compares whole entries, so 0 means missing, 1 is the normal state and 2 would reveal a
    // folder added twice.
    static int Occurrences(const std::string& folder)
    {
        const auto folders = SearchPath();
        return static_cast<int>(std::count(folders.begin(), folders.end(), folder));
    }
};

TEST_F(PythonBridgeFixture, TheProcedureCommunicationAndRtccFoldersAreOnTheSearchPathOnce)
{
    EXPECT_EQ(PythonSupport::GetUserCount(), 1);
    EXPECT_EQ(PythonSupport::GetVersion().rfind("3.11.", 0), 0u) << "the system's own Python";
    Settings& settings = Settings::Instance();
    for (const std::string& folder : {ProcedureFolder(), install + "communications", settings.directoryRtcc.value})
        EXPECT_EQ(Occurrences(folder), 1) << folder;
    // The lock is given up for the start and taken again afterwards, before sys.path is read.
    interpreter.reset();
    PythonSupport::StartInterpreter();
    EXPECT_EQ(PythonSupport::GetUserCount(), 2);
    // As ExitUser shows, the end of a PythonSupport takes one user off the count; this one stands
    // for the start just made.
    PythonSupport second;
    interpreter.emplace();
    EXPECT_EQ(Occurrences(ProcedureFolder()), 1) << "a second start adds nothing";
}

TEST_F(PythonBridgeFixture, AFolderWithAQuoteInItsNameIsAppendedOnceAndUnchanged)
{
    // The name holds both kinds of quote and text that would close a string literal and begin a
    // new statement if it were pasted into Python source. It only survives when it is passed on as
    // a plain value.
    const std::string folder = install + "it's \"here\"') ; import os #";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(PythonSupport::AppendToSearchPath(folder));
    // A folder that is already listed counts as success, so the result is true although nothing is
    // added.
    EXPECT_TRUE(PythonSupport::AppendToSearchPath(folder));
    EXPECT_EQ(Occurrences(folder), 1);
    WriteFile(folder + "/quoted_module.py", "VALUE = 42\n");
    PythonReference module = Import("quoted_module");
    ASSERT_TRUE(module);
    EXPECT_EQ(Repr(PythonReference(PyObject_GetAttrString(module.Get(), "VALUE")).Get()), "42");
}

TEST_F(PythonBridgeFixture, AProcedureFolderNamedInTheSettingsWithAQuoteIsAppendedUnchanged)
{
    interpreter.reset();
    Settings& settings = Settings::Instance();
    // The path is relative and is expected on the search path below the install folder. The file
    // has to be written before the start that follows the reset, since that is when the folders
    // are read.
    WriteFile(settings.processing[0].GetFilePath(), R"({"Processing": {"ProcedurePath": "line 'A'"}})");
    PythonSupport::StartInterpreter(); // a second user: nothing is read again
    PythonSupport second;
    PythonSupport::ResetProcessState();
    PythonSupport::StartInterpreter(); // the first user after a reset reads the folders again
    interpreter.emplace();
    EXPECT_EQ(Occurrences(install + "line 'A'"), 1);
    EXPECT_EQ(Occurrences(ProcedureFolder()), 0) << "the folders of before the reset are gone";
}

TEST_F(PythonBridgeFixture, TheModulesOfATestAreForgottenByTheReset)
{
    ImportSource("forgotten", "VALUE = 1\n");
    interpreter.reset();
    PythonSupport::ResetProcessState();
    PythonSupport::StartInterpreter();
    interpreter.emplace();
    PythonReference modules(PyImport_GetModuleDict());
    // PyImport_GetModuleDict only lends its dict, while PythonReference gives a reference back at
    // its end. The extra reference keeps the count of the interpreter's own module table in
    // balance.
    Py_INCREF(modules.Get());
    EXPECT_EQ(PyDict_GetItemString(modules.Get(), "forgotten"), nullptr);
    EXPECT_NE(PyDict_GetItemString(modules.Get(), "numpy"), nullptr) << "NumPy stays imported";
}

TEST_F(PythonBridgeFixture, AnExceptionBecomesItsPrintableFormOnce)
{
    EXPECT_EQ(PythonSupport::GetErrorText(), "");
    PyErr_SetString(PyExc_ValueError, "bad value in 'C:\\temp'");
    // The message contains single quotes, so Python's repr encloses it in double quotes, and it
    // doubles the backslash. Reading the text also clears the exception, which is why the next
    // call returns nothing.
    EXPECT_EQ(PythonSupport::GetErrorText(), "ValueError(\"bad value in 'C:\\\\temp'\")");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(PythonSupport::GetErrorText(), "");
    PyErr_SetNone(PyExc_KeyError);
    EXPECT_EQ(PythonSupport::GetErrorText(), "KeyError()");
    // The exception raised while forming the text must be cleared as well as the first one; the
    // caller gets an empty text.
    PythonReference failing = ImportSource("unprintable", "class Odd(Exception):\n"
                                                          "    def __repr__(self):\n"
                                                          "        raise RuntimeError('no form')\n"
                                                          "def Raise():\n"
                                                          "    raise Odd()\n");
    EXPECT_FALSE(PythonReference(PyObject_CallMethod(failing.Get(), "Raise", nullptr)));
    EXPECT_EQ(PythonSupport::GetErrorText(), "");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(PythonBridgeFixture, ModulesOfAFolderAreItsPythonFilesInNameOrder)
{
    const std::string folder = install + "listing";
    for (const char* name : {"b_module.py", "a_module.py", "compiled.pyc", "notes.txt"})
        WriteFile(folder + "/" + name, "");
    // A folder whose name ends in .py shows that the ending alone is not enough to be listed.
    std::filesystem::create_directories(folder + "/package.py");
    EXPECT_EQ(PythonSupport::ListModules(folder), (std::vector<std::string>{"a_module", "b_module"}));
    EXPECT_TRUE(PythonSupport::ListModules(install + "missing").empty());
}

TEST_F(PythonBridgeFixture, ThePluginParameterClassOfAnEntry)
{
    // The derived class gives the test access to the entries, so that a module can be set without
    // the usual loading.
    struct Back : PythonSupport
    {
        void Load(PyObject* module)
        {
            entries[1].module = module;
            entries[1].moduleName = "plugin_parameters";
        }
    };
    Back back;
    PythonReference module = ImportFixture("plugin_parameters");
    EXPECT_EQ(back.GetPluginParameterClass(1), nullptr);
    // Release hands the reference over to the entry, so the local variable no longer owns the
    // module. Neither entry 0 nor entry 3 was given a module, and both return null.
    back.Load(module.Release());
    EXPECT_EQ(Repr(back.GetPluginParameterClass(1)), "<class 'plugin_parameters.PluginParameter'>");
    EXPECT_EQ(back.GetPluginParameterClass(0), nullptr);
    EXPECT_EQ(back.GetPluginParameterClass(3), nullptr);
}

TEST_F(PythonBridgeFixture, PythonCallsOfTwoThreadsTakeTurnsUnderTheMutex)
{
    // The fixture's interpreter lock has to go first, because a PythonLock is refused while the
    // same thread holds that lock, as the end of this test shows.
    interpreter.reset();
    std::optional<PythonSupport::PythonLock> first;
    first.emplace();
    ASSERT_TRUE(first->IsHeld());
    std::atomic<bool> entered{false};
    auto other = std::async(std::launch::async,
                            [&]()
                            {
                                PythonSupport::PythonLock second;
                                entered = second.IsHeld();
                            });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the second call waits for the first";
    {
        PythonSupport::InterpreterLock inner;
        EXPECT_TRUE(inner.IsHeld()) << "the interpreter lock may be taken inside the Python lock";
    }
    {
        PythonSupport::PythonLock nested;
        EXPECT_FALSE(nested.IsHeld()) << "refused, not a deadlock";
    }
    EXPECT_EQ(CountLog("Python call refused: the Python mutex is already held by this thread", LogType::Error), 1);
    // Must come before the wait below: the other thread can only finish once the mutex is free.
    first.reset();
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(entered);
    {
        // The order is mutex first, interpreter lock second. With the reverse order allowed, one
        // thread could hold the mutex and wait for the interpreter while another held the
        // interpreter and waited for the mutex.
        PythonSupport::InterpreterLock outer;
        PythonSupport::PythonLock inside;
        EXPECT_FALSE(inside.IsHeld()) << "the mutex is never taken inside the interpreter lock";
    }
    // Puts back the lock that the fixture held when the test began.
    interpreter.emplace();
}
} // namespace
