// What the host puts into reserved input parameters before a plug-in runs, what it does
// with reserved outputs afterwards, and the recording of changed values.

#include "PlugInFixture.h"

#include "acquisition/Dashcam.h"
#include "plugins/Communication.h"
#include "plugins/CommunicationBase.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "settings/JsonValue.h"

#include <opencv2/core.hpp>

#include <pthread.h>

#include <limits>
#include <string>
#include <vector>

namespace Sim = PKR::Simulation;

namespace
{
class ReservedNamesFixture : public PlugInFixture
{
  protected:
    Processing& processing = Processing::Instance();
    Communication& communication = Communication::Instance();
    Settings& settings = Settings::Instance();
};

// The widest range there is, so that no value a test expects, -1 included, is refused for its
// range.
ProcessParameter DefaultInt(const std::string& name, int64_t value)
{
    return IntParameter(name, value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

TEST_F(ReservedNamesFixture, TheStepItemIsMatchedInAnyCaseAndGivesTheStepOrMinusOne)
{
    // The start value 9 is no expected result, so an entry left alone shows. The match ignores
    // case, takes "processingStep" as well as "step", and accepts another character after the
    // product name. In the last entry 2 does not fit 0..1, and the old value stays instead of
    // being clamped to 1.
    std::vector<ProcessParameter> step = {DefaultInt("Quorix.STEP", 9), DefaultInt("Quorix.processingStep", 9),
                                          DefaultInt("Quorix_step", 9), IntParameter("Quorix.step", 9, 0, 1)};
    processing.ApplyAutomaticInputs(step, 2);
    EXPECT_EQ(step[0].intValue, 2);
    EXPECT_EQ(step[1].intValue, 2);
    EXPECT_EQ(step[2].intValue, 2) << "the separator is not checked";
    EXPECT_EQ(step[3].intValue, 9) << "2 is outside 0..1";

    std::vector<ProcessParameter> pre = {DefaultInt("Quorix.step", 9), DefaultInt("Quorix", 9),
                                         DefaultInt("Quorix.camera", 9)};
    communication.ApplyAutomaticInputs(pre, PlugInBase::CommunicationStep);
    EXPECT_EQ(pre[0].intValue, -1);
    EXPECT_EQ(pre[1].intValue, 9) << "the product name alone is not reserved";
    EXPECT_EQ(pre[2].intValue, 9) << "an Int takes no status";
}

TEST_F(ReservedNamesFixture, DigitalInputsTakeTheInputStateWithinTheirRange)
{
    Box();
    ASSERT_TRUE(Sim::SetInput(1, true));
    // Only input 1 is switched on here. The third entry starts at 1 so that taking over the off
    // state of input 0 shows as a change to 0. Channel numbers wrap at the box's eight inputs: 9 %
    // 8 = 1.
    std::vector<ProcessParameter> inputs = {
        IntParameter("DigitalInput1", 0, 0, 0), IntParameter("DigitalInput1", 0, 0, 1),
        IntParameter("DigitalInput0", 1, 0, 1), IntParameter("DigitalInput9", 0, 0, 1)};
    processing.ApplyAutomaticInputs(inputs, 0);
    EXPECT_EQ(inputs[0].intValue, 0) << "1 is outside 0..0";
    EXPECT_EQ(inputs[1].intValue, 1);
    EXPECT_EQ(inputs[2].intValue, 0);
    EXPECT_EQ(inputs[3].intValue, 1) << "input 9 of 8 is input 1";
}

// Names that only begin like a digital input or output are no channel, however long the
// number: the parameter keeps its value and the box is not asked.
class ChannelNameTest : public PlugInFixture, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(ChannelNameTest, IsNoChannel)
{
    Box();
    // With the inputs on, a suffix taken for a channel would turn the 0 into 1; the output value 1
    // would likewise switch an output on.
    Sim::SetInputs(0xFF);
    const std::string suffix = GetParam();
    std::vector<ProcessParameter> inputs = {IntParameter("DigitalInput" + suffix, 0, 0, 1)};
    Processing::Instance().ApplyAutomaticInputs(inputs, 0);
    EXPECT_EQ(inputs[0].intValue, 0);

    Processing::Instance().ApplyAutomaticOutputs(IntParameter("DigitalOutput" + suffix, 1, 0, 1));
    EXPECT_EQ(Sim::GetOutputs(), 0u);
    EXPECT_EQ(CountLog("PKR IO not installed"), 0) << AllLogText();
}

// 4294967297 is 2^32 + 1 and would be channel 1 if cut to 32 bits. 1234567890 does fit an int and
// would wrap to channel 2 of 8, yet is refused too. The short ones are forms that common number
// parsers accept in whole or in part: a sign, a leading space, a hexadecimal prefix, trailing
// letters.
INSTANTIATE_TEST_SUITE_P(Names, ChannelNameTest,
                         ::testing::Values("", "99999999999", "4294967297", "1x", "-1", "+1", " 1", "0x1",
                                           "1234567890"));

TEST_F(ReservedNamesFixture, WithoutInputsOrOutputsTheValuesStayAndTheBoxWarns)
{
    UseBox(R"({"inputs": 0, "outputs": 0})");
    Box();
    // Starting from 1 shows that an input that cannot be read leaves the value alone and does not
    // count as off.
    std::vector<ProcessParameter> inputs = {IntParameter("DigitalInput3", 1, 0, 1)};
    processing.ApplyAutomaticInputs(inputs, 0);
    processing.ApplyAutomaticOutputs(IntParameter("DigitalOutput3", 1, 0, 1));
    EXPECT_EQ(inputs[0].intValue, 1);
    EXPECT_EQ(CountLog("GetDigitalIn(): PKR IO not installed", LogType::Warning), 1);
    EXPECT_EQ(CountLog("SetDigitalOut(): PKR IO not installed", LogType::Warning), 1);
}

TEST_F(ReservedNamesFixture, StatusItemsGiveCompactJsonAndProcessingOnlyToSteps)
{
    settings.processing[2].procedureName.value = "Edge";
    settings.systemName.value = "Line 4";
    std::vector<ProcessParameter> list = {TextParameter("Quorix.Processing", "old"), TextParameter("Quorix.status", ""),
                                          TextParameter("Quorix.weather", "sunny"), TextParameter("Quorix.", "kept"),
                                          TextParameter("Quorix.DATA", "")};
    std::vector<ProcessParameter> communicationList = list;

    processing.ApplyAutomaticInputs(list, 2);
    const JsonValue step(list[0].stringValue);
    EXPECT_EQ(step["procedureName"].asString(), "Edge");
    EXPECT_EQ(list[0].stringValue.find('\n'), std::string::npos) << "compact text";
    EXPECT_EQ(JsonValue(list[1].stringValue)["systemName"].asString(), "Line 4");
    EXPECT_EQ(list[2].stringValue, "sunny");
    EXPECT_EQ(list[3].stringValue, "kept");
    const JsonValue data(list[4].stringValue);
    for (const char* member : {"camera", "communication", "images", "processing", "status", "grabbing"})
        EXPECT_TRUE(data.isMember(member)) << member;
    // The list was filled for step 2, whose own item above gives "Edge", but the processing part
    // of the Data item is that of step 0.
    EXPECT_EQ(data["processing"]["procedureName"].asString(), settings.processing[0].procedureName.value);

    communication.ApplyAutomaticInputs(communicationList, PlugInBase::CommunicationStep);
    // Without a step the Processing item is emptied rather than left at "old".
    EXPECT_EQ(communicationList[0].stringValue, "");
}

TEST_F(ReservedNamesFixture, TheGrabbingItemDescribesTheImageBeingProcessed)
{
    // The second value is a time in nanoseconds: 1700000000 s and 123456789 ns. Date and time to
    // the second take 19 characters of the text, and ",123" after them is the milliseconds. Only
    // that tail is compared, because the hour depends on the time zone.
    processing.SetCurrentImage(42, 1700000000123456789, 777);
    std::vector<ProcessParameter> list = {TextParameter("Quorix.grabbing", "")};
    processing.ApplyAutomaticInputs(list, 0);
    const JsonValue grabbing(list[0].stringValue);
    EXPECT_EQ(grabbing["index"].asUInt(), 42u);
    EXPECT_EQ(grabbing["timestamp"].asUInt64(), 777u);
    EXPECT_EQ(grabbing["time"].asString().substr(19), ",123");
}

TEST_F(ReservedNamesFixture, ADigitalOutputFollowsItsValue)
{
    Box();
    // 5 switches the output on just as 1 would. Numbers wrap at eight outputs as they do for the
    // inputs: 11 % 8 = 3.
    processing.ApplyAutomaticOutputs(IntParameter("DigitalOutput3", 5, 0, 10));
    EXPECT_TRUE(OutputOn(3));
    processing.ApplyAutomaticOutputs(IntParameter("DigitalOutput11", 1, 0, 1));
    EXPECT_TRUE(OutputOn(3)) << "output 11 of 8 is output 3";
    processing.ApplyAutomaticOutputs(IntParameter("DigitalOutput3", 0, 0, 1));
    EXPECT_FALSE(OutputOn(3));
    // A text parameter is ignored even with a fitting name and the text "1", and so is a name
    // without a number. Output 3 was switched off before, so the whole output word must be 0.
    processing.ApplyAutomaticOutputs(TextParameter("DigitalOutput2", "1"));
    processing.ApplyAutomaticOutputs(IntParameter("DigitalOutput", 1, 0, 1));
    EXPECT_EQ(Sim::GetOutputs(), 0u);
}

TEST_F(ReservedNamesFixture, TheEventTriggerActsOnlyWhileRecordingIsEnabled)
{
    Dashcam& recorder = Dashcam::Instance();
    settings.kvr.enabled.value = false;
    processing.ApplyAutomaticOutputs(IntParameter("KvrTrigger", 1, 0, 1));
    EXPECT_EQ(recorder.GetTriggerCount(), 0);

    settings.kvr.enabled.value = true;
    // The count stays at 0: the call made while recording was disabled is not made up for, a value
    // of 0 does not trigger, and this name, unlike the Quorix items, is matched with its case.
    processing.ApplyAutomaticOutputs(IntParameter("KvrTrigger", 0, 0, 1));
    processing.ApplyAutomaticOutputs(IntParameter("kvrtrigger", 1, 0, 1));
    EXPECT_EQ(recorder.GetTriggerCount(), 0);
    communication.ApplyAutomaticOutputs(IntParameter("KvrTrigger", 1, 0, 1));
    EXPECT_EQ(recorder.GetTriggerCount(), 1);
}

TEST_F(ReservedNamesFixture, ChangedValuesAreRecordedOnceUnderThePrefix)
{
    // The four pairs are a valid Int change, a valid text change, a Real outside its range and a
    // pair whose names differ. RecordChanges also brings previous up to the accepted values.
    std::vector<ProcessParameter> previous = {IntParameter("Threshold", 10, 0, 100), TextParameter("Mode", "a"),
                                              RealParameter("Gain", 1.0, 0.0, 2.0), IntParameter("Other", 1)};
    std::vector<ProcessParameter> current = previous;
    current[0].intValue = 20;
    current[1].stringValue = "b";
    current[2].realValue = 5.0;
    current[3].name = "Renamed";
    current[3].intValue = 2;

    const size_t before = settings.changeHistory.GetRecords().size();
    PlugInBase::RecordChanges(SettingGroup::Processing, "step1.inputs.", previous, current);
    std::vector<ChangeRecord> records = settings.changeHistory.GetRecords();
    // Three, not two: the refused Gain is recorded although previous keeps 1.0. The renamed entry
    // is skipped altogether.
    ASSERT_EQ(records.size(), before + 3);
    EXPECT_EQ(records[before].name, "step1.inputs.Threshold");
    EXPECT_EQ(records[before].oldValue, "10");
    EXPECT_EQ(records[before].newValue, "20");
    EXPECT_EQ(records[before].group, SettingGroup::Processing);
    EXPECT_EQ(records[before + 1].name, "step1.inputs.Mode");
    EXPECT_EQ(previous[0].intValue, 20);
    EXPECT_EQ(previous[1].stringValue, "b");
    EXPECT_EQ(previous[2].realValue, 1.0) << "5 is outside the range";
    EXPECT_EQ(previous[3].intValue, 1) << "another name is another parameter";

    // Threshold and Mode now agree; Gain still differs, 1.0 against 5.0, and adds the fourth
    // record.
    PlugInBase::RecordChanges(SettingGroup::Processing, "step1.inputs.", previous, current);
    EXPECT_EQ(settings.changeHistory.GetRecords().size(), before + 4) << "only the refused Real is tried again";

    // With lists of different length, 3 against 4, nothing happens: even the change of Threshold
    // from 20 to 30 is neither recorded nor taken over.
    current.pop_back();
    const std::vector<ProcessParameter> kept = previous;
    current[0].intValue = 30;
    PlugInBase::RecordChanges(SettingGroup::Processing, "step1.inputs.", previous, current);
    EXPECT_EQ(settings.changeHistory.GetRecords().size(), before + 4);
    EXPECT_EQ(previous[0].intValue, kept[0].intValue);
}

// A processing back end that records what its procedure is handed and under which
// thread name it is loaded.
class RecordingBackEnd : public ProcessingBase
{
  public:
    RecordingBackEnd() { available = true; }
    bool Init(int step, std::vector<ProcessParameter>& initList) override
    {
        initsSeen = initList;
        return true;
    }
    // Notes the thread name in force during the load and hands out parameters starting at 5 and 0.
    // Neither is what the test expects afterwards, so the values filled in by the host show.
    bool SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                      std::string& comment) override
    {
        char name16[16] = {};
        pthread_getname_np(pthread_self(), name16, sizeof name16);
        threadName = name16;
        initList = {DefaultInt("Quorix.step", 5)};
        inputList = {IntParameter("DigitalInput2", 0, 0, 1), DefaultInt("Quorix.step", 5)};
        return true;
    }
    bool Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                 std::vector<ProcessParameter>& outputList) override
    {
        inputsSeen = inputList;
        return true;
    }
    std::string threadName;
    std::vector<ProcessParameter> initsSeen;
    std::vector<ProcessParameter> inputsSeen;
};

// The thread's own name, given back at the end of the test.
class NamedThread
{
  public:
    explicit NamedThread(const char* name)
    {
        // The old name has to be read before the new one is set. Linux allows 15 characters and
        // the terminating zero, hence the buffers of 16; a longer name is refused and the thread
        // keeps its old one.
        pthread_getname_np(pthread_self(), previous, sizeof previous);
        pthread_setname_np(pthread_self(), name);
    }
    // Runs also when an ASSERT leaves the test early, so later tests in this thread do not inherit
    // the name.
    ~NamedThread() { pthread_setname_np(pthread_self(), previous); }
    static std::string Current()
    {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return name;
    }

  private:
    char previous[16] = {};
};

class StepFixture : public ReservedNamesFixture
{
  protected:
    ~StepFixture() override
    {
        // Processing holds a pointer to backEnd, which belongs to this fixture. The destructor's
        // body runs before the members are destroyed, so the pointer is withdrawn while backEnd
        // still exists; both modes are cleared since the tests use one or the other.
        processing.SetBackEnd(SettingsBase::Cpp, nullptr);
        processing.SetBackEnd(SettingsBase::Python, nullptr);
    }
    RecordingBackEnd backEnd;
};

TEST_F(StepFixture, AStepRunsWithItsReservedInputsFilledIn)
{
    Box();
    ASSERT_TRUE(Sim::SetInput(2, true));
    processing.SetBackEnd(SettingsBase::Cpp, &backEnd);
    settings.processing[1].active = true;
    ASSERT_TRUE(processing.SetProcedure(1, "Recorder", true));
    ASSERT_TRUE(processing.InitStep(1));
    EXPECT_EQ(backEnd.initsSeen.at(0).intValue, 1);
    cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
    EXPECT_TRUE(processing.Process(image));
    ASSERT_EQ(backEnd.inputsSeen.size(), 2u);
    // First the state of input 2, which is on, then the step number; both are 1 but replace a 0
    // and a 5.
    EXPECT_EQ(backEnd.inputsSeen[0].intValue, 1);
    EXPECT_EQ(backEnd.inputsSeen[1].intValue, 1);
    EXPECT_EQ(processing.GetGoodCount(), 1);
}

TEST_F(StepFixture, LoadingAPythonModuleGivesTheThreadItsOwnNameBack)
{
    NamedThread named("PageWorker");
    processing.SetBackEnd(SettingsBase::Python, &backEnd);
    settings.processing[0].mode.SetUnchecked(SettingsBase::Python);
    settings.processing[0].active = true;
    ASSERT_TRUE(processing.SetProcedure(0, "module", true));
    // The back end saw this name during the load; afterwards the calling thread must carry its own
    // again.
    EXPECT_EQ(backEnd.threadName, "Python");
    EXPECT_EQ(NamedThread::Current(), "PageWorker");
}

// A communication back end that notes the thread name it is loaded under.
class NamingCommunication : public CommunicationBase
{
  public:
    NamingCommunication() { available = true; }
    bool Init(std::vector<ProcessParameter>& initList) override { return true; }
    bool SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                      std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                      std::string& comment) override
    {
        threadName = NamedThread::Current();
        return true;
    }
    std::string threadName;
};

TEST_F(ReservedNamesFixture, LoadingAPythonCommunicationModuleGivesTheThreadItsOwnNameBack)
{
    NamedThread named("PageWorker");
    NamingCommunication backEnd;
    communication.SetBackEnd(SettingsBase::Python, &backEnd);
    settings.io.mode.SetUnchecked(SettingsBase::Python);
    // EXPECT, not ASSERT: the test must go on to the next line, which withdraws the pointer to the
    // local backEnd before that goes out of scope.
    EXPECT_TRUE(communication.SetProcedure("module"));
    communication.SetBackEnd(SettingsBase::Python, nullptr);
    // Communication modules load under a name of their own, different from the "Python" of the
    // processing steps.
    EXPECT_EQ(backEnd.threadName, "PythonC");
    EXPECT_EQ(NamedThread::Current(), "PageWorker");
}
} // namespace
