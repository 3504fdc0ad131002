/*
 * Exercises the Python back end of the image processing steps, from loading a module to the end of
 * the program. On the usual path a test writes a module into the procedure folder, loading
 * analyses it and fills the init, input and output lists, Init starts it, and Process then runs
 * images and writes its results into the output list. Process ahead of Init is refused. Several
 * modules record their own calls in module variables, so that a test can tell what really ran.
 * Later tests go through the Processing manager and the settings, and the last one starts this
 * same program as a child process.
 */
#include "PythonFixture.h"

#include "plugins/Processing.h"
#include "plugins/ProcessingPython.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. The exit test reads it to build the
// environment of its child.
extern char** environ;

namespace
{
// The Python back end of processing step 0, with modules written into the procedure
// folder; Python is started by the back end itself.
class ProcessingPythonFixture : public PythonFoldersFixture
{
  protected:
    // A reference to the instance the back end hands out, not an object of the test's own: what a
    // test loads stays in that instance until something replaces it or cleans it up.
    ProcessingPythonFixture() : python(ProcessingPython::Instance()) {}

    void Write(const std::string& name, const std::string& source) const
    {
        // The file name is also the module name, so Load() has to be given the same name.
        WriteFile(ProcedureFolder() + "/" + name + ".py", source);
    }
    void CopyFixture(const std::string& name) const
    {
        // copy_file needs an existing target folder; create_directories does nothing if it is
        // already there. An existing target file would make copy_file throw.
        std::filesystem::create_directories(ProcedureFolder());
        std::filesystem::copy_file(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/" + name + ".py",
                                   ProcedureFolder() + "/" + name + ".py");
    }

    bool Load(const std::string& name)
    {
        // Loads into step 0 and fills the fixture's lists and comment, which the tests then hand
        // on to Init() and Process(). A false return means the module was refused; the reason is
        // in the log.
        return python.SetProcedure(0, name, initList, inputList, outputList, comment);
    }

    // The value of a module variable, as its printable form.
    static std::string Variable(const std::string& module, const std::string& name)
    {
        // The lock has to be held for every Python call below. It is declared first and so
        // released last, after the references have given up their objects.
        PythonSupport::InterpreterLock interpreter;
        // An import of a module that Python already holds returns that same module without running
        // its source again, so the value read is that of the running module.
        PythonReference imported(PyImport_ImportModule(module.c_str()));
        // Each step passes a null on if the one before it failed, so a missing module or variable
        // leads to a null representation and not to a call on a null object.
        PythonReference value(imported ? PyObject_GetAttrString(imported.Get(), name.c_str()) : nullptr);
        PythonReference representation(value ? PyObject_Repr(value.Get()) : nullptr);
        std::string text;
        PythonSupport::ReadText(representation.Get(), text);
        // A failed import or attribute lookup leaves a Python exception pending; without this it
        // would turn up in a later, unrelated Python call.
        PyErr_Clear();
        return text;
    }

    static ProcessParameter Int(const std::string& name, int64_t value)
    {
        ProcessParameter parameter;
        parameter.name = name;
        parameter.type = ParameterInt;
        parameter.intValue = value;
        return parameter;
    }

    ProcessingPython& python;
    // Filled by Load(). outputList is written by each successful Process() call and keeps its
    // values between calls, which the tests on partial results depend on.
    std::vector<ProcessParameter> initList, inputList, outputList;
    std::string comment;
};

TEST_F(ProcessingPythonFixture, SignatureModuleListsItsParametersAndJudgesImages)
{
    CopyFixture("threshold_step");
    ASSERT_TRUE(Load("threshold_step")) << AllLogText();
    ASSERT_EQ(initList.size(), 1u);
    EXPECT_EQ(initList[0].name, "threshold");
    EXPECT_EQ(initList[0].type, ParameterInt);
    EXPECT_EQ(initList[0].intValue, 10);
    ASSERT_EQ(inputList.size(), 1u);
    EXPECT_EQ(inputList[0].name, "threshold");
    EXPECT_EQ(inputList[0].intValue, 5);
    ASSERT_EQ(outputList.size(), 1u);
    EXPECT_EQ(outputList[0].name, "Result");
    EXPECT_EQ(outputList[0].type, ParameterInt);

    cv::Mat dark(4, 4, CV_8UC1, cv::Scalar(3));
    cv::Mat bright(4, 4, CV_8UC1, cv::Scalar(200));
    // Refused before Init(): the module's Process does not run, as the recorded calls at the end
    // of the test confirm.
    EXPECT_FALSE(python.Process(0, dark, inputList, outputList));
    EXPECT_EQ(CountLog("you must call the Init() function once before!", LogType::Warning), 1);

    ASSERT_TRUE(python.Init(0, initList)) << AllLogText();
    // A second Init() returns false and only warns; the first one stays in force, so the images
    // below are still processed.
    EXPECT_FALSE(python.Init(0, initList));
    EXPECT_EQ(CountLog("Procedure 'threshold_step': function Init() has already been called.", LogType::Warning), 1);

    // The module has 10 as its init threshold and 5 as its input threshold. The dark image at 3
    // lies below both and the bright one at 200 above both, so the verdicts are clear whichever
    // applies.
    EXPECT_FALSE(python.Process(0, dark, inputList, outputList));
    EXPECT_EQ(outputList[0].intValue, 0);
    EXPECT_TRUE(python.Process(0, bright, inputList, outputList));
    EXPECT_EQ(outputList[0].intValue, 1);

    python.CleanUp(0);
    EXPECT_FALSE(python.IsStepInitialised(0));
    // CleanUp() ends the step's Init, but the back end stays registered as a user of the
    // interpreter.
    EXPECT_EQ(PythonSupport::GetUserCount(), 1) << "one user however often it loads";
    // The first 'Process' is the trial call made while loading, which is how the output named
    // Result was known before Init. The refused Process and the refused second Init have left no
    // entry.
    EXPECT_EQ(Variable("threshold_step", "calls"), "['Process', 'Init', 'Process', 'Process', 'CleanUp']");
}

TEST_F(ProcessingPythonFixture, DescribingTheRunningModuleKeepsItsInit)
{
    CopyFixture("threshold_step");
    ASSERT_TRUE(Load("threshold_step")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
    // Separate lists, so that the description cannot overwrite the fixture's lists, which the last
    // Process() call still needs.
    std::vector<ProcessParameter> inits, inputs, outputs;
    std::string text;
    ASSERT_TRUE(python.GetInfo(0, "threshold_step", inits, inputs, outputs, text));
    EXPECT_EQ(inits.size(), 1u);
    EXPECT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(python.IsStepInitialised(0));
    EXPECT_EQ(PythonSupport::GetUserCount(), 1) << "one user however often it loads and describes";
    cv::Mat bright(2, 2, CV_8UC1, cv::Scalar(200));
    // The proof that the description did no harm: if it had dropped the Init, this call would be
    // refused like any Process() before Init().
    EXPECT_TRUE(python.Process(0, bright, inputList, outputList)) << AllLogText();
}

TEST_F(ProcessingPythonFixture, DictOutputsAreMatchedByName)
{
    // The trial call at loading is the first call and fixes the output order as Result, Count.
    // Later calls return the same keys the other way round, with other values.
    Write("by_name", "import numpy\n"
                     "flip = []\n"
                     "def Init() -> None: pass\n"
                     "def CleanUp() -> None: pass\n"
                     "def Process(image: numpy.ndarray):\n"
                     "    flip.append(1)\n"
                     "    if len(flip) == 1: return {'Result': 0, 'Count': 0}\n"
                     "    return {'Count': 7, 'Result': 1}\n");
    ASSERT_TRUE(Load("by_name")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(1));
    // Matching by position would put 7 into Result and 1 into Count. The verdict alone would not
    // show it, as a Result of 7 is good too; the value checks below do.
    EXPECT_TRUE(python.Process(0, image, inputList, outputList));
    ASSERT_EQ(outputList.size(), 2u);
    EXPECT_EQ(outputList[0].name, "Result");
    EXPECT_EQ(outputList[0].intValue, 1);
    EXPECT_EQ(outputList[1].intValue, 7);
}

TEST_F(ProcessingPythonFixture, AShortTupleKeepsTheOutputsBeyondIt)
{
    // The trial call returns three values and so creates three outputs. Every later call returns a
    // tuple of one, which can renew only the first output.
    Write("short_tuple", "import numpy\n"
                         "calls = []\n"
                         "def Init() -> None: pass\n"
                         "def CleanUp() -> None: pass\n"
                         "def Process(image: numpy.ndarray):\n"
                         "    calls.append(1)\n"
                         "    if len(calls) == 1: return (1, 'first', 'kept')\n"
                         "    return (1,)\n");
    ASSERT_TRUE(Load("short_tuple")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(1));
    // No "Result" output: every image is bad, the outputs are what this is about.
    python.Process(0, image, inputList, outputList);
    ASSERT_EQ(outputList.size(), 3u);
    EXPECT_EQ(outputList[2].stringValue, "kept") << "the analysis call's value";
    // A second short result, to show that the untouched outputs survive repeated calls and not
    // just the first.
    python.Process(0, image, inputList, outputList);
    EXPECT_EQ(outputList[1].stringValue, "first");
    EXPECT_EQ(outputList[2].stringValue, "kept");
}

TEST_F(ProcessingPythonFixture, ChoiceTextsAndErrorMessagesAreReadExactly)
{
    Write("exact_texts", "import numpy\n"
                         "error_count = 0\n"
                         "def Init() -> None: pass\n"
                         "def CleanUp() -> None: pass\n"
                         "def InputStrings():\n"
                         "    return {'Folder': ['C:\\\\temp', 'caf\\u00e9', \"it's\"]}\n"
                         "def GetErrorMessage():\n"
                         "    return 'D:\\\\data \\u00fc'\n"
                         "def Process(image: numpy.ndarray, Folder='x'):\n"
                         "    global error_count\n"
                         "    error_count = 1\n"
                         "    return {'Result': 1}\n");
    ASSERT_TRUE(Load("exact_texts")) << AllLogText();
    const ParameterChoices choices = Processing::Instance().GetChoices(0, Processing::SelectorInput);
    ASSERT_EQ(choices.count("Folder"), 1u);
    // Texts taken from Python's printable form would fail here: it doubles the backslash and puts
    // the text with the apostrophe in double quotes. The accented letter is expected as its two
    // UTF-8 bytes, C3 A9.
    EXPECT_EQ(choices.at("Folder"), (std::vector<std::string>{"C:\\temp", "caf\xc3\xa9", "it's"}));
    ASSERT_TRUE(python.Init(0, initList));
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(1));
    python.Process(0, image, inputList, outputList);
    // The module's own message is kept unchanged behind a prefix that names the module and the
    // function.
    EXPECT_EQ(python.GetLastError(), "Procedure exact_texts:Process(): D:\\data \xc3\xbc");
}

TEST_F(ProcessingPythonFixture, TwoStepsShareOneModuleWithoutReloadingIt)
{
    Write("counting", "import numpy\n"
                      "count = 0\n"
                      "def Init() -> None: pass\n"
                      "def CleanUp() -> None: pass\n"
                      "def Process(image: numpy.ndarray):\n"
                      "    global count\n"
                      "    count += 1\n"
                      "    return {'Result': 1, 'Count': count}\n");
    ASSERT_TRUE(Load("counting")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(1));
    EXPECT_TRUE(python.Process(0, image, inputList, outputList));
    EXPECT_TRUE(python.Process(0, image, inputList, outputList));
    // Kept as a starting point instead of a fixed number, because the trial call at loading also
    // raises count: 1 from loading and 2 from the images make 3 here.
    const int64_t counted = outputList[1].intValue;

    std::vector<ProcessParameter> inits, inputs, outputs;
    std::string secondComment;
    // Loading the module for a second step must neither run its source again, which would set
    // count back to 0, nor make another trial call, which would raise it by one.
    ASSERT_TRUE(python.SetProcedure(1, "counting", inits, inputs, outputs, secondComment));
    EXPECT_EQ(outputs.size(), outputList.size());
    ASSERT_TRUE(python.Init(1, inits));
    EXPECT_TRUE(python.Process(0, image, inputList, outputList));
    // With counted at 3 this is 4. The call of step 1 then gives 5 and the last call of step 0
    // gives 6, one unbroken count over both steps.
    EXPECT_EQ(outputList[1].intValue, counted + 1) << "step 0's module kept its state";
    EXPECT_TRUE(python.Process(1, image, inputs, outputs));
    EXPECT_EQ(outputs[1].intValue, counted + 2) << "both steps run the one module";

    // Step 1 lets go of the module; step 0 goes on with it.
    python.CleanUp(1);
    EXPECT_TRUE(python.Process(0, image, inputList, outputList));
    EXPECT_EQ(outputList[1].intValue, counted + 3);
}

TEST_F(ProcessingPythonFixture, ModuleErrorsAreCountedAndLogged)
{
    Write("failing", "import numpy\n"
                     "error_count = 0\n"
                     "def Init() -> None: pass\n"
                     "def CleanUp() -> None: pass\n"
                     "def GetErrorMessage(): return 'abcde'\n"
                     "def Process(image: numpy.ndarray) -> dict:\n"
                     "    global error_count\n"
                     "    error_count = 2\n"
                     "    return {}\n");
    ASSERT_TRUE(Load("failing")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
    cv::Mat image(2, 2, CV_8UC1, cv::Scalar(1));
    python.Process(0, image, inputList, outputList);
    EXPECT_EQ(CountLog("Procedure failing:Process(): abcde", LogType::Error), 1) << AllLogText();
    // The module sets its error_count to 2, yet the back end counts one error and logs one line
    // for this one Process() call.
    EXPECT_EQ(python.GetErrorCount(), 1);
    EXPECT_EQ(python.GetLastError(), "Procedure failing:Process(): abcde");
}

TEST_F(ProcessingPythonFixture, ListStyleProcessGetsBothListsAndItsReturnedListReplacesTheOutputs)
{
    std::string source;
    {
        // The inner block closes the file as soon as its text has been read.
        std::ifstream in(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/plugin_parameters.py");
        source.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Keeps what stands ahead of the fixture's GetInfo, which provides the PluginParameter class,
    // and drops the rest, since the appended source defines a GetInfo of its own. If the text were
    // not found, find() would return npos and the whole file would be kept.
    source = source.substr(0, source.find("def GetInfo"));
    Write("listed_step", source +
                             "seen = []\n"
                             "def GetInfo():\n"
                             "    return ([PluginParameter('limit', 'Limit', 3, 0, 9)],\n"
                             "            [PluginParameter('gain', 'Gain', 2, 0, 9)],\n"
                             "            [PluginParameter('Result', 'Good', 0, 0, 1),\n"
                             "             PluginParameter('Count', 'Count', 0, 0, 99)])\n"
                             "def Init(parameters: list) -> None: seen.append([p.Get() for p in parameters])\n"
                             "def Process(image: numpy.ndarray, inputs: list, outputs: list):\n"
                             "    seen.append((image.shape, [p.Get() for p in inputs], [p.Name for p in outputs]))\n"
                             "    return [PluginParameter('Result', 'Good', 1, 0, 1),\n"
                             "            PluginParameter('Count', 'Count', 17, 0, 99)]\n"
                             "def CleanUp() -> None: pass\n");
    ASSERT_TRUE(Load("listed_step")) << AllLogText();
    ASSERT_EQ(outputList.size(), 2u);
    ASSERT_TRUE(python.Init(0, initList)) << AllLogText();
    // Differs from the default of 2, so the recorded inputs show that the caller's value reached
    // the module.
    inputList[0].intValue = 5;
    cv::Mat image(3, 2, CV_8UC1, cv::Scalar(1));
    // The module does not touch the outputs list it is handed; the values 1 and 17 can only come
    // from the list it returns.
    EXPECT_TRUE(python.Process(0, image, inputList, outputList)) << AllLogText();
    EXPECT_EQ(outputList[0].intValue, 1);
    EXPECT_EQ(outputList[1].intValue, 17);
    // Init saw its default 3. Process saw a shape of 3 rows by 2 columns, the changed input 5 and
    // the names of both outputs. The single Process entry also shows that loading made no trial
    // call in this style.
    EXPECT_EQ(Variable("listed_step", "seen"), "[[3], ((3, 2), [5], ['Result', 'Count'])]");
}

struct ResultCase
{
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* label;
    std::vector<ProcessParameter> outputs;
    bool good;
};

class EvaluateResultTest : public ::testing::TestWithParam<ResultCase>
{
};

// Builds an output with the same number in both value fields, so that only the type can make the
// difference between an integer and a real case.
ProcessParameter Output(const std::string& name, int type, int64_t value)
{
    ProcessParameter parameter;
    parameter.name = name;
    parameter.type = type;
    parameter.intValue = value;
    parameter.realValue = static_cast<double>(value);
    return parameter;
}

// Checks the rule that turns outputs into a verdict: an integer output called Result, or result in
// lower case, is good if it is not 0, and without such an output the image is bad.
TEST_P(EvaluateResultTest, ResultOutputDecides)
{
    EXPECT_EQ(ProcessingPython::EvaluateResult(GetParam().outputs), GetParam().good);
}

// Real holds 1 and is still bad, because a real output does not count as a verdict. In LastDecides
// the outputs are 1 and then 0, and the later one wins, so the image is bad.
INSTANTIATE_TEST_SUITE_P(
    Outputs, EvaluateResultTest,
    ::testing::Values(ResultCase{"Zero", {Output("Result", ParameterInt, 0)}, false},
                      ResultCase{"One", {Output("Result", ParameterInt, 1)}, true},
                      ResultCase{"Lower", {Output("result", ParameterInt, 3)}, true},
                      ResultCase{"Real", {Output("Result", ParameterReal, 1)}, false},
                      ResultCase{
                          "LastDecides", {Output("Result", ParameterInt, 1), Output("result", ParameterInt, 0)}, false},
                      ResultCase{"None", {}, false}),
    [](const auto& info) { return std::string(info.param.label); });

struct BrokenModule
{
    const char* label;
    // Both the file name and the module name. The cases use different names, so none of them can
    // meet a module that another case has left imported.
    const char* name;
    const char* source; // null: no file is written
    // Only the stable part of the message: where a text stops at the colon, the rest is Python's
    // own wording.
    const char* logText;
};

// The fixture is already a gtest test class, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class BrokenModuleTest : public ProcessingPythonFixture, public ::testing::WithParamInterface<BrokenModule>
{
};

TEST_P(BrokenModuleTest, IsRefusedWithItsReason)
{
    const BrokenModule& broken = GetParam();
    if (broken.source)
        Write(broken.name, broken.source);
    EXPECT_FALSE(Load(broken.name));
    // At least one line and not exactly one, so a reason that is logged more than once while
    // loading does not fail the test.
    EXPECT_GE(CountLog(broken.logText, LogType::Error), 1) << AllLogText();
    EXPECT_FALSE(python.IsStepInitialised(0));
}

// A valid Init and CleanUp, so that a module made of this alone fails for its missing Process and
// for nothing else.
constexpr const char* InitAndCleanUp = "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n";

// Each source has one fault, so the expected text names the cause. Python itself could import
// os.path, so that refusal rests on the dot in the name. The json source is a complete, valid
// module, so only the place the import finds it can be the reason.
INSTANTIATE_TEST_SUITE_P(
    Sources, BrokenModuleTest,
    ::testing::Values(
        BrokenModule{"NoCleanUp", "no_clean_up",
                     "import numpy\ndef Init(threshold=10) -> None: pass\n"
                     "def Process(image: numpy.ndarray, threshold=5): return {'Result': 1}\n",
                     "CleanUp() function in module 'no_clean_up' failed"},
        BrokenModule{"NoImage", "no_image",
                     "def Init() -> None: pass\ndef CleanUp() -> None: pass\ndef Process(count=1) -> int: return 1\n",
                     "Process() function in module 'no_image' does NOT take any image as input!"},
        BrokenModule{"NoProcess", "no_process", InitAndCleanUp, "Process() function in module 'no_process' failed"},
        BrokenModule{"SyntaxError", "syntax_error", "def Init(:\n", "Cannot import module 'syntax_error': "},
        BrokenModule{"Missing", "missing", nullptr, "Cannot import module 'missing': "},
        BrokenModule{"DottedName", "os.path", nullptr, "Cannot import module 'os.path': not a module name"},
        // A standard library module of the same name is found first; it is refused.
        BrokenModule{"ShadowedName", "json",
                     "import numpy\ndef Init() -> None: pass\ndef CleanUp() -> None: pass\n"
                     "def Process(image: numpy.ndarray) -> int: return 1\n",
                     "Cannot import module 'json': it is not in the procedure folder"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ProcessingPythonFixture, ManagerRunsAPythonStep)
{
    CopyFixture("threshold_step");
    // The manager works on the shared settings, so the step is set up there: the Python mode, the
    // active flag and the procedure name.
    Settings& settings = Settings::Instance();
    settings.processing[0].mode.SetUnchecked(SettingsBase::Python);
    settings.processing[0].active = true;
    settings.processing[0].procedureName.value = "threshold_step";
    Processing& processing = Processing::Instance();
    ASSERT_TRUE(processing.SetProcedure(0, "threshold_step", true)) << AllLogText();
    ASSERT_TRUE(processing.InitStep(0)) << AllLogText();
    cv::Mat dark(4, 4, CV_8UC1, cv::Scalar(1));
    cv::Mat bright(4, 4, CV_8UC1, cv::Scalar(250));
    // Here the verdict comes back through the manager: 1 lies below the module's default
    // thresholds and 250 above them, as in the direct test.
    EXPECT_FALSE(processing.Process(dark));
    EXPECT_TRUE(processing.Process(bright));
}
TEST_F(ProcessingPythonFixture, InitPythonStepsInitialisesTheActiveLoadedStepsThatWereNot)
{
    // The annotation -> None keeps Init from being run at loading, so seen holds only real Init
    // calls with the level each one was given.
    Write("with_init", "import numpy\n"
                       "seen = []\n"
                       "def Init(level=3) -> None:\n"
                       "    seen.append(level)\n"
                       "def CleanUp() -> None: pass\n"
                       "def Process(image: numpy.ndarray) -> int:\n"
                       "    return 1\n");
    Settings& settings = Settings::Instance();
    Processing& processing = Processing::Instance();
    for (int step : {0, 1})
    {
        settings.processing[step].mode.SetUnchecked(SettingsBase::Python);
        settings.processing[step].active = true;
        settings.processing[step].procedureName.value = "with_init";
        ASSERT_TRUE(processing.SetProcedure(step, "with_init", true)) << AllLogText();
    }
    // Only step 0 is initialised by hand, with the default level 3; step 1 is loaded but left
    // waiting.
    ASSERT_TRUE(processing.InitStep(0));
    settings.processing[2].active = false;
    // GetList() is read into a local list, so the changed level takes effect only once
    // SetListValues() has written it back to step 1.
    std::vector<ProcessParameter> inits = processing.GetList(1, Processing::SelectorInit);
    ASSERT_EQ(inits.size(), 1u);
    inits[0].intValue = 8;
    ASSERT_TRUE(processing.SetListValues(1, Processing::SelectorInit, inits));

    processing.InitPythonSteps();
    EXPECT_TRUE(processing.IsStepInitialised(1));
    EXPECT_TRUE(python.IsStepInitialised(0)) << "step 0 was initialised and stays so";
    // Initialising step 0 again would add another 3, and ignoring the changed list would give [3,
    // 3].
    EXPECT_EQ(Variable("with_init", "seen"), "[3, 8]") << "step 1 ran its Init with its own values once";
}

TEST_F(ProcessingPythonFixture, EveryStepListsTheModulesOfItsOwnFolder)
{
    // Neither file defines Init or Process, and both are still expected in the lists: a module is
    // listed by its file, not by whether it could be loaded.
    Write("in_zero", "x = 1\n");
    Settings& settings = Settings::Instance();
    const std::string other = sandbox.Path() + "other";
    std::filesystem::create_directories(other);
    WriteFile(other + "/in_one.py", "x = 1\n");
    settings.processing[1].procedurePath.value = other;
    EXPECT_EQ(python.GetProcedureList(0), (std::vector<std::string>{"in_zero"}));
    EXPECT_EQ(python.GetProcedureList(1), (std::vector<std::string>{"in_one"}));
    // Step 2 has no folder of its own set here and lists the same folder as step 0.
    EXPECT_EQ(python.GetProcedureList(2), (std::vector<std::string>{"in_zero"}));
}

// Run only as the child of the next test: a module starts a thread that never ends, and the
// program ends.
TEST_F(ProcessingPythonFixture, DISABLED_ChildEndsWhileAModuleThreadRuns)
{
    // A Python thread is not a daemon unless told so, and normal interpreter shutdown waits for
    // such threads. The event is never set, so this wait would never end. The parent test looks
    // for the thread name in the output.
    Write("threaded", "import numpy, threading\n"
                      "stop = threading.Event()\n"
                      "def Init() -> None:\n"
                      "    threading.Thread(target=stop.wait, name='Waiter').start()\n"
                      "def CleanUp() -> None: pass\n"
                      "def Process(image: numpy.ndarray) -> dict:\n"
                      "    return {'Result': 1}\n");
    ASSERT_TRUE(Load("threaded")) << AllLogText();
    ASSERT_TRUE(python.Init(0, initList));
}

// Needs a process of its own, because what it checks is the end of the program: the child runs the
// test above, and this one watches whether it exits, with what status and with what message.
TEST(PythonExit, AThreadAModuleStartedDoesNotHoldTheEndOfTheProgram)
{
    SandboxRoot sandbox;
    const std::string output = sandbox.Path() + "child.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: stdout already leads to the file when stderr
    // is made a copy of it. The other way round, stderr would still go to the parent's output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // On Linux this path leads to the running executable, so the child is the same test program
    // wherever it was built.
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=ProcessingPythonFixture.DISABLED_ChildEndsWhileAModuleThreadRuns";
    // Without this flag gtest would skip the disabled test and the child would exit with 0 without
    // having started any thread.
    std::string disabled = "--gtest_also_run_disabled_tests";
    // posix_spawn wants writable character pointers and a null at the end, hence the named
    // strings, which have to live until the call is made.
    char* arguments[] = {program.data(), filter.data(), disabled.data(), nullptr};
    // An interpreter left to end with the process keeps its memory: no leak report.
    std::vector<std::string> variables;
    std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
    for (char** variable = environ; *variable; ++variable)
    {
        const std::string entry = *variable;
        // rfind with position 0 looks only at the start of the entry. Options already set are kept
        // and extended: ASAN_OPTIONS=verbosity=1 becomes ASAN_OPTIONS=verbosity=1:detect_leaks=0.
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            sanitizer = entry + ":detect_leaks=0";
        else
            variables.push_back(entry);
    }
    variables.push_back(sanitizer);
    std::vector<char*> environment;
    // The pointers are taken only after the last push_back: a growing vector moves its strings,
    // which can invalidate pointers into them.
    for (std::string& entry : variables)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    int status = 0;
    bool ended = false;
    // A monotonic clock, so a change of the system time can neither shorten nor stretch the limit
    // of 60 seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < limit)
    {
        // With WNOHANG waitpid returns 0 while the child still runs and its process id once it has
        // ended, which also collects its status.
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended)
    {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie stays behind. ended remains false, which
        // makes the assertion below fail with the child's output.
        waitpid(child, &status, 0);
    }
    std::ifstream file(output);
    // Read only after the child is gone, so the text is complete. The extra parentheses keep the
    // line from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(ended) << "the program did not end:\n" << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // A clean exit alone is not enough: the message proves that the thread was still running when
    // the program ended.
    EXPECT_NE(text.find("Python threads of modules still run (Waiter)"), std::string::npos) << text;
}
} // namespace
