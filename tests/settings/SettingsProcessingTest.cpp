/*
 * Checks how a processing step takes its procedure, folder, mode and parameters from JSON and
 * hands them to the Processing manager. FromJson selects the procedure in the manager; for an
 * active step the manager then loads it, restores the stored parameters and runs Init. The manager
 * is a process-wide singleton whose lists are indexed by step, and a fake back end records what it
 * is asked to do. The last test runs a settings load against a step in progress to show that their
 * locks do not block each other for good.
 */
#include "SectionFixture.h"

#include "plugins/Processing.h"
#include "settings/SettingsProcessing.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace
{
class ProcessingSectionFixture : public SectionFixture
{
  protected:
    ProcessingSectionFixture()
    {
        // The manager exists before the tests set modes, as it does once the settings are loaded.
        processing.SetBackEnd(SettingsBase::Cpp, &backEnd);
        // Stored entries are matched against these declarations. The values here differ from those
        // in the JSON, so a restored value can be told from a declared one.
        backEnd.declaredInit = {IntParameter("Threshold", 10), TextParameter("Label", "none")};
        backEnd.declaredInput = {IntParameter("Size", 1)};
        backEnd.declaredOutput = {IntParameter("Count", 0)};
    }
    // The manager outlives the fixture, so it must drop the pointer before the backEnd member is
    // destroyed.
    ~ProcessingSectionFixture() override { processing.SetBackEnd(SettingsBase::Cpp, nullptr); }

    Processing& processing = Processing::Instance();
    DeclaringProcessingBackEnd backEnd;
    // The step under test has index 1, so its parameters are found at index 1 of the manager's
    // lists.
    SettingsProcessing& step = settings.processing[1];
};

// The prefix keeps equal fields of different steps apart in the change history, for example
// "step0.mode" and "step1.mode".
TEST_F(ProcessingSectionFixture, ManagerGivesEveryStepItsOwnHistoryNames)
{
    for (int i = 0; i < 3; ++i)
    {
        const std::string prefix = "step" + std::to_string(i) + ".";
        EXPECT_EQ(settings.processing[i].mode.Name(), prefix + "mode");
        EXPECT_EQ(settings.processing[i].procedureName.name, prefix + "procedureName");
        EXPECT_EQ(settings.processing[i].procedurePath.name, prefix + "procedurePath");
    }
}

TEST_F(ProcessingSectionFixture, FolderAndModeRules)
{
    // The file names no folder, so this one must not survive: the step returns to the default
    // folder instead of keeping the current one.
    step.procedurePath.value = install + "special";
    EXPECT_FALSE(step.FromJson(Parse(R"({"Processing": {"ProcedureName": "Blob", "Mode": 7}})"), "p.procset"))
        << "an inactive step is selected but not loaded";
    EXPECT_EQ(step.procedurePath.value, install + "procedures");
    EXPECT_EQ(step.procedureName.value, "Blob");
    EXPECT_EQ(step.mode.Value(), SettingsBase::Cpp);
    EXPECT_EQ(CountLog("Mode"), 0) << "a mode outside 1..3 is ignored silently";

    // Python is set first so that a mode that cannot be read is seen to keep the current value
    // rather than fall back to C++.
    step.mode.Set(SettingsBase::Python);
    step.FromJson(Parse(R"({"Processing": {"Mode": "x", "ProcedurePath": "lineA"}})"), "p.procset");
    EXPECT_EQ(step.mode.Value(), SettingsBase::Python);
    EXPECT_EQ(CountLog("Error parsing 'p.procset', key 'Mode': Value is not convertible to Int.", LogType::Warning), 1);
    EXPECT_EQ(step.procedurePath.value, install + "lineA");
    EXPECT_EQ(step.ToJson()["Processing"]["ProcedurePath"].asString(), "lineA") << "only the folder name is stored";
}

TEST_F(ProcessingSectionFixture, NamesThatLeaveTheirFolderAreRefused)
{
    step.procedureName.value = "Blob";
    // Three shapes of refused input: climbing out with "..", absolute paths, and the short forms,
    // a bare ".." and a name containing a separator.
    const char* files[] = {R"({"Processing": {"ProcedurePath": "../../tmp", "ProcedureName": "../../tmp/evil"}})",
                           R"({"Processing": {"ProcedurePath": "/tmp", "ProcedureName": "/tmp/evil"}})",
                           R"({"Processing": {"ProcedurePath": "..", "ProcedureName": "a/b"}})"};
    for (const char* file : files)
    {
        // Clearing the log per file makes the expected count of 1 belong to this file alone.
        Log::Instance().Clear();
        step.FromJson(Parse(file), "scada");
        EXPECT_EQ(step.procedurePath.value, install + "procedures") << file;
        EXPECT_EQ(step.procedureName.value, "Blob") << file;
        EXPECT_EQ(CountLog("'scada', key 'ProcedurePath'", LogType::Warning), 1) << file;
        EXPECT_EQ(CountLog("'scada', key 'ProcedureName'", LogType::Warning), 1) << file;
        // The manager is given the name that was kept, not the refused one.
        EXPECT_EQ(processing.GetProcedureName(1), "Blob");
    }
    EXPECT_TRUE(backEnd.loadedNames.empty());
}

TEST_F(ProcessingSectionFixture, InactiveStepKeepsEmptyListsSoNullIsWritten)
{
    // A leftover list from an earlier procedure; selecting a new one must empty it even though
    // nothing is loaded.
    processing.initLists[1] = {IntParameter("Old", 1)};
    EXPECT_FALSE(step.FromJson(Parse(R"({"Processing": {"ProcedureName": "Blob",
        "init": [{"name": "Threshold", "type": "Int", "value": 50}]}})"),
                               "p.procset"));
    EXPECT_TRUE(backEnd.loadedNames.empty());
    EXPECT_TRUE(processing.initLists[1].empty());
    const JsonValue written = step.ToJson();
    // An empty list is written as null rather than as an empty array.
    EXPECT_TRUE(written["Processing"]["init"].isNull());
    EXPECT_TRUE(written["Processing"]["input"].isNull());
}

TEST_F(ProcessingSectionFixture, ActiveStepIsLoadedRestoredAndInitialised)
{
    step.active = true;
    // The declared Threshold 10 becomes 50, Label "none" becomes "part" and Size 1 becomes 7. One
    // load and one Init are expected, in that order, with the values restored in between.
    EXPECT_TRUE(step.FromJson(Parse(R"({"Processing": {"ProcedureName": "Blob", "Mode": 1,
        "init": [{"name": "Threshold", "type": "Int", "value": 50}, {"name": "Label", "value": "part"}],
        "input": [{"name": "Size", "value": 7}]}})"),
                              "p.procset"));
    EXPECT_EQ(backEnd.loadedNames, (std::vector<std::string>{"Blob"}));
    EXPECT_EQ(backEnd.initCalls, 1);
    ASSERT_EQ(backEnd.initValuesSeen.size(), 2u);
    EXPECT_EQ(backEnd.initValuesSeen[0].intValue, 50) << "Init sees the restored values";
    EXPECT_EQ(processing.initLists[1][1].stringValue, "part");
    EXPECT_EQ(processing.inputLists[1][0].intValue, 7);
    EXPECT_TRUE(processing.IsStepInitialised(1));
    EXPECT_EQ(CountLog("Set procedure 'Blob'", LogType::Message), 1);

    // The stored form carries this step's lists.
    const JsonValue written = step.ToJson();
    EXPECT_EQ(written["Processing"]["init"][0]["value"].asInt(), 50);
    EXPECT_EQ(written["Processing"]["input"][0]["value"].asInt(), 7);
    // Step 0 has lists of its own, and they must stay empty when step 1 is loaded.
    EXPECT_TRUE(settings.processing[0].ToJson()["Processing"]["init"].isNull());

    // The step's own output serves as input here, so the sequence runs again and just the Init
    // result differs.
    backEnd.initResult = false;
    EXPECT_FALSE(step.FromJson(written, "p.procset")) << "a failing Init fails the apply";
    EXPECT_TRUE(step.active);
}

// Differs from the I/O section, which turns its switch off when a load fails: here active stays
// true, while the manager reports the step as not initialised.
TEST_F(ProcessingSectionFixture, FailedLoadKeepsTheStoredSwitchAndRunsNothing)
{
    step.active = true;
    backEnd.loadResult = false;
    EXPECT_FALSE(step.FromJson(Parse(R"({"Processing": {"ProcedureName": "Missing",
        "init": [{"name": "Threshold", "value": 50}]}})"),
                               "p.procset"));
    EXPECT_TRUE(step.active) << "the settings file keeps the step as it was";
    EXPECT_FALSE(processing.IsStepInitialised(1));
    EXPECT_TRUE(processing.initLists[1].empty());
    EXPECT_EQ(backEnd.initCalls, 0);
}

TEST_F(ProcessingSectionFixture, MissingOrMalformedStepObjectReselectsWithTheCurrentValues)
{
    step.procedureName.value = "Blob";
    step.active = true;
    // Without a step object the current name and mode are selected again, so the call loads "Blob"
    // and succeeds although an error is logged.
    EXPECT_TRUE(step.FromJson(Parse(R"({"Other": 1})"), "p.procset"));
    EXPECT_EQ(CountLog("Error parsing 'p.procset'!", LogType::Error), 1);
    EXPECT_EQ(backEnd.loadedNames, (std::vector<std::string>{"Blob"}));

    // The array contains the word "Mode" and a valid mode number, but they must not be taken for a
    // key and its value.
    EXPECT_TRUE(step.FromJson(Parse(R"({"Processing": ["Mode", 3]})"), "q.procset"));
    EXPECT_EQ(CountLog("Error parsing 'q.procset': ", LogType::Error), 1);
    EXPECT_EQ(step.mode.Value(), SettingsBase::Cpp);
    EXPECT_EQ(step.procedureName.value, "Blob");

    // Parameter arrays of the wrong kind are refused without ending anything.
    EXPECT_TRUE(step.FromJson(Parse(R"({"Processing": {"ProcedureName": "Blob", "init": {"a": 1}, "input": 5}})"),
                              "r.procset"));
}

TEST_F(ProcessingSectionFixture, InformationRows)
{
    step.procedureName.value = "Blob";
    JsonValue rows = step.GetInfo("");
    // There is no output row yet because the step's output list is empty; it appears below once
    // that list has an entry.
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"File", "Procedure", "Mode", "Init()", "Input()"}));
    EXPECT_EQ(RowValue(rows, "Mode").asString(), "C++");
    EXPECT_EQ(RowValue(rows, "Init()").asString(), "---");

    // Lists in memory are filled directly, without a load. Each name is followed by a line break
    // tag, giving "A<br>B<br>" for two entries.
    processing.initLists[1] = {IntParameter("A", 1), IntParameter("B", 2)};
    processing.outputLists[1] = {IntParameter("C", 1)};
    rows = step.GetInfo("");
    EXPECT_EQ(RowValue(rows, "Init()").asString(), "A<br>B<br>");
    EXPECT_EQ(RowValue(rows, "# Outputs").asString(), "1");

    WriteSettingsFile("stored.procset", R"({"Processing": {"Mode": 3, "ProcedureName": "Py",
        "init": [{"name": "X", "value": 1}], "input": null}})");
    // The description comes from the file alone: it shows X although the lists in memory still
    // hold A and B.
    rows = step.GetInfo("stored");
    EXPECT_EQ(RowNames(rows), (std::vector<std::string>{"File", "Procedure", "Mode", "Init()", "Input()"}))
        << "a stored file never has an output row";
    EXPECT_EQ(RowValue(rows, "File").asString(), "stored");
    EXPECT_EQ(RowValue(rows, "Procedure").asString(), "Py");
    EXPECT_EQ(RowValue(rows, "Mode").asString(), "Python");
    EXPECT_EQ(RowValue(rows, "Init()").asString(), "X<br>");
    EXPECT_EQ(step.GetInfo("missing"), EmptyArray());
}

TEST_F(ProcessingSectionFixture, FolderQueries)
{
    // This is the file that belongs to step 1 when no other is chosen; the query reads it from
    // disk, not from the step's fields.
    WriteSettingsFile("process1.procset", R"({"Processing": {"ProcedurePath": "lineA"}})");
    EXPECT_EQ(step.ReadProcedurePath(), install + "lineA");
    EXPECT_TRUE(std::filesystem::is_directory(install + "lineA"));

    // A refused folder gives an empty string here, whereas FromJson falls back to the default
    // folder for the same text.
    WriteSettingsFile("process1.procset", R"({"Processing": {"ProcedurePath": "../../tmp"}})");
    EXPECT_EQ(step.ReadProcedurePath(), "");
    WriteSettingsFile("process1.procset", R"({"Processing": []})");
    EXPECT_EQ(step.ReadProcedurePath(), "");
    // Just the object of the wrong kind produces this message; the refused folder before it does
    // not.
    EXPECT_EQ(CountLog("Error parsing '" + step.GetFilePath() + "': ", LogType::Error), 1);

    step.procedureName.value = "Blob";
    EXPECT_EQ(step.GetDataFolder(), install + "procedures/Blob/data/");
    EXPECT_EQ(step.GetProcedureFolder(), install + "procedures");
    // With a HALCON path set and a "halcon" folder present below the procedure folder, that
    // subfolder is returned instead.
    settings.halconPath.value = "halcon";
    std::filesystem::create_directories(install + "procedures/halcon");
    EXPECT_EQ(step.GetProcedureFolder(), install + "procedures/halcon");
}
// A step whose Process calls a recording camera setter, as a plug-in does through the
// exported camera functions: the change history takes the settings object's lock while the
// step lock is held.
class RecordingBackEnd : public DeclaringProcessingBackEnd
{
  public:
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        // Tells the test that the step is running and its lock is held, then waits for the
        // go-ahead. A promise can be set once, so Process may run once per object; a second call
        // would throw.
        entered.set_value();
        recordNow.get_future().wait();
        Settings& settings = Settings::Instance();
        // Recording the change is the call that needs the lock of the settings object, while the
        // caller still holds the step lock.
        settings.changeHistory.Set(settings.camera.gamma, 70);
        return true;
    }

    // The two promises signal in opposite directions: entered from the plug-in to the test,
    // recordNow from the test to the plug-in.
    std::promise<void> entered;
    std::promise<void> recordNow;
};

// Adds nothing to the base, so the test can bind its own back end instead of the plain declaring
// one.
class LockOrderFixture : public SectionFixture
{
};

// One thread holds the step lock and wants the settings lock, the other loads settings and wants
// the step lock. If the load kept the settings lock while waiting, neither could go on.
TEST_F(LockOrderFixture, ASettingsLoadAndAPlugInRecordingACameraValueDoNotWaitForEachOther)
{
    Processing& processing = Processing::Instance();
    RecordingBackEnd backEnd;
    backEnd.declaredOutput = {IntParameter("Result", 1)};
    processing.SetBackEnd(SettingsBase::Cpp, &backEnd);
    settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
    settings.processing[0].active = true;
    // Both calls must succeed, because the later wait for entered has no time limit and would hang
    // if Process never reached the back end.
    ASSERT_TRUE(processing.SetProcedure(0, "Recorder", true));
    ASSERT_TRUE(processing.InitStep(0));

    // Step 1 is loaded while step 0 runs. Selecting its procedure goes through the same manager
    // and so needs the step lock.
    SettingsProcessing& module = settings.processing[1];
    module.settingsFile.value = "cycle";
    WriteSettingsFile("cycle.procset", R"({"Processing": {"ProcedureName": "Other", "Mode": 1}})");

    cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
    // The async policy forces a separate thread. A deferred task would not start until its result
    // was asked for, and entered would never be set.
    auto camera = std::async(std::launch::async, [&] { return processing.Process(image); });
    backEnd.entered.get_future().wait();
    // The load takes the settings lock and then asks for the step lock, which the step holds.
    auto load = std::async(std::launch::async, [&] { return module.Load(); });
    // Gives the load time to reach the step lock before the plug-in goes on. If the load were
    // slower, the test would still pass but would not produce the overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    backEnd.recordNow.set_value();

    const auto limit = std::chrono::seconds(30);
    // Each wait has its own limit, so a blocked pair is noticed after 30 seconds at the earliest,
    // and a slow but running pair is not mistaken for one.
    if (camera.wait_for(limit) != std::future_status::ready || load.wait_for(limit) != std::future_status::ready)
    {
        ADD_FAILURE() << "the settings load and the step wait for each other";
        // Futures from std::async block in their destructors until the task ends, so returning
        // from here would hang. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    EXPECT_TRUE(camera.get());
    load.get();
    EXPECT_EQ(settings.camera.gamma.Value(), 70);
    // Shows that the load did its work after the wait and was not simply given up.
    EXPECT_EQ(processing.GetProcedureName(1), "Other");
    // The back end is a local object, so the manager has to forget it before the scope ends.
    processing.SetBackEnd(SettingsBase::Cpp, nullptr);
}
} // namespace
