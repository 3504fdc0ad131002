/*
 * Drives the Python communication back end with small modules written or copied into its folder. A
 * module is loaded, its parameter lists are filled from its functions, and then Init, Pre, Post
 * and CheckTrigger are called through CommunicationPython or through the Communication manager
 * above it. What a module saw is read back by evaluating expressions inside it, and refusals are
 * read from the log. Loading comes before Init, and Init before Pre. The last group tests the RTCC
 * script, which the manager loads from a folder of its own and hands the camera geometry and the
 * box's devices.
 */
#include "PythonFixture.h"

#include "plugins/Communication.h"
#include "plugins/CommunicationPython.h"
#include "plugins/ProcessingPython.h"
#include "support/ParameterBuilders.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// Keeps the order of the list, so comparing the names also checks the order of the parameters.
std::vector<std::string> Names(const std::vector<ProcessParameter>& list)
{
    std::vector<std::string> names;
    for (const ProcessParameter& parameter : list)
        names.push_back(parameter.name);
    return names;
}

// The Python back end of the communication manager, with modules written into the
// communication folder; Python is started by the back end itself.
class CommunicationPythonFixture : public PythonFoldersFixture
{
  protected:
    // The back end is a single shared instance; the fixture holds a reference to it, and the
    // manager tests reach the same object.
    CommunicationPythonFixture() : python(CommunicationPython::Instance()) {}

    std::string Folder() const { return install + "communications"; }
    void Write(const std::string& name, const std::string& source) const
    {
        WriteFile(Folder() + "/" + name + ".py", source);
    }
    void CopyFixture(const std::string& name) const
    {
        // copy_file throws when the target exists, so a test can copy a given module once.
        std::filesystem::create_directories(Folder());
        std::filesystem::copy_file(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/" + name + ".py",
                                   Folder() + "/" + name + ".py");
    }

    // Fills the fixture's own lists with the module's parameters and their defaults. Tests edit
    // the values there and pass the same lists on to Init, Pre and Post.
    bool Load(const std::string& name) { return python.SetProcedure(name, initList, preList, postList, comment); }

    // Runs Python statements in the namespace of an imported module.
    static void Run(const std::string& module, const std::string& statements)
    {
        // Declared first and therefore destroyed last: the references below must give up their
        // objects while the interpreter is still held.
        PythonSupport::InterpreterLock interpreter;
        PythonReference imported(PyImport_ImportModule(module.c_str()));
        ASSERT_TRUE(imported) << PythonSupport::GetErrorText();
        // The module's dictionary serves as both globals and locals, so a def or an assignment in
        // the statements lands in the module itself. Py_file_input allows several statements but
        // yields no value.
        PythonReference result(PyRun_String(statements.c_str(), Py_file_input, PyModule_GetDict(imported.Get()),
                                            PyModule_GetDict(imported.Get())));
        // A failed ASSERT leaves this helper and not the calling test, which carries on with the
        // failure recorded.
        ASSERT_TRUE(result) << statements << ": " << PythonSupport::GetErrorText();
    }

    CommunicationPython& python;
    std::vector<ProcessParameter> initList, preList, postList;
    std::string comment;
    cv::Mat image{4, 4, CV_8UC1, cv::Scalar(7)};
};

TEST_F(CommunicationPythonFixture, SignatureModuleListsItsParametersAndRunsInOrder)
{
    CopyFixture("com_signature");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    EXPECT_EQ(Names(initList), (std::vector<std::string>{"threshold"}));
    EXPECT_EQ(initList[0].type, ParameterInt);
    EXPECT_EQ(initList[0].intValue, 10);
    EXPECT_EQ(Names(preList), (std::vector<std::string>{"pause"})) << "no image, no dict";
    EXPECT_EQ(preList[0].type, ParameterReal);
    EXPECT_EQ(Names(postList), (std::vector<std::string>{"a", "b", "x", "y"})) << "Post's inputs, then its outputs";
    EXPECT_EQ(comment, "Python");

    std::vector<ProcessParameter> outputs;
    // Before Init, Pre is refused with a warning and the module's function is not entered; the
    // list of calls checked at the end has no trace of it.
    EXPECT_FALSE(python.Pre(image, preList, outputs));
    EXPECT_EQ(CountLog("Error while launching communication from procedure 'com_signature': you must call the Init() "
                       "function once before!",
                       LogType::Warning),
              1);
    // Differs from the default of 10, so the recorded ('Init', 12) proves that the list's value is
    // passed and not the default.
    initList[0].intValue = 12;
    ASSERT_TRUE(python.Init(initList)) << AllLogText();
    // A second Init is refused without reaching the module, which is why the calls hold a single
    // Init entry.
    EXPECT_FALSE(python.Init(initList));
    EXPECT_EQ(CountLog("Procedure 'com_signature': function Init() has already been called.", LogType::Warning), 1);
    EXPECT_TRUE(python.Pre(image, preList, outputs)) << AllLogText();
    EXPECT_TRUE(python.Post(image, postList, outputs, true)) << AllLogText();
    EXPECT_EQ(Value("com_signature", "calls"), "['Post', ('Init', 12), 'Pre', 'Post']")
        << "the one trial call of Post while it is analysed";
}

TEST_F(CommunicationPythonFixture, ReinitPythonLoadsAgainAndInitialisesAModuleThatWasNot)
{
    CopyFixture("com_signature");
    Settings& settings = Settings::Instance();
    // The manager chooses its back end by this mode, so it has to be set before SetProcedure.
    settings.io.mode.SetUnchecked(SettingsBase::Python);
    settings.io.useCommunication.value = true;
    settings.io.procedureName.value = "com_signature";
    Communication& communication = Communication::Instance();
    ASSERT_TRUE(communication.SetProcedure("com_signature")) << AllLogText();
    std::vector<ProcessParameter> inits = communication.GetList(Communication::SelectInit);
    ASSERT_EQ(inits.size(), 1u);
    // The value is handed to the manager without calling Init, which leaves the module loaded but
    // not initialised: the state in which ReinitPython acts.
    inits[0].intValue = 21;
    ASSERT_TRUE(communication.SetListValues(Communication::SelectInit, inits));
    communication.ReinitPython();
    EXPECT_EQ(Value("com_signature", "calls"), "['Post', ('Init', 21)]") << "read again, then Init with the values";
    // Init run again on the same module would add a second ('Init', 21) to its calls.
    communication.ReinitPython();
    EXPECT_EQ(Value("com_signature", "calls"), "['Post', ('Init', 21)]") << "an initialised module is left alone";
}

TEST_F(CommunicationPythonFixture, PreWritesTheStepInputsByNameAndPostOutputsReachTheirEntries)
{
    CopyFixture("com_signature");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    ASSERT_TRUE(python.Init(initList));
    std::vector<ProcessParameter> stepInputs = {IntParameter("Count", 4), RealParameter("Gain", 1.25, 0.0, 10.0)};
    EXPECT_TRUE(python.Pre(image, preList, stepInputs)) << AllLogText();
    // Gain goes from 1.25 to 2.5 although it is the second entry, and Count before it keeps its 4:
    // the result is matched by name and not by position.
    EXPECT_EQ(stepInputs[1].realValue, 2.5);
    EXPECT_EQ(stepInputs[0].intValue, 4);

    // Inputs and outputs of Post share one list. From a = 3 and b = 5 the module gives x = 3 + 5 =
    // 8 and y = 3 * 5 = 15, and the inputs keep their values.
    FindParameter(postList, "a")->intValue = 3;
    FindParameter(postList, "b")->intValue = 5;
    EXPECT_TRUE(python.Post(image, postList, stepInputs, false)) << AllLogText();
    EXPECT_EQ(FindParameter(postList, "x")->intValue, 8) << "the dict's values by key, into the entry of that name";
    EXPECT_EQ(FindParameter(postList, "y")->intValue, 15);
    EXPECT_EQ(FindParameter(postList, "a")->intValue, 3);
}

TEST_F(CommunicationPythonFixture, OnlyTrueTriggersAndAFailingTriggerIsLogged)
{
    CopyFixture("com_signature");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    // The module hands out these answers one per call, in this order. In Python 1 == True holds,
    // so a test for equality would let the first answer trigger; the object True itself is
    // required.
    Run("com_signature", "answers.extend([1, True, 'yes', False])");
    EXPECT_FALSE(python.CheckTrigger()) << "1";
    EXPECT_TRUE(python.CheckTrigger()) << "True";
    EXPECT_FALSE(python.CheckTrigger()) << "'yes'";
    EXPECT_FALSE(python.CheckTrigger()) << "False";
    // Binds the name CheckTrigger to a function that raises. The back end holds the function
    // object it found when loading, so the old one runs and takes the None queued here.
    Run("com_signature", "answers.append(None)\ndef CheckTrigger():\n    raise ValueError('no line')\n");
    EXPECT_FALSE(python.CheckTrigger()) << "the function loaded is called, not the name";
    Run("com_signature", "answers.clear()");

    Write("raising", "import numpy\n"
                     "def Init() -> None: pass\n"
                     "def Pre(image: numpy.ndarray) -> None: pass\n"
                     "def Post(image: numpy.ndarray) -> None: pass\n"
                     "def CleanUp() -> None: pass\n"
                     "def CheckTrigger() -> bool: raise ValueError('no line')\n");
    // Loading succeeds because the signature is in order; the exception comes up when the trigger
    // is polled. It then counts as no trigger, and the log gets both the failing function and the
    // exception's text.
    ASSERT_TRUE(Load("raising")) << AllLogText();
    EXPECT_FALSE(python.CheckTrigger());
    EXPECT_EQ(CountLog("Error while calling function CheckTrigger(): ", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(CountLog("no line", LogType::Error), 1);
}

TEST_F(CommunicationPythonFixture, ATriggerPollDuringALongPreReturnsAfterIt)
{
    CopyFixture("com_signature");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    ASSERT_TRUE(python.Init(initList));
    FindParameter(preList, "pause")->realValue = 0.2;
    std::vector<ProcessParameter> outputs;
    // The launch policy matters: a deferred call would not start before get(), and the loop below
    // would wait forever. The lambda works on the fixture's lists by reference, so they are left
    // alone until get() has returned.
    auto pre = std::async(std::launch::async, [&] { return python.Pre(image, preList, outputs); });
    // Polling the trigger before Pre is under way would prove nothing, so the module's own flag is
    // awaited first.
    while (Value("com_signature", "pre_started") != "True")
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(python.CheckTrigger());
    EXPECT_TRUE(pre.get());
    // Compares the module's own records of the poll and of the end of Pre: the poll waited for Pre
    // instead of running in the middle of it.
    EXPECT_EQ(Value("com_signature", "polled[-1] >= pre_ended"), "True");
}

TEST_F(CommunicationPythonFixture, ModuleErrorsAreCountedAndLoggedWithTheFunction)
{
    // Pre raises nothing here. It reports its trouble by moving error_count from 0 to 2, and the
    // back end fetches the text from GetErrorMessage.
    Write("failing", "import numpy\n"
                     "error_count = 0\n"
                     "def Init() -> None: pass\n"
                     "def CleanUp() -> None: pass\n"
                     "def GetErrorMessage(): return 'abcde'\n"
                     "def Pre(image: numpy.ndarray) -> None:\n"
                     "    global error_count\n"
                     "    error_count = 2\n"
                     "def Post(image: numpy.ndarray) -> None: pass\n");
    ASSERT_TRUE(Load("failing")) << AllLogText();
    ASSERT_TRUE(python.Init(initList));
    std::vector<ProcessParameter> outputs;
    python.Pre(image, preList, outputs);
    EXPECT_EQ(CountLogExact("Procedure failing:Pre(): abcde", LogType::Error), 1) << AllLogText();
    // Counts the failed call and not the module's own number, which stands at 2.
    EXPECT_EQ(python.GetErrorCount(), 1);
    EXPECT_EQ(python.GetLastError(), "Procedure failing:Pre(): abcde");
}

TEST_F(CommunicationPythonFixture, ListStyleModuleGetsThePreAndStepListsAndWritesTheStepBack)
{
    std::filesystem::create_directories(Folder());
    std::string source;
    {
        std::ifstream in(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/plugin_parameters.py");
        source.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keeps the parameter class at the top of the shared source and cuts off its functions from
    // GetInfo on, so that the ones added below take their place.
    source = source.substr(0, source.find("def GetInfo"));
    // GetInfo returns the lists for Init, Pre and Post in this order. Pre takes two lists besides
    // the image: its own parameters and the inputs of the processing step.
    Write("listed", source + "seen = []\n"
                             "def GetInfo():\n"
                             "    return ([PluginParameter('rate', 'Rate', 9, 0, 100)],\n"
                             "            [PluginParameter('label', 'Label', 'a')], [])\n"
                             "def Init(parameters: list) -> None: seen.append([p.Get() for p in parameters])\n"
                             "def Pre(image: numpy.ndarray, com: list, proc: list) -> None:\n"
                             "    seen.append((image.shape, [p.Name for p in com], [p.Name for p in proc]))\n"
                             "    proc[0].Value = 42\n"
                             "def Post(image: numpy.ndarray) -> None: pass\n"
                             "def CleanUp() -> None: pass\n");
    ASSERT_TRUE(Load("listed")) << AllLogText();
    EXPECT_EQ(Names(initList), (std::vector<std::string>{"rate"}));
    EXPECT_EQ(Names(preList), (std::vector<std::string>{"label"}));
    ASSERT_TRUE(python.Init(initList)) << AllLogText();
    std::vector<ProcessParameter> stepInputs = {IntParameter("Count", 4, 0, 100)};
    EXPECT_TRUE(python.Pre(image, preList, stepInputs)) << AllLogText();
    // The step's input started at 4; the 42 assigned to the Python object has been copied back
    // into the caller's entry.
    EXPECT_EQ(stepInputs[0].intValue, 42);
    // Init saw the default 9 of rate, and Pre saw the 4 by 4 image as a two-dimensional array with
    // both lists in their places.
    EXPECT_EQ(Value("listed", "seen"), "[[9], ((4, 4), ['label'], ['Count'])]");
}

TEST_F(CommunicationPythonFixture, DescribingNeverReplacesTheRunningModule)
{
    CopyFixture("com_signature");
    Write("other", "import numpy\n"
                   "def Init(speed=3) -> None: pass\n"
                   "def Pre(image: numpy.ndarray) -> None: pass\n"
                   "def Post(image: numpy.ndarray) -> None: pass\n"
                   "def CleanUp() -> None: pass\n");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    ASSERT_TRUE(python.Init(initList));
    // Separate lists, so that describing a module does not overwrite the values with which the
    // loaded one is run.
    std::vector<ProcessParameter> inits, pres, posts;
    std::string text;
    ASSERT_TRUE(python.GetInfo("com_signature", inits, pres, posts, text));
    EXPECT_EQ(Names(posts), (std::vector<std::string>{"a", "b", "x", "y"}));
    // Describing imports a second module next to the running one; the checks below make sure that
    // the first stays initialised, usable and without a CleanUp.
    ASSERT_TRUE(python.GetInfo("other", inits, pres, posts, text)) << AllLogText();
    EXPECT_EQ(Names(inits), (std::vector<std::string>{"speed"}));
    EXPECT_TRUE(python.IsInitialised());
    std::vector<ProcessParameter> outputs;
    EXPECT_TRUE(python.Pre(image, preList, outputs)) << AllLogText();
    EXPECT_EQ(Value("com_signature", "calls.count('CleanUp')"), "0");
    // Init ran with the unchanged default of 10, and its entry is still in the module's list after
    // both descriptions.
    EXPECT_EQ(Value("com_signature", "calls.count(('Init', 10))"), "1") << "not reloaded";
}

TEST_F(CommunicationPythonFixture, TheManagerLoadsAPythonModuleInPythonMode)
{
    CopyFixture("com_signature");
    Settings& settings = Settings::Instance();
    settings.io.mode.SetUnchecked(SettingsBase::Python);
    settings.io.useCommunication.value = true;
    Communication& communication = Communication::Instance();
    // The list gives module names without the .py ending, in the form SetProcedure takes.
    EXPECT_EQ(communication.GetProcedureList(0, SettingsBase::Python), (std::vector<std::string>{"com_signature"}));
    ASSERT_TRUE(communication.SetProcedure("com_signature")) << AllLogText();
    ASSERT_TRUE(communication.Init()) << AllLogText();
    // Queues one answer for the trigger poll that follows.
    Run("com_signature", "answers.append(True)");
    EXPECT_TRUE(communication.CheckTrigger());
    EXPECT_TRUE(communication.PreForProcessing(image));
    const std::string info = communication.GetProcedureInfoJson("com_signature", SettingsBase::Python);
    // Looks for the literal text, spaces around the colon included, so a change in the JSON layout
    // fails here too.
    EXPECT_NE(info.find("\"valid\" : true"), std::string::npos) << info;
    EXPECT_TRUE(python.IsInitialised()) << "describing the loaded module keeps its Init";
}

TEST_F(CommunicationPythonFixture, ABackEndThatNeverStartedPythonTakesNoUserAway)
{
    CopyFixture("com_signature");
    ASSERT_TRUE(Load("com_signature")) << AllLogText();
    EXPECT_EQ(PythonSupport::GetUserCount(), 1);
    // This back end is created and destroyed without loading a module, so it has not registered as
    // a user of Python. Were the count lowered all the same, it would fall to 0 while the
    // communication module is still loaded.
    ProcessingPython::Instance();
    ProcessingPython::ResetInstance();
    EXPECT_EQ(PythonSupport::GetUserCount(), 1);
}

struct BrokenComModule
{
    const char* label;
    const char* name;
    const char* source; // null: no file is written
    // Searched for in the error entries; where the wording after it comes from Python, it ends
    // before that part.
    const char* logText;
    // The expected result of Load. It is true for the modules whose trigger alone is unusable:
    // they load, but their CheckTrigger is not used.
    bool loads;
};

class BrokenComModuleTest : public CommunicationPythonFixture, public ::testing::WithParamInterface<BrokenComModule>
{
};

TEST_P(BrokenComModuleTest, IsRefusedOrLosesItsTriggerWithItsReason)
{
    const BrokenComModule& broken = GetParam();
    // Without a source the import itself has to fail, either for want of a file or because the
    // name is no plain module name.
    if (broken.source)
        Write(broken.name, broken.source);
    EXPECT_EQ(Load(broken.name), broken.loads);
    EXPECT_GE(CountLog(broken.logText, LogType::Error), 1) << AllLogText();
    // Holds in both cases: a refused module has no trigger to call, and a loaded one with an
    // unusable trigger must not fire. For trigger_inputs the function would return True if it were
    // called.
    EXPECT_FALSE(python.CheckTrigger());
}

// Nothing is wrong with this source, so a module made from it can be refused for its name or place
// alone.
constexpr const char* Complete = "import numpy\n"
                                 "def Init() -> None: pass\n"
                                 "def Pre(image: numpy.ndarray) -> None: pass\n"
                                 "def Post(image: numpy.ndarray) -> None: pass\n"
                                 "def CleanUp() -> None: pass\n";

// Each source departs from a complete module in a single point, so that the logged reason can be
// pinned to it. The labels become part of the test names, which limits them to letters, digits and
// underscores and requires them to be distinct.
INSTANTIATE_TEST_SUITE_P(
    Sources, BrokenComModuleTest,
    ::testing::Values(
        BrokenComModule{"NoCleanUp", "no_clean_up",
                        "import numpy\ndef Init() -> None: pass\n"
                        "def Pre(image: numpy.ndarray) -> None: pass\ndef Post(image: numpy.ndarray) -> None: pass\n",
                        "CleanUp() function in module 'no_clean_up' failed", false},
        BrokenComModule{"PreReturnsAnImage", "pre_image",
                        "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n"
                        "def Pre(image: numpy.ndarray): return numpy.zeros((2, 2))\n"
                        "def Post(image: numpy.ndarray) -> None: pass\n",
                        "Pre() function in module 'pre_image' returns an array (image?) as output: not supported!",
                        false},
        BrokenComModule{"NoPost", "no_post",
                        "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n"
                        "def Pre(image: numpy.ndarray) -> None: pass\n",
                        "Post() function in module 'no_post' failed", false},
        BrokenComModule{"TriggerWithInputs", "trigger_inputs",
                        "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n"
                        "def Pre(image: numpy.ndarray) -> None: pass\ndef Post(image: numpy.ndarray) -> None: pass\n"
                        "def CheckTrigger(line: int = 0) -> bool: return True\n",
                        "CheckTrigger() function in module 'trigger_inputs' expects input arguments: not supported!",
                        true},
        BrokenComModule{"TriggerWithoutOutput", "trigger_none",
                        "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n"
                        "def Pre(image: numpy.ndarray) -> None: pass\ndef Post(image: numpy.ndarray) -> None: pass\n"
                        "def CheckTrigger() -> None: pass\n",
                        "CheckTrigger() function in module 'trigger_none' returns output no argument!", true},
        BrokenComModule{"Missing", "missing", nullptr, "Cannot import module 'missing': ", false},
        BrokenComModule{"DottedName", "os.path", nullptr, "Cannot import module 'os.path': not a module name", false},
        // A standard library module of the same name is found first; it is refused.
        BrokenComModule{"ShadowedName", "json", Complete,
                        "Cannot import module 'json': it is not in the communication folder", false}),
    [](const auto& info) { return std::string(info.param.label); });

// --- the RTCC script ---------------------------------------------------------------------------

class RtccFixture : public CommunicationPythonFixture
{
  protected:
    RtccFixture() : io(Settings::Instance().io), communication(Communication::Instance())
    {
        std::filesystem::create_directories(RtccFolder());
        io.rtccUse.value = true;
        // The module's name without .py. Tests that use another script change it before they load.
        io.rtccFile.value = "rtcc_probe";
        Box();
    }

    // Every entry logged since the log was cleared.
    static std::string LoggedSinceClear()
    {
        // Starts with the entry after "Log cleared". The flag is set after the append, so that
        // entry itself is left out, as is whatever stands before it. The result is also empty if
        // the log was not cleared, so a test calls Clear() first.
        std::string text;
        bool cleared = false;
        for (const LogRecord& record : Log::Instance().GetRecords())
        {
            if (cleared)
                text += record.text + "\n";
            cleared = cleared || record.text == "Log cleared";
        }
        return text;
    }

    // Read from the settings at each call, so files go to the folder the manager is configured
    // with.
    std::string RtccFolder() const { return Settings::Instance().directoryRtcc.value; }
    void WriteScript(const std::string& name, const std::string& source) const
    {
        WriteFile(RtccFolder() + "/" + name + ".py", source);
    }
    void CopyScript() const
    {
        std::filesystem::copy_file(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/rtcc_probe.py",
                                   RtccFolder() + "/rtcc_probe.py");
    }

    SettingsIo& io;
    Communication& communication;
};

TEST_F(RtccFixture, TheScriptReceivesTheGeometryAndOneCapsulePerDevice)
{
    CopyScript();
    // One call imports the script, records which grabber functions it has and runs its Init; the
    // checks below cover the three in turn.
    communication.ReloadRtcc();
    EXPECT_TRUE(communication.IsRtccInitialised()) << AllLogText();
    EXPECT_TRUE(io.rtccConfigGrabber.value);
    EXPECT_TRUE(io.rtccFinalizeGrabber.value);
    EXPECT_EQ(CountLogExact("RTCC function 'ConfigGrabber' found", LogType::Message), 1) << AllLogText();
    EXPECT_EQ(CountLogExact("Calling RTCC procedure 'rtcc_probe:Init'...", LogType::Message), 1);

    // The script keeps one entry per call: the function's name, the geometry and the devices,
    // which is why three values are unpacked.
    EXPECT_EQ(Value("rtcc_probe", "[name for name, _, _ in received]"), "['Init']");
    // Listing a Python dictionary gives its keys in the order of insertion, so the order is
    // checked along with the names.
    EXPECT_EQ(Value("rtcc_probe", "list(received[0][1])"),
              "['width', 'height', 'lineScanImageHeight', 'lineScanLineHeight', 'divider', 'firstLine']");
    const SettingsCamera& camera = Settings::Instance().camera;
    EXPECT_EQ(Value("rtcc_probe", "received[0][1]['divider']"), std::to_string(camera.divider.Value()));
    // A key with a colon is no Python identifier, so a script can take the schedulers through
    // **devices but not as named parameters.
    EXPECT_EQ(Value("rtcc_probe", "list(received[0][2])"),
              "['DigitalInput', 'DigitalOutput', 'Multiplexer', 'Rs422', 'Service', 'Strobe', 'TriggerGenerator', "
              "'IOScheduler:0', 'IOScheduler:1']");

    // Each capsule is named after its device's class and holds the box's own object.
    PythonSupport::InterpreterLock interpreter;
    PythonReference module(PyImport_ImportModule("rtcc_probe"));
    PythonReference received(PyObject_GetAttrString(module.Get(), "received"));
    // Entry 0 is the call of Init, and element 2 holds its devices. Both calls return borrowed
    // references, which stay valid because received keeps the list alive.
    PyObject* devices = PyTuple_GetItem(PyList_GetItem(received.Get(), 0), 2);
    Pelikor& box = Box();
    const std::pair<const char*, void*> expected[] = {{"Service", box.GetServiceObject()},
                                                      {"Strobe", box.GetStrobeObject()},
                                                      {"DigitalInput", box.GetDigitalInputObject()},
                                                      {"IOScheduler:1", box.GetIOSchedulerObject(1)}};
    for (const auto& [keyword, object] : expected)
    {
        // Also a borrowed reference, and null without a Python error when the key is missing; the
        // check below has to come before the capsule is used.
        PyObject* capsule = PyDict_GetItemString(devices, keyword);
        ASSERT_TRUE(capsule && PyCapsule_CheckExact(capsule)) << keyword;
        const std::string name = PyCapsule_GetName(capsule);
        // Cuts the number off: "IOScheduler:1" becomes "IOScheduler" and the capsule's name
        // "pkr.IOScheduler". A keyword without a colon stays whole. The number is therefore in the
        // key alone, and the pointer tells the schedulers apart.
        const std::string kind = std::string(keyword).substr(0, std::string(keyword).find(':'));
        EXPECT_EQ(name, "pkr." + kind);
        // PyCapsule_GetPointer gives null when the name differs from the capsule's, so it gets the
        // capsule's own name; whether that name is right is checked on its own above.
        EXPECT_EQ(PyCapsule_GetPointer(capsule, name.c_str()), object) << keyword;
    }
}

TEST_F(RtccFixture, InitRunsOnlyOnceItIsPendingAndUntilItSucceeds)
{
    // Fails at the first call and succeeds from the second on. The list lives in the module, so
    // its length counts the calls for as long as the module is not loaded anew.
    WriteScript("rtcc_probe", "tries = []\n"
                              "def Init(geometry, **devices):\n"
                              "    tries.append(1)\n"
                              "    if len(tries) == 1: raise RuntimeError('not yet')\n");
    // Without force, Init runs only if it is pending, and at this point nothing has asked for it.
    communication.InitRtcc(false);
    EXPECT_EQ(CountLog("Calling RTCC procedure", LogType::Message), 0) << "nothing pending before the first force";

    communication.ReloadRtcc();
    EXPECT_FALSE(communication.IsRtccInitialised());
    EXPECT_EQ(CountLogExact("RuntimeError('not yet')", LogType::Error), 1) << AllLogText();
    // The failed attempt left Init pending, so it runs now even without force.
    communication.InitRtcc(false);
    EXPECT_TRUE(communication.IsRtccInitialised()) << "pending: the next Init runs" << AllLogText();
    // Force does not repeat an Init that succeeded; the count stays at 2.
    communication.InitRtcc(true);
    EXPECT_EQ(Value("rtcc_probe", "len(tries)"), "2") << "an Init that succeeded does not run again";

    // A name other than the configured one makes Init pending again. The configured script is then
    // called a third time, and since its list went on counting, the module was kept.
    communication.CheckRtccFileChanged("other");
    communication.InitRtcc(false);
    EXPECT_EQ(Value("rtcc_probe", "len(tries)"), "3");
}

TEST_F(RtccFixture, AMissingScriptLogsOnlyTheCall)
{
    io.rtccFile.value = "absent";
    // Drops what the fixture's set-up logged, so that the text can be compared as a whole.
    Log::Instance().Clear();
    communication.InitRtcc(true);
    EXPECT_FALSE(communication.IsRtccInitialised());
    // The comparison is exact, so an import error in the log would fail the test too.
    EXPECT_EQ(LoggedSinceClear(), "Calling RTCC procedure 'absent:Init'...\n") << AllLogText();
}

TEST_F(RtccFixture, AScriptWithoutInitIsNotUsableButItsGrabberFunctionIsRecorded)
{
    WriteScript("no_init", "def Comment(): return 'none'\ndef ConfigGrabber(geometry, **devices): pass\n");
    // The old text shows that a failed check empties the caller's comment instead of leaving it,
    // even though the script does have a Comment function.
    std::string comment = "old";
    EXPECT_FALSE(communication.CheckRtccScript("no_init", comment));
    EXPECT_EQ(comment, "");
    EXPECT_EQ(CountLog("Error while calling function :", LogType::Error), 1) << AllLogText();

    io.rtccFile.value = "no_init";
    communication.ReloadRtcc();
    // The grabber functions are looked up independently of Init: the one that exists is recorded
    // and the one that does not is switched off.
    EXPECT_TRUE(io.rtccConfigGrabber.value);
    EXPECT_FALSE(io.rtccFinalizeGrabber.value);

    CopyScript();
    EXPECT_TRUE(communication.CheckRtccScript("rtcc_probe", comment));
    EXPECT_EQ(comment, "Keeps what it receives");
    // Python can import json from its standard library; it is refused because it does not come
    // from the RTCC folder.
    EXPECT_FALSE(communication.CheckRtccScript("json", comment)) << "a module of another folder";
}

TEST_F(RtccFixture, WithRtccOffNothingIsImportedOrCalled)
{
    CopyScript();
    io.rtccUse.value = false;
    // Both flags are set by hand, so that rtccUse is the one thing left to hold the calls back.
    io.rtccConfigGrabber.value = true;
    io.rtccFinalizeGrabber.value = true;
    Log::Instance().Clear();
    communication.ReloadRtcc();
    communication.InitRtcc(true);
    communication.RtccConfigGrabber();
    communication.RtccFinalizeGrabber();
    // Not even the line announcing a call may appear, which a missing script would still log.
    EXPECT_EQ(LoggedSinceClear(), "");
    EXPECT_FALSE(communication.IsRtccInitialised());
}

TEST_F(RtccFixture, TheGrabberFunctionsRunWhenCalled)
{
    CopyScript();
    communication.ReloadRtcc();
    communication.RtccConfigGrabber();
    communication.RtccFinalizeGrabber();
    // The functions are called in the order of the requests, and each request adds one entry after
    // that of Init.
    EXPECT_EQ(Value("rtcc_probe", "[name for name, _, _ in received]"), "['Init', 'ConfigGrabber', 'FinalizeGrabber']")
        << AllLogText();
}
} // namespace
