/*
 * Checks how ChangeHistory applies values to settings and notes each change as text, and how the
 * records come out again as a list, HTML rows, a report page and fixed-size structs. The fixture
 * holds one setting of each kind; most tests drive these through the setters and then count and
 * read the records. Others hand ready-made records to Add, which lets them choose time and group.
 * The last test builds its own history around an outside mutex and uses a second thread.
 */
#include "settings/ChangeHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace
{
// Fills in name and type alone; the caller adds the value and limits that belong to the type.
ProcessParameter MakeParameter(const char* name, int32_t type)
{
    ProcessParameter parameter;
    parameter.name = name;
    parameter.type = type;
    return parameter;
}

class ChangeHistoryFixture : public ::testing::Test
{
  protected:
    ChangeHistory history;
    Property<int> number{5, 0, 10, SettingGroup::Camera, "exposure"};
    Property<double> real{1.5, 0.0, 10.0, SettingGroup::Kvr, "fps"};
    BoolSetting flag{false, SettingGroup::Data, "darkTheme"};
    StringSetting text{"old", "systemName", SettingGroup::Data};
    StringSetting secret{"old secret", "password", SettingGroup::Data};
    ProcessParameter intParameter = []
    {
        ProcessParameter parameter = MakeParameter("count", ParameterInt);
        parameter.intValue = 3;
        parameter.intMin = 0;
        parameter.intMax = 9;
        return parameter;
    }();

    // Records run from oldest to newest, so the last is the latest. At least one must exist, as
    // back() on an empty list is undefined; tests assert the size first.
    ChangeRecord Last() const { return history.GetRecords().back(); }
};

TEST_F(ChangeHistoryFixture, EqualValuesAppendNothing)
{
    // Each call passes the value its setting already holds. The secret is included because its
    // comparison has to use the real text, not the mask.
    const std::vector<std::function<void()>> setters = {
        [&] { history.Set(number, 5); },
        [&] { history.Set(real, 1.5); },
        [&] { history.SetBool(flag, false); },
        [&] { history.SetString(text, "old"); },
        [&] { history.SetSecret(secret, "old secret"); },
        [&] { history.SetParameterInt(SettingGroup::Processing, "inits.count", intParameter, 3); },
    };
    for (const auto& set : setters)
        set();
    EXPECT_TRUE(history.GetRecords().empty());
}

TEST_F(ChangeHistoryFixture, ChangesRecordOldAndNewText)
{
    history.Set(number, 7);
    history.Set(real, 2.25);
    history.SetBool(flag, true);
    history.SetString(text, "new <b>");
    const auto records = history.GetRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(number.Value(), 7);
    EXPECT_EQ(records[0].name, "exposure");
    EXPECT_EQ(records[0].group, SettingGroup::Camera);
    EXPECT_EQ(records[0].oldValue, "5");
    EXPECT_EQ(records[0].newValue, "7");
    // Reals are written with six decimals, so 2.25 becomes "2.250000".
    EXPECT_EQ(records[1].oldValue, "1.500000");
    EXPECT_EQ(records[1].newValue, "2.250000");
    EXPECT_EQ(records[2].oldValue, "false");
    EXPECT_EQ(records[2].newValue, "true");
    // Markup is stored as it was given; escaping belongs to the HTML output.
    EXPECT_EQ(records[3].newValue, "new <b>");
    EXPECT_EQ(flag.value, true);
    EXPECT_EQ(text.value, "new <b>");
}

TEST_F(ChangeHistoryFixture, RefusedValueIsRecordedWithEqualTexts)
{
    // 11 is above the limit of 10, so the property keeps 5. Unlike an equal value, the refused
    // attempt still leaves a record, whose new text is the value in force afterwards.
    history.Set(number, 11);
    EXPECT_EQ(number.Value(), 5);
    ASSERT_EQ(history.GetRecords().size(), 1u);
    EXPECT_EQ(Last().oldValue, "5");
    EXPECT_EQ(Last().newValue, "5");

    // The limit is 9. The expected "3" cannot come from the earlier record, which says "5", so
    // this attempt was recorded as well.
    history.SetParameterInt(SettingGroup::Processing, "inits.count", intParameter, 10);
    EXPECT_EQ(intParameter.intValue, 3);
    EXPECT_EQ(Last().newValue, "3");
}

TEST_F(ChangeHistoryFixture, SecretNeverReachesTheHistory)
{
    history.SetSecret(secret, "new secret");
    EXPECT_EQ(secret.value, "new secret");
    ASSERT_EQ(history.GetRecords().size(), 1u);
    EXPECT_EQ(Last().oldValue, "***");
    EXPECT_EQ(Last().newValue, "***");

    std::vector<TstructCFR> changes;
    ASSERT_EQ(history.GetChangesSince(changes), 1u);
    // Both the old and the new password contain "secret", while the setting's name does not, so
    // one search finds either value leaking. The struct is added as raw bytes with its full size,
    // so zeros inside it do not end the search.
    const std::string everything = history.ToHtmlRows(63) + history.ToHtmlReport("t") +
                                   std::string(reinterpret_cast<const char*>(changes.data()), sizeof(TstructCFR));
    EXPECT_EQ(everything.find("secret"), std::string::npos);
}

TEST_F(ChangeHistoryFixture, ParameterSettersActOnlyOnTheirOwnType)
{
    ProcessParameter realParameter = MakeParameter("gain", ParameterReal);
    realParameter.realValue = 0.5;
    realParameter.realMin = 0.0;
    realParameter.realMax = 1.0;
    ProcessParameter textParameter = MakeParameter("mode", ParameterString);
    textParameter.stringValue = "a";

    history.SetParameterReal(SettingGroup::Processing, "inits.count", intParameter, 0.75);
    history.SetParameterString(SettingGroup::Processing, "inits.count", intParameter, "x");
    // The value 1 lies within the real parameter's limits of 0 to 1, so it is the type that
    // refuses it. A wrong type leaves no record, whereas a value out of range does.
    history.SetParameterInt(SettingGroup::Processing, "inits.gain", realParameter, 1);
    history.SetParameterInt(SettingGroup::Processing, "inits.mode", textParameter, 1);
    EXPECT_TRUE(history.GetRecords().empty());
    EXPECT_EQ(intParameter.intValue, 3);

    history.SetParameterReal(SettingGroup::Processing, "inits.gain", realParameter, 0.75);
    // Name and group of the record come from the arguments: the parameter itself is called "mode",
    // the record "pre.mode".
    history.SetParameterString(SettingGroup::Io, "pre.mode", textParameter, "b");
    history.SetParameterInt(SettingGroup::Processing, "inits.count", intParameter, 4);
    const auto records = history.GetRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].oldValue, "0.500000");
    EXPECT_EQ(records[0].newValue, "0.750000");
    EXPECT_EQ(records[1].name, "pre.mode");
    EXPECT_EQ(records[1].group, SettingGroup::Io);
    EXPECT_EQ(records[2].newValue, "4");
}

TEST_F(ChangeHistoryFixture, The513thChangeOverwritesTheOldest)
{
    // Every text differs from the one before, so 513 records are made. Room is for 512, so "1"
    // drops out and the list runs from "2" to "513".
    for (int i = 1; i <= 513; ++i)
        history.SetString(text, std::to_string(i));
    const auto records = history.GetRecords();
    ASSERT_EQ(records.size(), 512u);
    EXPECT_EQ(records.front().newValue, "2");
    EXPECT_EQ(records.back().newValue, "513");

    history.Clear();
    EXPECT_TRUE(history.GetRecords().empty());
}

TEST_F(ChangeHistoryFixture, HtmlRowsFollowTheGroupMask)
{
    const int groups[] = {SettingGroup::Camera, SettingGroup::Data,       SettingGroup::Kvr, SettingGroup::Io,
                          SettingGroup::OpcUa,  SettingGroup::Processing, SettingGroup::None};
    // The group number in the name ties a row to its group, and the two values hold characters
    // that HTML must escape.
    for (const int group : groups)
        history.Add({std::chrono::system_clock::now(), "n" + std::to_string(group), "a&b", "<c>", group});

    const std::string head = history.ToHtmlRows(0);
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a test of how the text begins.
    EXPECT_EQ(head.rfind("<thead><tr><th>Time</th><th>Group</th><th>Name</th><th>Old Value</th><th>New Value</th>"
                         "</tr></thead>\n",
                         0),
              0u);
    EXPECT_EQ(head.find("<tr><td>"), std::string::npos);

    // Mask 2 selects the camera rows, although the row name n0 shows that camera is group 0: the
    // mask bit is not simply 1 shifted by the group number.
    const std::string camera = history.ToHtmlRows(2);
    EXPECT_NE(camera.find("</td><td>camera</td><td>n0</td><td class='report'>a&amp;b</td><td class='report'>"
                          "&lt;c&gt;</td></tr>\n"),
              std::string::npos);
    EXPECT_EQ(camera.find("<td>data</td>"), std::string::npos);

    const std::string all = history.ToHtmlRows(0xffffffff);
    for (const char* name : {"camera", "data", "kvr", "io", "opcUa", "processing"})
        EXPECT_NE(all.find(std::string("<td>") + name + "</td>"), std::string::npos) << name;
    EXPECT_EQ(all.find("???"), std::string::npos) << "group 6 is never shown";

    const std::string report = history.ToHtmlReport("line <1>");
    EXPECT_EQ(report.rfind("<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n"
                           "<title>Quorix Report - line &lt;1&gt;</title>\n",
                           0),
              0u);
    EXPECT_NE(report.find("<table class='tab'>\n<thead>"), std::string::npos);
    EXPECT_EQ(report.find("<td>opcUa</td>"), std::string::npos) << "the report page leaves the OPC UA rows out";
    EXPECT_NE(report.find("<td>kvr</td>"), std::string::npos);
    // The closing text is 24 characters long (8 + 1 + 7 + 1 + 7); the count must follow if the
    // text changes.
    EXPECT_EQ(report.substr(report.size() - 24), "</table>\n</body>\n</html>");
}

TEST_F(ChangeHistoryFixture, ChangesSinceFillsFixedRecordsOnce)
{
    // Dated before the history was created, so the first call below does not hand it out.
    history.Add({std::chrono::system_clock::now() - std::chrono::hours(1), "before", "", "", SettingGroup::Data});
    // Puts the next record's time clearly after the creation of the history.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    history.Add(
        {std::chrono::system_clock::now(), std::string(120, 'n'), "old", std::string(150, 'v'), SettingGroup::None});

    std::vector<TstructCFR> changes;
    ASSERT_EQ(history.GetChangesSince(changes), 1u);
    ASSERT_EQ(changes.size(), 1u);
    const TstructCFR& change = changes[0];
    // The group prefix takes 4 characters, so 95 of the 120 letters fit into the 99 that stand
    // before the closing zero.
    EXPECT_EQ(std::string(change.name), "???." + std::string(95, 'n'));
    EXPECT_EQ(std::strlen(change.name), 99u);
    EXPECT_EQ(std::string(change.oldValue), "old");
    // Everything behind the text must be zero, so that no stale bytes go out with the struct.
    for (size_t i = 3; i < TstructCFR::FieldSize; ++i)
        EXPECT_EQ(change.oldValue[i], 0) << i;
    EXPECT_EQ(std::string(change.newValue), std::string(99, 'v'));

    // The first call has used up the change. The vector still held one entry, so an empty one
    // shows that the call clears it.
    EXPECT_EQ(history.GetChangesSince(changes), 0u);
    EXPECT_TRUE(changes.empty());
    // Shortening affects the structs alone, and handing a change out does not remove it from the
    // list.
    EXPECT_EQ(history.GetRecords()[1].name.size(), 120u) << "group 6 records are kept in the list form";
}

TEST(ChangeHistoryLocking, RecordingSettersWaitForTheWholeObjectLock)
{
    RecursiveMutex objectMutex;
    // The history gets a pointer to the mutex, which is declared first and so outlives it.
    ChangeHistory history(&objectMutex);
    BoolSetting flag{false, SettingGroup::Data, "flag"};
    std::atomic<bool> done{false};

    objectMutex.Lock();
    std::thread setter(
        [&]
        {
            history.SetBool(flag, true);
            done = true;
        });
    // Gives the thread time to reach the lock. A slow start could hide a missing lock, but cannot
    // make a correct setter fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_FALSE(flag.value);
    // Must come before join: the setter waits for this lock, and join waits for the setter.
    objectMutex.Unlock();
    setter.join();
    EXPECT_TRUE(flag.value);
    EXPECT_EQ(history.GetRecords().size(), 1u);

    // The thread holding the lock may record itself (the lock is recursive).
    RecursiveMutexLock again(objectMutex);
    history.SetBool(flag, false);
    EXPECT_EQ(history.GetRecords().size(), 2u);
}
} // namespace
