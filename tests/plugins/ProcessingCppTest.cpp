// The processing manager with the C++ back end on real plug-in libraries: the procedure
// folder's list, loading with its checks, the verdict of a chain of steps and the result
// rings, the errors and exceptions of plug-ins, describing a procedure, the stored steps
// of the settings, and PinCheck mirroring the I/O box's inputs on the virtual camera.

#include "PlugInFixture.h"

#include "acquisition/Camera.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "plugins/ProcessingCpp.h"
#include "settings/JsonValue.h"
#include "support/ParameterBuilders.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace Sim = PKR::Simulation;
using namespace std::chrono_literals;

namespace
{
// Tests install libraries into the procedure folder, load them with Use() and then run the manager
// on the image. The settings and the manager are the program's single instances, bound when the
// fixture is built, so a test that calls Processing::ResetInstance() must take a new reference and
// not go on with this one.
class ProcessingCppFixture : public PlugInFixture
{
  protected:
    // The folder member is already set when this body runs. The directory has to exist before
    // Install() copies into it, and one that is there already is no error.
    ProcessingCppFixture() { fs::create_directories(folder); }

    // Copies a built plug-in into the procedure folder under the file name "lib<name>.so".
    void Install(const std::string& built, const std::string& name) const
    {
        // Without overwrite_existing the copy would throw when a test installs a second library
        // under a name already in the folder.
        fs::copy_file(built, folder + "/lib" + name + ".so", fs::copy_options::overwrite_existing);
    }
    // The library's built name and its procedure name are independent:
    // InstallVariant("TestVersion409", "Old") gives libOld.so, which the manager knows as "Old".
    void InstallVariant(const std::string& variant, const std::string& name) const
    {
        Install(std::string(QUORIX_TEST_PROCEDURES) + "/lib" + variant + ".so", name);
    }

    // Loads and initialises the step with the procedure, switched on.
    bool Use(int step, const std::string& name)
    {
        // The settings are filled in before the manager is called, because SetProcedure() receives
        // the step and the name but not the kind of back end.
        settings.processing[step].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[step].procedureName.value = name;
        settings.processing[step].active = true;
        // A failed load returns before InitStep(), so a false from Use() can mean a failed load or
        // a failed Init. Tests that care which one it was look at the log as well.
        if (!processing.SetProcedure(step, name, true))
            return false;
        return processing.InitStep(step);
    }

    // The order of these members matters: folder is initialised from settings, so settings must be
    // declared above it.
    Settings& settings = Settings::Instance();
    Processing& processing = Processing::Instance();
    const std::string folder = settings.processing[0].procedurePath.value;
    cv::Mat image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(0));
};

// --- the procedure list and the names that may be loaded -----------------------------------

TEST_F(ProcessingCppFixture, OnlyLibFilesEndingInSoAreProcedures)
{
    // Each name after the first breaks one part of the pattern lib<name>.so: a suffix after .so,
    // no prefix, nothing between prefix and ending, a longer ending. The files hold just an "x",
    // so a name is listed without its file being a loadable library.
    for (const char* file : {"libEdge.so", "libEdge.so.1", "Edge.so", "lib.so", "libBlob.sox"})
        std::ofstream(folder + "/" + file) << "x";
    // A directory with a fitting name must be left out too, so the list has to look at the file
    // type and not at the name alone.
    fs::create_directories(folder + "/libFolder.so");
    EXPECT_EQ(processing.GetProcedureList(0, SettingsBase::Cpp), (std::vector<std::string>{"Edge"}));
    EXPECT_EQ(processing.GetProcedureList(2, SettingsBase::Cpp), (std::vector<std::string>{"Edge"}))
        << "every step lists the folder it loads from";
    EXPECT_TRUE(processing.GetProcedureList(0, SettingsBase::Halcon).empty());
}

// PinCheck is properly installed here, so the refusals come from the names. The load at the end
// shows that the same set-up accepts the plain name.
TEST_F(ProcessingCppFixture, ANameThatIsNoPlainListedNameOpensNothing)
{
    // A library outside the procedure folder that a path name would reach.
    Install(QUORIX_PINCHECK, "PinCheck");
    fs::copy_file(QUORIX_PINCHECK, settings.installFolder + "libx.so");
    // The length 9 (3 + 1 + 5 characters) keeps the NUL inside the string; built from the literal
    // alone it would end as "Pin". Its log line therefore reads "Procedure Pin() not available!".
    const std::vector<std::string> names = {"../x", "..", ".", "a/b", std::string("Pin\0Check", 9), "", "Missing"};
    for (const std::string& name : names)
    {
        // Clearing the log for each name ties the counts below to this one attempt.
        Log::Instance().Clear();
        EXPECT_FALSE(Use(0, name)) << name;
        // The log shows a name up to its first NUL.
        EXPECT_EQ(CountLogExact("Procedure " + std::string(name.c_str()) + "() not available!", LogType::Error), 1)
            << AllLogText();
        EXPECT_EQ(CountLog("Set procedure"), 0);
        EXPECT_FALSE(processing.IsLoaded());
    }
    EXPECT_TRUE(Use(0, "PinCheck"));
    EXPECT_EQ(CountLogExact("Set procedure 'PinCheck'", LogType::Message), 1);
}

// --- loading ---------------------------------------------------------------------------------

TEST_F(ProcessingCppFixture, AWrongVersionIsRefusedWithTheLibraryPath)
{
    InstallVariant("TestVersion409", "Old");
    EXPECT_FALSE(Use(0, "Old"));
    const std::string wrong = "Wrong version of plug-in library '" + folder + "/libOld.so'!";
    EXPECT_EQ(CountLogExact(wrong, LogType::Error), 1) << AllLogText();
    EXPECT_EQ(CountLogExact("Procedure Old() not available!", LogType::Error), 1);
    // The specific reason must stand before the general message. A missing general message would
    // make find() return npos and let this comparison pass, which the count on the line above
    // rules out.
    EXPECT_LT(AllLogText().find(wrong), AllLogText().find("Procedure Old() not available!"));
    EXPECT_TRUE(processing.inputLists[0].empty());
    EXPECT_TRUE(settings.processing[0].active) << "the stored switch stays";
    // Neither counter moves, although the step's stored switch is still on: what decides is
    // whether the step was loaded, and an image that no step ran on gets no verdict.
    processing.Process(image);
    EXPECT_EQ(processing.GetGoodCount() + processing.GetBadCount(), 0) << "a step not loaded is skipped";
}

TEST_F(ProcessingCppFixture, BothInterfaceVersionsLoadAndRun)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    Install(QUORIX_TEST_PLUGIN, "Probe");
    Box();
    ASSERT_TRUE(Use(0, "PinCheck"));
    ASSERT_TRUE(Use(1, "Probe"));
    // Searching backwards from position 0 tests for a beginning: the result is 0 if the comment
    // starts with this text, and whatever follows it may vary.
    EXPECT_EQ(processing.GetComment(0).rfind("Digital I/O Check<br />Version 2.2 (<span "
                                             "style=\"color:lightgreen\">Release</span>) 64-bit<br />",
                                             0),
              0u)
        << processing.GetComment(0);
    ASSERT_EQ(processing.inputLists[0].size(), 2u);
    EXPECT_EQ(processing.inputLists[0][1].name, "DigitalInput1");
    EXPECT_EQ(processing.inputLists[0][1].intMax, 1);
    ASSERT_EQ(processing.outputLists[0].size(), 2u);
    EXPECT_EQ(processing.outputLists[0][0].name, "DigitalOutput0");
    EXPECT_TRUE(processing.initLists[0].empty());
    EXPECT_EQ(processing.GetCppVersion(), "2.1.0.0");
}

// Both libraries define a plug-in class of the same name, so a symbol of the second could be bound
// to the first one's code. The two steps have different outputs to tell them apart: step 0 copies
// input 0 to its output, step 1 counts its runs in "Ran".
TEST_F(ProcessingCppFixture, TwoPlugInsOfTheSameClassNameEachRunTheirOwnCode)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    InstallVariant("TestSteps", "Steps");
    Box();
    ASSERT_TRUE(Sim::SetInput(0, true));
    ASSERT_TRUE(Use(0, "PinCheck"));
    ASSERT_TRUE(Use(1, "Steps"));
    EXPECT_TRUE(processing.Process(image));
    EXPECT_EQ(FindParameter(processing.outputLists[0], "DigitalOutput0")->intValue, 1);
    EXPECT_EQ(FindParameter(processing.outputLists[1], "Ran")->intValue, 1);
    EXPECT_TRUE(OutputOn(0));
}

TEST_F(ProcessingCppFixture, TheBackEndsReportWhatThisSystemOffers)
{
    EXPECT_TRUE(processing.IsCppAvailable());
    EXPECT_FALSE(processing.IsHalconAvailable());
    EXPECT_FALSE(processing.IsHalconRectificationAvailable());
    EXPECT_EQ(processing.GetHalconVersion(), "0.0.0.0");
    // Without HALCON the procedure list holds one empty name, while the module list is really
    // empty. Code that reads the procedures can't take an empty list as the sign that HALCON is
    // absent.
    EXPECT_EQ(processing.GetHalconProcedures(), (std::vector<std::string>{""}));
    EXPECT_TRUE(processing.GetHalconModules().empty());

    // A HALCON step loads nothing and keeps its kind.
    settings.processing[1].mode.SetUnchecked(SettingsBase::Halcon);
    settings.processing[1].active = true;
    EXPECT_FALSE(processing.SetProcedure(1, "Rect", true));
    EXPECT_FALSE(processing.InitStep(1));
    EXPECT_EQ(settings.processing[1].mode.Value(), SettingsBase::Halcon);
}

TEST_F(ProcessingCppFixture, PinCheckKeepsAnOutputWhoseRangeRefusesTheInput)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    Box();
    ASSERT_TRUE(Use(0, "PinCheck"));
    ASSERT_TRUE(Sim::SetInput(0, true));
    ASSERT_TRUE(Sim::SetInput(1, true));
    // This reference points into the step's output list, so it holds as long as the list is not
    // refilled. Process() has to change the values in place for the check below to see them.
    ProcessParameter& first = *FindParameter(processing.outputLists[0], "DigitalOutput0");
    first.intMax = 0;
    // Without an input of that name the output follows 0.
    processing.inputLists[0].pop_back();
    // The output starts at 1 so that the 0 afterwards proves that Process() wrote it. The box's
    // input 1 is on, so mirroring it regardless of the removed parameter would have left a 1.
    FindParameter(processing.outputLists[0], "DigitalOutput1")->intValue = 1;
    EXPECT_TRUE(processing.Process(image));
    EXPECT_EQ(first.intValue, 0) << "1 lies outside 0..0";
    EXPECT_EQ(FindParameter(processing.outputLists[0], "DigitalOutput1")->intValue, 0);
    EXPECT_FALSE(OutputOn(0));
    EXPECT_FALSE(OutputOn(1));
}

// --- the verdict, the counters and the rings ---------------------------------------------------

TEST_F(ProcessingCppFixture, OneBadStepMakesTheImageBadOnce)
{
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    ASSERT_TRUE(Use(1, "Steps"));
    // "Good" is the verdict the test plug-in returns. Step 0 stays good and step 1 turns bad, yet
    // the counters show one bad image and no good one: they count images, not steps.
    FindParameter(processing.inputLists[1], "Good")->intValue = 0;
    EXPECT_FALSE(processing.Process(image));
    EXPECT_EQ(processing.GetBadCount(), 1);
    EXPECT_EQ(processing.GetGoodCount(), 0);
    const Processing::ResultHistory results = processing.GetResultHistory();
    // Position is the slot the next record goes to, so after one image it is 1 and the record lies
    // at index 0. The good history uses the same index for the same image.
    ASSERT_EQ(results.position, 1u);
    EXPECT_EQ(results.items[0].outputs.size(), 2u) << "the outputs of both steps";
    EXPECT_EQ(processing.GetGoodHistory().items[0], 0);

    FindParameter(processing.inputLists[1], "Good")->intValue = 1;
    EXPECT_TRUE(processing.Process(image));
    EXPECT_EQ(processing.GetGoodCount(), 1);
    EXPECT_EQ(processing.GetGoodHistory().items[1], 1);
}

// The ring holds 100 records. Image 101 lands at index (101 - 1) % 100 = 0 and overwrites image 1;
// the next slot, index 1, then holds image 2, the oldest. "Ran" in that record is 2, because the
// plug-in has run once per image.
TEST_F(ProcessingCppFixture, AfterOneHundredAndOneImagesTheOldestRecordIsAtPositionOne)
{
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    for (uint32_t number = 1; number <= 101; ++number)
    {
        // The number must be set before Process(), since the record made there takes it over as
        // imageNumber.
        processing.SetCurrentImage(number, 0, 0);
        processing.Process(image);
    }
    const Processing::ResultHistory results = processing.GetResultHistory();
    EXPECT_TRUE(results.wrapped);
    EXPECT_EQ(results.position, 1u);
    EXPECT_EQ(results.items[0].imageNumber, 101);
    EXPECT_EQ(results.items[1].imageNumber, 2) << "the oldest one kept";
    EXPECT_EQ(results.items[1].outputs.at(0).intValue, 2);

    // A reset has to clear the wrapped flag together with the position. Otherwise a reader would
    // still take all slots of the ring for valid records.
    processing.ResetStatistics();
    EXPECT_EQ(processing.GetGoodCount(), 0);
    EXPECT_EQ(processing.GetResultHistory().position, 0u);
    EXPECT_FALSE(processing.GetResultHistory().wrapped);
}

TEST_F(ProcessingCppFixture, OnlyTheDirectlyPrecedingActiveStepPassesItsOutputsOn)
{
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    ASSERT_TRUE(Use(1, "Steps"));
    // Step 1 reads step 0's "Ran" if it declares an input of that name.
    ProcessParameter ran = *FindParameter(processing.outputLists[0], "Ran");
    // The added input starts at 0, so a 1 after the first image can only have come from step 0's
    // output.
    ran.intValue = 0;
    processing.inputLists[1].push_back(ran);
    processing.Process(image);
    EXPECT_EQ(FindParameter(processing.inputLists[1], "Ran")->intValue, 1);
    EXPECT_FALSE(processing.SetStepActive(1, false));
    EXPECT_FALSE(settings.processing[1].active);
    ASSERT_TRUE(Use(2, "Steps"));
    // By the second image step 0's "Ran" has reached 2. Step 2 keeps its 0, since outputs are not
    // handed across the inactive step 1, whose duration in that image's record is 0.
    processing.inputLists[2].push_back(ran);
    processing.Process(image);
    EXPECT_EQ(FindParameter(processing.inputLists[2], "Ran")->intValue, 0) << "step 1 is off between them";
    EXPECT_EQ(processing.GetResultHistory().items[1].stepDurations[1], 0u);
}

// --- errors and exceptions -----------------------------------------------------------------------

TEST_F(ProcessingCppFixture, TwoReportedErrorsInOneCallCountOnceWithTheLastText)
{
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    ASSERT_TRUE(Use(1, "Steps"));
    // The plug-in reports as many errors in one Process() call as this input says. The manager
    // counts the call and not the reports, and keeps and logs the last text.
    FindParameter(processing.inputLists[1], "Errors")->intValue = 2;
    processing.Process(image);
    EXPECT_EQ(processing.GetErrorCount(1), 1);
    EXPECT_EQ(processing.GetLastError(1), "error 2");
    EXPECT_EQ(processing.GetErrorCount(0), 1) << "steps of one kind share the count";
    EXPECT_EQ(CountLogExact("error 2", LogType::Error), 1);

    // The count belongs to the back end and not to a step, so initialising step 0 also clears what
    // step 1 reported.
    ASSERT_TRUE(processing.InitStep(0));
    EXPECT_EQ(processing.GetErrorCount(1), 0) << "an Init clears the back end's errors";
    EXPECT_EQ(processing.GetLastError(1), "");
}

// One library that throws from Process(), and the text that must follow "Process(): " in the log
// line.
struct ThrowCase
{
    const char* variant;
    const char* text;
};

class ThrowingPlugInFixture : public ProcessingCppFixture, public ::testing::WithParamInterface<ThrowCase>
{
};

// After two images there are two log entries, two bad images and a "Ran" of 2 in step 1. An
// exception thus spoils the image's verdict but neither ends the chain nor takes the throwing step
// out of later images.
TEST_P(ThrowingPlugInFixture, AnExceptionOfProcessIsLoggedAndTheImageIsBad)
{
    InstallVariant(GetParam().variant, "Thrower");
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Thrower"));
    ASSERT_TRUE(Use(1, "Steps"));
    EXPECT_FALSE(processing.Process(image));
    EXPECT_FALSE(processing.Process(image));
    EXPECT_EQ(CountLogExact(std::string("Exception in process function Process(): ") + GetParam().text, LogType::Error),
              2)
        << AllLogText();
    EXPECT_EQ(processing.GetBadCount(), 2);
    EXPECT_EQ(FindParameter(processing.outputLists[1], "Ran")->intValue, 2) << "the next step still runs";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThrowingPlugInFixture,
                         ::testing::Values(ThrowCase{"TestThrowStd", "broken image"},
                                           ThrowCase{"TestThrowOther", "unknown exception"}));

// Running needs no DestroyProcessing, but a description is refused without it. The refusal must
// not touch the copy of the library that step 0 has loaded.
TEST_F(ProcessingCppFixture, WithoutDestroyAPlugInRunsButCannotBeDescribed)
{
    InstallVariant("TestNoDestroy", "Kept");
    Box();
    ASSERT_TRUE(Use(0, "Kept"));
    EXPECT_TRUE(processing.Process(image));
    Log::Instance().Clear();
    const std::string info = processing.GetProcedureInfoJson(0, "Kept", SettingsBase::Cpp);
    // The search text includes the blanks around the colon, so it depends on how the JSON is laid
    // out.
    EXPECT_NE(info.find("\"valid\" : false"), std::string::npos) << info;
    EXPECT_EQ(CountLogExact("Procedure Kept() not available!", LogType::Error), 1);
    EXPECT_TRUE(processing.Process(image)) << "the loaded step goes on";
}

TEST_F(ProcessingCppFixture, ANewProcedureOnAnInactiveStepUnloadsTheOldOne)
{
    InstallVariant("TestSteps", "Steps");
    Install(QUORIX_PINCHECK, "PinCheck");
    ASSERT_TRUE(Use(0, "Steps"));
    // Writing the setting directly, without SetStepActive(), leaves the old library loaded, which
    // is the state this test needs.
    settings.processing[0].active = false;
    settings.processing[0].procedureName.value = "PinCheck";
    // For an inactive step the call succeeds without loading the new procedure: it unloads the old
    // one, and the load follows when the step is switched on. Both the manager and the back end
    // are asked, as each keeps its own state of the step.
    EXPECT_TRUE(processing.SetProcedure(0, "PinCheck", false));
    EXPECT_FALSE(processing.IsStepInitialised(0));
    EXPECT_FALSE(ProcessingCpp::Instance().IsStepInitialised(0)) << "the old library is gone";
    ASSERT_TRUE(processing.SetStepActive(0, true));
    const std::vector<ProcessParameter> inputs = processing.GetList(0, Processing::SelectorInput);
    ASSERT_EQ(inputs.size(), 2u) << "switched on, the step runs the new procedure";
    EXPECT_EQ(inputs[0].name, "DigitalInput0");
    EXPECT_TRUE(processing.Process(image));
}

TEST_F(ProcessingCppFixture, WithoutAnIoBoxTheMissingInputsAndOutputsAreReportedOnce)
{
    std::string error;
    ASSERT_TRUE(PKR::Simulation::LoadConfig(R"({"outputs": 0, "inputs": 0})", &error)) << error;
    Box();
    Install(QUORIX_PINCHECK, "PinCheck");
    ASSERT_TRUE(Use(0, "PinCheck"));
    Log::Instance().Clear();
    // Four images repeat the failing reads and writes, yet each of the two functions warns once. A
    // missing box does not make the image bad.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(processing.Process(image));
    EXPECT_EQ(CountLog("GetDigitalIn(): PKR IO not installed", LogType::Warning), 1) << AllLogText();
    EXPECT_EQ(CountLog("SetDigitalOut(): PKR IO not installed", LogType::Warning), 1) << AllLogText();
}

// Three threads work on the same lists: one runs the steps, one reloads step 1, and this one reads
// copies. The checks are counted and compared after the joins, because an assertion that left the
// test earlier would destroy running threads and end the program.
TEST_F(ProcessingCppFixture, ListsReadOnOtherThreadsWhileStepsRunAndReloadAreWholeCopies)
{
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    ASSERT_TRUE(Use(1, "Steps"));
    Communication& communication = Communication::Instance();
    constexpr int Rounds = 300;
    std::atomic<bool> done{false};
    // The camera's side: every image runs the steps and writes their outputs.
    std::thread camera(
        [&]
        {
            while (!done)
                processing.Process(image);
        });
    // A page reloading step 1 now and then, which empties and refills its lists.
    std::thread page(
        [&]
        {
            // 300 / 10 = 30 reloads, each of them two calls, so a reader can also arrive between
            // SetProcedure() and InitStep().
            for (int i = 0; i < Rounds / 10; ++i)
            {
                processing.SetProcedure(1, "Steps", true);
                processing.InitStep(1);
            }
        });
    // The data API's readers.
    int whole = 0;
    for (int i = 0; i < Rounds; ++i)
    {
        for (int step = 0; step < 2; ++step)
        {
            const std::vector<ProcessParameter> outputs = processing.GetList(step, Processing::SelectorOutput);
            // An empty list counts as whole, because a reload may have emptied it just then. A
            // half-filled one adds nothing: with one input of two, for instance, the sum stays
            // below the expected 300 rounds * 2 steps * 2 checks = 1200.
            whole += outputs.empty() || (outputs.size() == 1 && outputs[0].name == "Ran") ? 1 : 0;
            const JsonValue inputs = processing.GetParametersJson(step, Processing::SelectorInput);
            whole += inputs.size() == 0 || inputs.size() == 2 ? 1 : 0;
            processing.GetOutputsJson(step);
        }
        // Writing the values back adds a writer from this thread to the race with the running
        // steps.
        std::vector<ProcessParameter> inits = processing.GetList(0, Processing::SelectorInit);
        processing.SetListValues(0, Processing::SelectorInit, inits);
        communication.GetParametersJson(Communication::SelectPre);
    }
    page.join();
    // The page thread ends by itself, but the camera thread loops until done is set, so the flag
    // must come before its join.
    done = true;
    camera.join();
    EXPECT_EQ(whole, Rounds * 4) << "every copy holds a whole list";
}

TEST_F(ProcessingCppFixture, AStaticObjectWithoutDestroyIsLeftAloneAtCleanUp)
{
    InstallVariant("TestNoDestroy", "Kept");
    ASSERT_TRUE(Use(0, "Kept"));
    EXPECT_TRUE(processing.Process(image));
    // With no function to give the object back to, the manager warns and leaves it allocated, but
    // still marks the step as not initialised so that it can be loaded anew.
    processing.CleanUpStep(0);
    EXPECT_EQ(CountLog("has no DestroyProcessing(): its object is not freed", LogType::Warning), 1) << AllLogText();
    EXPECT_FALSE(processing.IsStepInitialised(0));
    ASSERT_TRUE(Use(0, "Kept")) << "the library loads again after its object was left alone";
    EXPECT_TRUE(processing.Process(image));
}

// --- describing ------------------------------------------------------------------------------------

TEST_F(ProcessingCppFixture, AnUnknownNameDescribesAsInvalid)
{
    // The whole object is compared, so a missing or additional key fails too. The lists are made
    // as explicit arrays, since a default Json::Value is null and does not equal an empty array.
    Json::Value expected(Json::objectValue);
    expected["init"] = Json::Value(Json::arrayValue);
    expected["input"] = Json::Value(Json::arrayValue);
    expected["output"] = Json::Value(Json::arrayValue);
    expected["comment"] = "";
    expected["valid"] = false;
    expected["hasWebInterface"] = false;
    expected["hasWebIcon"] = false;
    for (const char* name : {"Nothing", "", "../x"})
    {
        Json::Value info;
        ASSERT_TRUE(Json::Reader().parse(processing.GetProcedureInfoJson(0, name, SettingsBase::Cpp), info));
        EXPECT_EQ(info, expected) << name;
    }
}

TEST_F(ProcessingCppFixture, DescribingAnotherProcedureLeavesTheRunningStepAlone)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    InstallVariant("TestSteps", "Steps");
    // An image file named after the procedure, next to the library, is what sets hasWebIcon. Its
    // content is not looked at: these three letters are no valid PNG.
    std::ofstream(folder + "/Steps.png") << "png";
    ASSERT_TRUE(Use(0, "PinCheck"));
    Json::Value info;
    ASSERT_TRUE(Json::Reader().parse(processing.GetProcedureInfoJson(0, "Steps", SettingsBase::Cpp), info));
    EXPECT_TRUE(info["valid"].asBool());
    EXPECT_TRUE(info["hasWebIcon"].asBool());
    EXPECT_FALSE(info["hasWebInterface"].asBool());
    ASSERT_EQ(info["input"].size(), 2u);
    EXPECT_EQ(info["input"][0]["name"].asString(), "Good");
    EXPECT_EQ(info["output"][0]["name"].asString(), "Ran");

    ASSERT_EQ(processing.outputLists[0].size(), 2u);
    EXPECT_EQ(processing.outputLists[0][0].name, "DigitalOutput0");
    Box();
    EXPECT_TRUE(processing.Process(image)) << "PinCheck still runs";
}

TEST_F(ProcessingCppFixture, TheChoiceTablesFollowTheDescribedProcedureUntilRefreshed)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    InstallVariant("TestSteps", "Steps");
    ASSERT_TRUE(Use(0, "Steps"));
    const ParameterChoices expected = {{"Good", {"0", "1"}}};
    EXPECT_EQ(processing.inputChoices[0], expected);
    EXPECT_TRUE(processing.initChoices[0].empty());

    // The call is made for its side effect: describing replaces the step's choice tables, though
    // not its parameter lists. RefreshStrings() then fills the tables again from the procedure
    // that is loaded.
    processing.GetProcedureInfoJson(0, "PinCheck", SettingsBase::Cpp);
    EXPECT_TRUE(processing.inputChoices[0].empty()) << "PinCheck offers no texts";
    processing.RefreshStrings();
    EXPECT_EQ(processing.inputChoices[0], expected);
}

// --- switching steps -------------------------------------------------------------------------------

TEST_F(ProcessingCppFixture, SwitchingOnInitialisesOnlyWhatIsNotInitialised)
{
    InstallVariant("TestSteps", "Steps");
    settings.processing[0].procedureName.value = "";
    EXPECT_FALSE(processing.SetStepActive(0, true)) << "no procedure name";
    // The records are counted after the refused switch, so the one additional record belongs to
    // the successful switch below.
    const size_t records = settings.changeHistory.GetRecords().size();

    settings.processing[0].procedureName.value = "Steps";
    EXPECT_TRUE(processing.SetStepActive(0, true));
    EXPECT_TRUE(settings.processing[0].active);
    const auto history = settings.changeHistory.GetRecords();
    ASSERT_EQ(history.size(), records + 1);
    EXPECT_EQ(history.back().name, "step0.active");
    // The return value is the state the step ends up in and not success: switching off gives
    // false, just as a failed switching on does.
    EXPECT_FALSE(processing.SetStepActive(0, false));
    EXPECT_FALSE(settings.processing[0].active);
    EXPECT_TRUE(processing.SetStepActive(0, true));
    EXPECT_EQ(CountLog("Set procedure 'Steps'"), 1) << "switching back on needs no new load";

    processing.CleanUpStep(0);
    processing.Process(image);
    EXPECT_EQ(processing.GetGoodCount() + processing.GetBadCount(), 0) << "a cleaned-up step is not run";
    EXPECT_FALSE(processing.IsLoaded());
}

// --- the stored steps -------------------------------------------------------------------------------

TEST_F(ProcessingCppFixture, AStepOfAKindNotAvailableKeepsItsStoredSettings)
{
    settings.processing[2].mode.SetUnchecked(SettingsBase::Python);
    settings.processing[2].procedureName.value = "module";
    settings.processing[2].active = true;
    // The new instance meets settings that already name a Python step, as at a program start. The
    // fixture's reference belongs to the old instance, hence the separate one here.
    Processing::ResetInstance();
    Processing& fresh = Processing::Instance();
    // A system without the Python back end.
    fresh.SetBackEnd(SettingsBase::Python, nullptr);
    EXPECT_EQ(settings.processing[2].mode.Value(), SettingsBase::Python);
    EXPECT_FALSE(fresh.IsPythonAvailable());
    EXPECT_FALSE(fresh.SetProcedure(2, "module", false));
    EXPECT_EQ(CountLogExact("Procedure module() not available!", LogType::Error), 1);
    EXPECT_EQ(settings.processing[2].mode.Value(), SettingsBase::Python);
    EXPECT_TRUE(settings.processing[2].active);
    EXPECT_EQ(settings.processing[2].procedureName.value, "module");
}

// --- PinCheck on the virtual camera ----------------------------------------------------------------

TEST_F(ProcessingCppFixture, PinCheckMirrorsTheInputsOntoTheOutputsOfTheNextImage)
{
    Install(QUORIX_PINCHECK, "PinCheck");
    const std::string images = sandbox.Path() + "images";
    fs::create_directories(images + "/small");
    for (int i = 0; i < 3; ++i)
        cv::imwrite(images + "/small/image00" + std::to_string(i) + ".png",
                    cv::Mat(48, 64, CV_8UC1, cv::Scalar(20 * i)));
    settings.directoryImage.value = images;
    settings.camera.isVirtual.value = true;
    settings.camera.virtualSensorPath.value = "small";
    // With the software trigger an image is taken on request, so the test decides which input
    // levels each image sees.
    settings.camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE);
    settings.useProcessing.value = true;
    Box();
    ASSERT_TRUE(Use(0, "PinCheck"));

    Camera& camera = Camera::Instance();
    camera.Start();
    camera.WaitUntilReady();
    ASSERT_TRUE(camera.IsGrabbing());
    // Images are processed on another thread, so the test polls for the number. The 5 s limit
    // turns a hang into a failed assertion, and a higher number than the one asked for counts as
    // reached.
    const auto processed = [&](uint32_t number)
    {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (camera.GetLastProcessedImage() < number)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };

    Sim::SetInputs(0);
    ASSERT_TRUE(Sim::SetInput(0, true));
    ASSERT_TRUE(Sim::SetInput(1, false));
    camera.RequestTrigger();
    ASSERT_TRUE(processed(1));
    EXPECT_TRUE(OutputOn(0));
    EXPECT_FALSE(OutputOn(1));

    // Both inputs are swapped before the second trigger, so outputs left over from the first image
    // would fail both checks.
    ASSERT_TRUE(Sim::SetInput(0, false));
    ASSERT_TRUE(Sim::SetInput(1, true));
    camera.RequestTrigger();
    ASSERT_TRUE(processed(2));
    EXPECT_FALSE(OutputOn(0));
    EXPECT_TRUE(OutputOn(1));
    camera.Stop();
    EXPECT_EQ(processing.GetGoodCount(), 2);
    EXPECT_EQ(processing.GetBadCount(), 0);
}
} // namespace

namespace
{
// A back end whose Process waits until released, noting what ran meanwhile.
class HoldingBackEnd : public ProcessingBase
{
  public:
    HoldingBackEnd() { available = true; }
    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>& outputs, std::string&) override
    {
        // One default output gives the manager a list that is not empty for this step.
        outputs.assign(1, ProcessParameter{});
        events.push_back(processing ? "load during process" : "load");
        return true;
    }
    void CleanUp(int) override { events.push_back(processing ? "unload during process" : "unload"); }
    // The flag is raised before entered is signalled, so whoever waits for that signal finds it
    // set. A promise can be fulfilled once, so each object of this class can process a single
    // image; a second call would throw.
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        processing = true;
        entered.set_value();
        released.get_future().wait();
        processing = false;
        return true;
    }

    // Atomic because the page thread may read it while the camera thread writes it. The events
    // need no lock as long as the manager keeps loads and unloads apart from one another.
    std::atomic<bool> processing{false};
    std::promise<void> entered;
    std::promise<void> released;
    std::vector<std::string> events;
};

class HeldStepFixture : public PlugInFixture
{
  protected:
    // The manager holds a bare pointer to backEnd. The destructor's body runs before the members
    // are destroyed, so the pointer is withdrawn while the object still exists.
    ~HeldStepFixture() override { Processing::Instance().SetBackEnd(SettingsBase::Cpp, nullptr); }
    HoldingBackEnd backEnd;
};

TEST_F(HeldStepFixture, AReloadWaitsForTheImageBeingProcessed)
{
    Processing& processing = Processing::Instance();
    processing.SetBackEnd(SettingsBase::Cpp, &backEnd);
    Settings::Instance().processing[0].active = true;
    ASSERT_TRUE(processing.SetProcedure(0, "Held", true));
    cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
    std::thread camera([&] { processing.Process(image); });
    // The page thread starts once Process() is known to be inside the back end, so its clean-up
    // certainly arrives in the middle of an image.
    backEnd.entered.get_future().wait();
    std::thread page(
        [&]
        {
            processing.CleanUpStep(0);
            processing.SetProcedure(0, "Held", true);
        });
    // This gives the page thread time to reach the manager. If it were let through, the event
    // would read "unload during process". A thread that starts late can hide such an overlap but
    // can't make a correct run fail.
    std::this_thread::sleep_for(50ms);
    // The release must come before the joins: the camera thread waits for it, and the page thread
    // waits for the camera's image to end.
    backEnd.released.set_value();
    camera.join();
    page.join();
    EXPECT_EQ(backEnd.events, (std::vector<std::string>{"load", "unload", "load"}));
}
} // namespace
