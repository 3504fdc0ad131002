// The communication manager with the C++ back end on real plug-in libraries: the
// communication folder's list, loading with its checks and the order of a reload, Pre into
// the first and Post from the last enabled processing step, the reserved outputs, the
// errors and exceptions of plug-ins, the trigger poll, describing a plug-in, the JSON
// forms, the locks between the camera's threads and the pages, and software-trigger grabs
// on the virtual camera.

#include "PlugInFixture.h"

#include "acquisition/Camera.h"
#include "plugins/Communication.h"
#include "plugins/CommunicationBase.h"
#include "plugins/CommunicationCpp.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "settings/JsonValue.h"
#include "support/ParameterBuilders.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
// A processing back end whose every procedure loads and runs, leaving the lists alone.
class PassingBackEnd : public ProcessingBase
{
  public:
    PassingBackEnd() { available = true; }
    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        return true;
    }
    void CleanUp(int) override {}
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        return true;
    }
};

class CommunicationFixture : public PlugInFixture
{
  protected:
    CommunicationFixture()
    {
        fs::create_directories(folder);
        settings.io.mode.SetUnchecked(SettingsBase::Cpp);
        for (int step = 0; step < PlugInBase::StepCount; ++step)
            settings.processing[step].active = false;
    }
    ~CommunicationFixture() override { processing.SetBackEnd(SettingsBase::Cpp, nullptr); }

    // Every step gets the input "In" (0) and the output "Out" (100 + its number).
    void FillStepLists()
    {
        for (int step = 0; step < PlugInBase::StepCount; ++step)
        {
            processing.inputLists[step] = {IntParameter("In", 0)};
            processing.outputLists[step] = {IntParameter("Out", 100 + step, 0, 1000)};
        }
    }

    // Switches the steps on with a procedure that loads and runs.
    void RunSteps(std::initializer_list<int> steps)
    {
        processing.SetBackEnd(SettingsBase::Cpp, &passing);
        for (int step : steps)
        {
            settings.processing[step].mode.SetUnchecked(SettingsBase::Cpp);
            settings.processing[step].active = true;
            ASSERT_TRUE(processing.SetProcedure(step, "Passing", true));
        }
    }

    // Copies a built variant into the communication folder as "lib<name>.so".
    void Install(const std::string& variant, const std::string& name) const
    {
        fs::copy_file(std::string(QUORIX_TEST_PROCEDURES) + "/lib" + variant + ".so", folder + "/lib" + name + ".so",
                      fs::copy_options::overwrite_existing);
    }

    // Loads the plug-in and runs its Init with the given number of triggers.
    bool Use(const std::string& name, int triggers = 0)
    {
        if (!communication.SetProcedure(name))
            return false;
        if (ProcessParameter* count = FindParameter(communication.initList, "Triggers"))
            count->intValue = triggers;
        return communication.Init();
    }

    static size_t IndexOf(const std::vector<std::string>& texts, const std::string& text)
    {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    }

    Settings& settings = Settings::Instance();
    Communication& communication = Communication::Instance();
    Processing& processing = Processing::Instance();
    const std::string folder = settings.io.procedurePath.value;
    cv::Mat image = cv::Mat(8, 8, CV_8UC1, cv::Scalar(0));
    PassingBackEnd passing;
};

// --- the folder's list and loading ----------------------------------------------------------

TEST_F(CommunicationFixture, OnlyLibFilesEndingInSoAreListedInNameOrder)
{
    for (const char* file : {"libB.so", "libA.so", "libC.so.1", "readme.txt"})
        std::ofstream(folder + "/" + file) << "x";
    EXPECT_EQ(communication.GetProcedureList(0, SettingsBase::Cpp), (std::vector<std::string>{"A", "B"}));
}

TEST_F(CommunicationFixture, ANameThatIsNoPlainListedNameOpensNothing)
{
    Install("TestComSteps", "Gate");
    fs::copy_file(std::string(QUORIX_TEST_PROCEDURES) + "/libTestComSteps.so", settings.installFolder + "libx.so");
    for (const std::string name : {"../x", "..", "a/b", "", "Missing"})
    {
        Log::Instance().Clear();
        EXPECT_FALSE(communication.SetProcedure(name)) << name;
        EXPECT_EQ(CountLogExact("Procedure " + name + "() not available!", LogType::Error), 1) << AllLogText();
        EXPECT_EQ(CountLog("TestComSteps loaded"), 0) << "nothing is opened for " << name;
        EXPECT_FALSE(communication.IsLoaded());
        EXPECT_EQ(communication.GetProcedureName(), name);
    }
    EXPECT_TRUE(communication.SetProcedure("Gate"));
    EXPECT_EQ(CountLogExact("Set procedure 'Gate'", LogType::Message), 1);
    EXPECT_EQ(communication.GetComment(), "TestComSteps");
    ASSERT_EQ(communication.preList.size(), 3u);
    EXPECT_EQ(communication.preList[0].name, "Value");
    EXPECT_EQ(communication.GetChoices(Communication::SelectPost).at("Mode"),
              (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(CommunicationFixture, AnOlderInterfaceVersionIsRefusedWithTheLibraryPathThenTheName)
{
    Install("TestCom408", "Old");
    EXPECT_FALSE(communication.SetProcedure("Old"));
    const std::vector<std::string> errors = LogTexts(LogType::Error);
    const size_t version = IndexOf(errors, "Wrong version of plug-in library '" + folder + "/libOld.so'!");
    const size_t unavailable = IndexOf(errors, "Procedure Old() not available!");
    ASSERT_LT(version, errors.size()) << AllLogText();
    ASSERT_LT(unavailable, errors.size()) << AllLogText();
    EXPECT_LT(version, unavailable);
    EXPECT_FALSE(communication.IsLoaded());
    EXPECT_TRUE(communication.preList.empty());
    EXPECT_TRUE(communication.GetComment().empty());
    EXPECT_FALSE(communication.PreForProcessing(image));
}

TEST_F(CommunicationFixture, AModeWithoutPlugInsLoadsNothingAndRunsNothing)
{
    Install("TestComSteps", "Gate");
    settings.io.mode.SetUnchecked(SettingsBase::Halcon);
    EXPECT_FALSE(communication.SetProcedure("Gate"));
    EXPECT_EQ(CountLog("not available"), 0);
    std::vector<ProcessParameter> outputs;
    EXPECT_FALSE(communication.Pre(image, outputs));
    EXPECT_EQ(communication.GetErrorCount(), 0);
    EXPECT_EQ(CountLog("TestComSteps loaded"), 0);
}

TEST_F(CommunicationFixture, AReloadCleansUpDestroysAndClosesTheOldLibraryBeforeOpeningTheNext)
{
    Install("TestComSteps", "First");
    Install("TestComNoTrigger", "Second");
    ASSERT_TRUE(Use("First"));
    ASSERT_TRUE(Use("Second"));
    const std::vector<std::string> texts = LogTexts(LogType::Message);
    const size_t cleanUp = IndexOf(texts, "TestComSteps CleanUp");
    const size_t destroyed = IndexOf(texts, "TestComSteps destroyed");
    const size_t unloaded = IndexOf(texts, "TestComSteps unloaded");
    const size_t opened = IndexOf(texts, "TestComNoTrigger loaded");
    ASSERT_LT(opened, texts.size()) << AllLogText();
    EXPECT_LT(cleanUp, destroyed);
    EXPECT_LT(destroyed, unloaded);
    EXPECT_LT(unloaded, opened);
}

TEST_F(CommunicationFixture, ValuesAppliedAfterAReloadAreRecordedUnderTheListPrefix)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(communication.SetProcedure("Gate"));
    // A reload keeps the values before it aside; the caller applies the stored values.
    ASSERT_TRUE(communication.SetProcedure("Gate"));
    EXPECT_EQ(communication.previousPreList.size(), 3u);
    FindParameter(communication.preList, "Value")->intValue = 9;
    FindParameter(communication.postList, "Throw")->intValue = 1;
    const size_t before = settings.changeHistory.GetRecords().size();
    communication.RecordParameterChanges();
    const std::vector<ChangeRecord> records = settings.changeHistory.GetRecords();
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before].name, "pres.Value");
    EXPECT_EQ(records[before].oldValue, "7");
    EXPECT_EQ(records[before].newValue, "9");
    EXPECT_EQ(records[before].group, SettingGroup::Io);
    EXPECT_EQ(records[before + 1].name, "posts.Throw");
}

// --- Pre and Post around the processing steps ------------------------------------------------

TEST_F(CommunicationFixture, PreFillsTheFirstEnabledStepAndPostReadsTheLastEnabledStep)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate"));
    RunSteps({0, 2});
    FillStepLists();
    FindParameter(communication.preList, "Value")->intValue = 31;

    EXPECT_TRUE(communication.PreForProcessing(image));
    EXPECT_EQ(processing.inputLists[0][0].intValue, 31);
    EXPECT_EQ(processing.inputLists[1][0].intValue, 0);
    EXPECT_EQ(processing.inputLists[2][0].intValue, 0);
    EXPECT_TRUE(communication.PostForProcessing(image, true));
    EXPECT_EQ(FindParameter(communication.postList, "Seen")->intValue, 102);

    // No step enabled: the plug-in gets a list of its own, which is thrown away.
    settings.processing[0].active = false;
    settings.processing[2].active = false;
    FindParameter(communication.preList, "Value")->intValue = 5;
    EXPECT_TRUE(communication.PreForProcessing(image));
    EXPECT_EQ(processing.inputLists[0][0].intValue, 31);
    EXPECT_TRUE(communication.PostForProcessing(image, true));
    EXPECT_EQ(FindParameter(communication.postList, "Seen")->intValue, -1);
}

TEST_F(CommunicationFixture, PreAndPostSkipAStepSwitchedOnWhoseProcedureDidNotLoad)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate"));
    RunSteps({1});
    // Switched on in its settings, but its procedure never loaded.
    settings.processing[0].active = true;
    settings.processing[2].active = true;
    FillStepLists();
    FindParameter(communication.preList, "Value")->intValue = 17;
    EXPECT_TRUE(communication.PreForProcessing(image));
    EXPECT_EQ(processing.inputLists[1][0].intValue, 17);
    EXPECT_EQ(processing.inputLists[0][0].intValue, 0);
    EXPECT_TRUE(communication.PostForProcessing(image, true));
    EXPECT_EQ(FindParameter(communication.postList, "Seen")->intValue, 101);
    EXPECT_FALSE(PlugInBase::GetProcessingStatusJson(0)["enabled"].asBool());
    EXPECT_TRUE(PlugInBase::GetProcessingStatusJson(1)["enabled"].asBool());
    EXPECT_FALSE(PlugInBase::GetProcessingStatusJson(2)["enabled"].asBool());
}

TEST_F(CommunicationFixture, WithoutALoadedPlugInTheCameraAndPageRunsCallNothing)
{
    std::vector<ProcessParameter> outputs;
    EXPECT_FALSE(communication.PreForProcessing(image));
    EXPECT_FALSE(communication.PostForProcessing(image, true));
    EXPECT_FALSE(communication.RunPre(image, outputs));
    EXPECT_FALSE(communication.RunPost(image, outputs, true));
    EXPECT_FALSE(communication.Init());
}

TEST_F(CommunicationFixture, APreValueDigitalOutput0SetTo1SwitchesOutput0On)
{
    Box();
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate"));
    ASSERT_FALSE(OutputOn(0));
    std::vector<ProcessParameter> outputs;
    EXPECT_TRUE(communication.RunPre(image, outputs));
    EXPECT_TRUE(OutputOn(0));
}

struct PostThrow
{
    int mode;
    const char* logged;
};

class PostThrowFixture : public CommunicationFixture, public ::testing::WithParamInterface<PostThrow>
{
};

TEST_P(PostThrowFixture, AnExceptionInPostIsLoggedAndFailsOnlyThatCall)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate"));
    FindParameter(communication.postList, "Throw")->intValue = GetParam().mode;
    std::vector<ProcessParameter> outputs;
    EXPECT_FALSE(communication.RunPost(image, outputs, true));
    EXPECT_EQ(CountLogExact(GetParam().logged, LogType::Error), 1) << AllLogText();
    FindParameter(communication.postList, "Throw")->intValue = 0;
    EXPECT_TRUE(communication.RunPost(image, outputs, true));
    EXPECT_EQ(CountLog("Exception in communication function"), 1);
}

INSTANTIATE_TEST_SUITE_P(Throws, PostThrowFixture,
                         ::testing::Values(PostThrow{1, "Exception in communication function Post(): boom"},
                                           PostThrow{2,
                                                     "Exception in communication function Post(): unknown exception"}));

TEST_F(CommunicationFixture, ErrorsReportedInOneCallCountOnceWithTheLastText)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate"));
    FindParameter(communication.preList, "Errors")->intValue = 2;
    std::vector<ProcessParameter> outputs;
    EXPECT_TRUE(communication.RunPre(image, outputs));
    EXPECT_TRUE(communication.RunPre(image, outputs));
    EXPECT_EQ(communication.GetErrorCount(), 2);
    EXPECT_EQ(communication.GetLastError(), "pre error 2");
    EXPECT_EQ(CountLogExact("pre error 2", LogType::Error), 2);
    EXPECT_EQ(CountLog("pre error 1"), 0);
    const JsonValue status = PlugInBase::GetCommunicationStatusJson();
    EXPECT_EQ(status["errorCount"].asInt(), 2);
    EXPECT_EQ(status["lastError"].asString(), "pre error 2");
    EXPECT_TRUE(communication.Init());
    EXPECT_EQ(communication.GetErrorCount(), 0) << "Init starts the count again";
    EXPECT_EQ(communication.GetLastError(), "");
}

// --- the trigger poll ------------------------------------------------------------------------

TEST_F(CommunicationFixture, ATriggerExportAnswersAsOftenAsItSaysAndThenAnEmptyPollWaits5Ms)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(Use("Gate", 2));
    EXPECT_TRUE(communication.CheckTrigger());
    EXPECT_TRUE(communication.CheckTrigger());
    const auto empty = std::chrono::steady_clock::now();
    EXPECT_FALSE(communication.CheckTrigger());
    EXPECT_GE(std::chrono::steady_clock::now() - empty, 5ms);
}

TEST_F(CommunicationFixture, WithoutATriggerExportEveryPollIsFalseAfterAtLeast5Ms)
{
    Install("TestComNoTrigger", "Quiet");
    ASSERT_TRUE(Use("Quiet", 5));
    for (int poll = 0; poll < 3; ++poll)
    {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(communication.CheckTrigger());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    }
}

TEST_F(CommunicationFixture, AnExceptionInTheTriggerExportIsLoggedAndAnswersFalse)
{
    Install("TestComSteps", "Gate");
    ASSERT_TRUE(communication.SetProcedure("Gate"));
    FindParameter(communication.initList, "TriggerThrows")->intValue = 1;
    ASSERT_TRUE(communication.Init());
    EXPECT_FALSE(communication.CheckTrigger());
    EXPECT_EQ(CountLogExact("Exception in communication function CheckTrigger(): no trigger today", LogType::Error), 1)
        << AllLogText();
}

TEST_F(CommunicationFixture, TheTriggerPollNeverRunsIntoALibraryBeingReloaded)
{
    Install("TestComSteps", "First");
    Install("TestComSteps", "Second");
    ASSERT_TRUE(Use("First", 1000000));
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread grabber(
        [&]
        {
            while (!stop)
            {
                communication.CheckTrigger();
                ++polls;
            }
        });
    // Stopped and joined however the test ends.
    struct Joiner
    {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop = true;
            thread.join();
        }
    } joiner{stop, grabber};
    // The reloads begin once the poll runs; on a busy machine the thread may need a moment.
    auto waitForPollsAbove = [&](int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (polls.load() <= count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return polls.load() > count;
    };
    ASSERT_TRUE(waitForPollsAbove(0));
    const int before = polls.load();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Use(i % 2 ? "First" : "Second", 1000000));
    EXPECT_TRUE(waitForPollsAbove(before));
}

// --- describing ------------------------------------------------------------------------------

TEST_F(CommunicationFixture, DescribingAPlugInLeavesTheLoadedOneRunning)
{
    Install("TestComSteps", "Gate");
    Install("TestComNoTrigger", "Other");
    std::ofstream(folder + "/Other.png") << "png";
    ASSERT_TRUE(Use("Gate", 1));
    const std::string text = communication.GetProcedureInfoJson("Other", SettingsBase::Cpp);
    Json::Value info;
    ASSERT_TRUE(Json::Reader().parse(text, info)) << text;
    EXPECT_TRUE(info["valid"].asBool());
    EXPECT_TRUE(info["hasWebIcon"].asBool());
    EXPECT_EQ(info["comment"].asString(), "TestComNoTrigger");
    ASSERT_EQ(info["pre"].size(), 3u);
    EXPECT_EQ(info["pre"][0]["name"].asString(), "Value");
    EXPECT_EQ(info["pre"][0]["icon"].asInt(), 1);
    EXPECT_EQ(info["pre"][0]["value"].asInt64(), 7);
    EXPECT_EQ(CountLog("TestComSteps CleanUp"), 0);
    EXPECT_TRUE(communication.IsLoaded());
    EXPECT_TRUE(communication.CheckTrigger()) << "the loaded plug-in still answers";
}

TEST_F(CommunicationFixture, AnEmptyNameOrAMissingPlugInGivesTheInvalidForm)
{
    communication.SetChoices({{"Mode", {"a"}}}, Communication::SelectPre);
    for (const std::string name : {"", "Missing"})
    {
        Json::Value info;
        ASSERT_TRUE(Json::Reader().parse(communication.GetProcedureInfoJson(name, SettingsBase::Cpp), info));
        EXPECT_FALSE(info["valid"].asBool()) << name;
        EXPECT_FALSE(info["hasWebIcon"].asBool());
        EXPECT_TRUE(info["pre"].isArray() && info["pre"].empty());
        EXPECT_EQ(info["comment"].asString(), "");
        EXPECT_TRUE(communication.GetChoices(Communication::SelectPre).empty());
    }
}

TEST_F(CommunicationFixture, TheListFormLeavesOutUntypedParametersAndClampsIntegerLimits)
{
    ProcessParameter untyped;
    untyped.name = "Nothing";
    ProcessParameter wide = IntParameter("Wide", std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    ProcessParameter text;
    text.name = "Colour";
    text.type = ParameterString;
    text.stringValue = "red";
    communication.SetChoices({{"Colour", {"red", "green"}}}, Communication::SelectPost);
    const JsonValue list = communication.GetParameterListJson({untyped, wide, text}, Communication::SelectPost);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["min"].asInt64(), -9007199254740991);
    EXPECT_EQ(list[0]["max"].asInt64(), 9007199254740991);
    EXPECT_EQ(list[0]["value"].asInt64(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(list[1]["icon"].asInt(), 3);
    EXPECT_EQ(list[1]["items"][1].asString(), "green");
    EXPECT_TRUE(communication.GetParameterListJson({text}, Communication::SelectPre)[0]["items"].isNull());
}

// --- the locks -------------------------------------------------------------------------------

// A back end whose Pre holds until released, and whose trigger answers at once.
class HeldPre : public CommunicationBase
{
  public:
    HeldPre() { available = true; }
    bool Init(std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        ++loads;
        return true;
    }
    bool Pre(cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return true;
    }
    bool CheckTrigger() override { return true; }

    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::atomic<int> loads{0};

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

class HeldPreFixture : public CommunicationFixture
{
  protected:
    HeldPreFixture() { communication.SetBackEnd(SettingsBase::Cpp, &backEnd); }
    ~HeldPreFixture() override { communication.SetBackEnd(SettingsBase::Cpp, &CommunicationCpp::Instance()); }
    HeldPre backEnd;
};

TEST_F(HeldPreFixture, TheTriggerPollRunsBesidePreButALoadWaitsForIt)
{
    ASSERT_TRUE(communication.SetProcedure("Held"));
    auto pre = std::async(std::launch::async, [&] { return communication.PreForProcessing(image); });
    backEnd.WaitEntered();
    EXPECT_TRUE(communication.CheckTrigger());
    auto load = std::async(std::launch::async, [&] { return communication.SetProcedure("Held"); });
    EXPECT_EQ(load.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(backEnd.loads.load(), 1);
    backEnd.Release();
    EXPECT_TRUE(pre.get());
    EXPECT_TRUE(load.get());
    EXPECT_EQ(backEnd.loads.load(), 2);
}

// --- on the virtual camera -------------------------------------------------------------------

class VirtualCameraFixture : public CommunicationFixture
{
  protected:
    // A virtual camera in software-trigger mode with the plug-in "Gate" loaded and
    // initialised with the number of triggers, communication on.
    void UseCamera(int triggers)
    {
        Install("TestComSteps", "Gate");
        const std::string images = sandbox.Path() + "images";
        fs::create_directories(images + "/small");
        for (int i = 0; i < 3; ++i)
            cv::imwrite(images + "/small/image00" + std::to_string(i) + ".png",
                        cv::Mat(48, 64, CV_8UC1, cv::Scalar(20 * i)));
        settings.directoryImage.value = images;
        settings.camera.isVirtual.value = true;
        settings.camera.virtualSensorPath.value = "small";
        settings.camera.triggerMode.SetUnchecked(LX_TRIGGER_SOFTWARE);
        settings.io.useCommunication.value = true;
        ASSERT_TRUE(Use("Gate", triggers));
    }
};

TEST_F(VirtualCameraFixture, TriggeredImagesRunPreIntoTheFirstAndPostFromTheLastEnabledStep)
{
    UseCamera(2);
    RunSteps({0, 2});
    FillStepLists();
    FindParameter(communication.preList, "Value")->intValue = 31;
    ASSERT_TRUE(GrabUntil(2));
    Camera& camera = Camera::Instance();
    EXPECT_TRUE(camera.IsGrabbing());
    camera.Stop();
    EXPECT_EQ(processing.inputLists[0][0].intValue, 31);
    EXPECT_EQ(processing.inputLists[1][0].intValue, 0);
    EXPECT_EQ(FindParameter(communication.postList, "Seen")->intValue, 102);
    EXPECT_EQ(camera.GetLastProcessedImage(), 2u) << "no image without a trigger";
}

TEST_F(VirtualCameraFixture, AStatisticsResetStartsTheCamerasCountersAgain)
{
    UseCamera(2);
    ASSERT_TRUE(GrabUntil(2));
    Camera& camera = Camera::Instance();
    camera.Stop();
    ASSERT_EQ(processing.GetIgnoredImageCount(), 2) << "no step judged the two images";
    processing.ResetStatistics();
    EXPECT_EQ(processing.GetIgnoredImageCount(), 0);
    const JsonValue images = PlugInBase::GetImagesStatusJson();
    EXPECT_EQ(images["grabbed"].asUInt(), 0u);
    EXPECT_EQ(images["missed"].asUInt(), 0u);
    EXPECT_EQ(camera.GetImageNumber(), 2u) << "the image numbers go on";
}

TEST_F(VirtualCameraFixture, TheGrabbedCountGoesOnAcrossAStopAndStart)
{
    UseCamera(2);
    ASSERT_TRUE(GrabUntil(2));
    Camera& camera = Camera::Instance();
    camera.Stop();
    ASSERT_TRUE(Use("Gate", 2));
    camera.Start();
    camera.WaitUntilReady();
    // The two triggers of the second start give images 1 and 2 again.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (camera.GetImageNumber() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    camera.Stop();
    ASSERT_EQ(camera.GetImageNumber(), 2u);
    EXPECT_EQ(PlugInBase::GetImagesStatusJson()["grabbed"].asUInt(), 4u);
    EXPECT_EQ(processing.GetIgnoredImageCount(), 4) << "no step judged the four images";
}

TEST_F(VirtualCameraFixture, GrabbingGoesOnPastExceptionsInPost)
{
    constexpr int Triggers = 3;
    UseCamera(Triggers);
    FindParameter(communication.postList, "Throw")->intValue = 1;
    ASSERT_TRUE(GrabUntil(Triggers));
    Camera& camera = Camera::Instance();
    EXPECT_TRUE(camera.IsGrabbing());
    camera.Stop();
    EXPECT_EQ(CountLogExact("Exception in communication function Post(): boom", LogType::Error), Triggers)
        << AllLogText();
    EXPECT_FALSE(communication.CheckTrigger()) << "every trigger was used";
}
} // namespace
