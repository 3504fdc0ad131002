/*
 * Checks the log's ring of 512 records, its console and HTML output, its error count and the sinks
 * that receive errors. Nearly every test makes its own Log, adds entries, and compares the stored
 * records, the captured standard output or the generated HTML. The same entry differs between
 * these forms: records lose their tags, the console shows outside text plain, and HTML shows it
 * escaped. TERM and the registered sinks belong to the process and outlast a single log, so tests
 * set or reset them around the logs they make.
 */
#include "core/Log.h"
#include "core/MessageTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A fresh log per test; each log applies the console rule when it is made, so TERM is
// set before the test's log exists.
struct LogFixture : ::testing::Test
{
    // Removes whatever terminal the tests were started from, so the expected console text has
    // prefixes and no colour codes unless a test sets TERM itself.
    void SetUp() override { unsetenv("TERM"); }
};

// What the two test sinks saw while a test listened, and the log the first one writes a
// warning to (a sink called under the log's lock would deadlock there).
struct SinkRecord
{
    std::mutex lock; // guards seen and log
    std::vector<std::string> seen;
    // Null while no test listens; the sinks then record nothing. It must be null again before the
    // log it points to is destroyed, because the sinks stay registered.
    Log* log = nullptr;
};

// The first call registers both sinks, and the static flag keeps later calls from adding them
// twice. The record is static too, so the lambdas can use it without capturing it.
SinkRecord& Sinks()
{
    static SinkRecord record;
    static const bool added = []
    {
        Log::AddErrorSink(
            [](const std::string& console)
            {
                // Copied out under the lock and used after the guard is released, so the log is
                // never called with the record's mutex held.
                Log* log;
                {
                    std::lock_guard guard(record.lock);
                    if (!record.log)
                        return;
                    record.seen.push_back("first: " + console);
                    log = record.log;
                }
                // A warning does not reach the sinks. An error here would call this sink again
                // without end.
                log->Add(LogType::Warning, "seen by the first sink");
            });
        Log::AddErrorSink(
            [](const std::string& console)
            {
                std::lock_guard guard(record.lock);
                if (record.log)
                    record.seen.push_back("second: " + console);
            });
        return true;
    }();
    (void)added;
    return record;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or
// the search would never move forward.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}
} // namespace

TEST_F(LogFixture, StartsWithTheBannerWhichEveryFilterLists)
{
    Log log;
    auto records = log.GetRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, LogType::Banner);
    EXPECT_EQ(records[0].text, "Quorix\xF0\x9F\x91\x81");
    // With all three filter flags off, the banner is the only row left.
    std::string rows = log.GetHtmlRows(false, false, false);
    EXPECT_EQ(Count(rows, "<tr>"), 1u);
    EXPECT_NE(rows.find("<div style='color:#00708f'>Quor</div>"), std::string::npos);
}

TEST_F(LogFixture, The513thEntryReplacesTheOldest)
{
    Log log;
    // The banner is already stored, so these 512 entries make 513 and the banner is the one that
    // drops out.
    for (int i = 1; i <= 512; ++i)
        log.AddFormatted(LogType::Info, "entry %d", i);
    auto records = log.GetRecords();
    ASSERT_EQ(records.size(), 512u);
    EXPECT_EQ(records.front().text, "entry 1");
    EXPECT_EQ(records.back().text, "entry 512");
}

TEST_F(LogFixture, HeadingAcrossTheWrapStaysAdjacent)
{
    Log log;
    // The banner takes slot 0 and these entries slots 1 to 510, so only one slot is left before
    // the wrap.
    for (int i = 1; i <= 510; ++i)
        log.Add(LogType::Info, "x");
    log.Add(LogType::Heading, "Head"); // slots 511 and 0
    auto records = log.GetRecords();
    ASSERT_EQ(records.size(), 512u);
    // A heading is stored as an empty spacer followed by its title. Reading starts at the oldest
    // slot, now slot 1, so the pair comes out last and in order.
    EXPECT_EQ(records[510].text, "");
    EXPECT_EQ(records[511].text, "Head");
    EXPECT_EQ(records[510].type, LogType::Heading);
}

TEST_F(LogFixture, ConsoleWithoutTerminalUsesPrefixesAndNoEscapes)
{
    Log log;
    ::testing::internal::CaptureStdout();
    log.Add(LogType::Error, "broken");
    log.Add(LogType::Warning, "careful");
    log.Add(LogType::Heading, "Title");
    // Without the debug flag a message is stored but not printed.
    log.Add(LogType::Message, "quiet");
    // Types outside the known range are dropped altogether: no console line, no record and no
    // error counted.
    log.Add(7, "ignored");
    log.Add(-1, "ignored");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[E] broken\n[W] careful\n\nTitle\n");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.GetErrorCount(), 1);
    EXPECT_EQ(log.GetRecords().size(), 1u + 1 + 1 + 2 + 1); // banner, error, warning, heading, message
}

TEST_F(LogFixture, EachNewLogAppliesTheTerminalRuleAfresh)
{
    struct Case
    {
        const char* term; // null: unset
        const char* errorLine;
        const char* headingLine;
    };
    // Coloured and plain cases alternate, so a choice kept from an earlier log would fail the next
    // case. A TERM of "dumb" counts as no terminal.
    const Case cases[] = {
        {"xterm-256color", "\x1b[31mbroken\x1b[0m\n", "\n\x1b[36mTitle\x1b[0m\n"},
        {nullptr, "[E] broken\n", "\nTitle\n"},
        {"linux", "\x1b[31mbroken\x1b[0m\n", "\n\x1b[36mTitle\x1b[0m\n"},
        {"dumb", "[E] broken\n", "\nTitle\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.term ? c.term : "unset");
        if (c.term)
            setenv("TERM", c.term, 1);
        else
            unsetenv("TERM");
        Log log;
        ::testing::internal::CaptureStdout();
        log.Add(LogType::Error, "broken");
        log.Add(LogType::Heading, "Title");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.errorLine) + c.headingLine);
    }
    // Keeps the last value from leaking into tests that run later in the same process.
    unsetenv("TERM");
}

TEST_F(LogFixture, DebugFlagLetsMessagesAndInfoHeadingsReachTheConsole)
{
    Log log;
    log.SetDebug(true);
    ::testing::internal::CaptureStdout();
    log.Add(LogType::Message, "detail");
    log.Add(LogType::InfoHeading, "Info");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "detail\n\nInfo\n");
}

TEST_F(LogFixture, HtmlFormsOfEachType)
{
    Log log;
    log.Add(LogType::Error, "e");
    log.Add(LogType::Warning, "w");
    log.Add(LogType::Info, "i");
    std::string text = log.GetText();
    // Entries follow each other without a separator: errors and warnings are wrapped in a div,
    // while an info line ends with a break tag.
    EXPECT_NE(text.find("<div style='color:red'>e</div><div style='color:#F08000'>w</div>i<br>"), std::string::npos);
    std::string rows = log.GetHtmlRows(true, false, false);
    EXPECT_NE(rows.find("<td style=\"color:red\">&#9421;</td><td><div style='color:red'>e</div></td></tr>\n"),
              std::string::npos);
    EXPECT_EQ(rows.find("#F08000"), std::string::npos);
    EXPECT_EQ(Count(log.GetHtmlRows(false, false, true), "<tr>"), 2u); // banner and the info
}

TEST_F(LogFixture, FormattedTextIsCutAt4095)
{
    Log log;
    std::string big(5000, 'a');
    log.AddFormatted(LogType::Info, "%s", big.c_str());
    // The 905 characters over the limit are dropped, not carried into a second entry.
    EXPECT_EQ(log.GetRecords().back().text, std::string(4095, 'a'));
}

TEST_F(LogFixture, OutsideTextIsEscapedInHtmlButShownPlainOnConsole)
{
    Log log;
    ::testing::internal::CaptureStdout();
    // Tags in the format are kept as markup, while string arguments are escaped as outside text.
    log.AddFormatted(LogType::Warning, "File <b>%s</b> %d%%", "<script>&", 5);
    log.AddEscaped(LogType::Info, "a<b");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[W] File <b><script>&</b> 5%\na<b\n");
    std::string text = log.GetText();
    EXPECT_NE(text.find("File <b>&lt;script&gt;&amp;</b> 5%"), std::string::npos);
    EXPECT_NE(text.find("a&lt;b<br>"), std::string::npos);
    auto records = log.GetRecords();
    // Tags are removed before entities are decoded. In the other order the decoded <script> would
    // be stripped as a tag as well.
    EXPECT_EQ(records[1].text, "File <script>& 5%");
    EXPECT_EQ(records[2].text, "a<b");
}

TEST_F(LogFixture, TagsAreStrippedFromRecords)
{
    Log log;
    // Add treats its text as markup, so an unclosed < removes everything after it. A lone > is
    // kept.
    log.Add(LogType::Error, "a < b");
    log.Add(LogType::Info, "x > y");
    log.Add(LogType::Info, "keep <i>this</i> text");
    auto records = log.GetRecords();
    EXPECT_EQ(records[1].text, "a ");
    EXPECT_EQ(records[2].text, "x > y");
    EXPECT_EQ(records[3].text, "keep this text");
}

TEST_F(LogFixture, ClearKeepsTheErrorCount)
{
    Log log;
    // More errors than the ring can hold, which shows that the count is not taken from the stored
    // records.
    for (int i = 0; i < 600; ++i)
        log.Add(LogType::Error, "e");
    log.Clear();
    auto records = log.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].type, LogType::Banner);
    EXPECT_EQ(records[1].text, "Log cleared");
    EXPECT_EQ(log.GetErrorCount(), 600);
}

// Another thread writes all the time: each clear still begins the log with the banner and
// its notice, with nothing of the writer before or between them.
TEST_F(LogFixture, ClearBeginsWithTheBannerAndItsNoticeWhileAnotherThreadWrites)
{
    Log log;
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            while (!stop.load())
                log.Add(LogType::Message, "writer");
        });
    int checked = 0;
    // Failures are collected here instead of asserted in the loop. Leaving the test early would
    // destroy a running std::thread, which ends the process.
    std::string failure;
    for (int round = 0; round < 300 && failure.empty(); ++round)
    {
        log.Clear();
        const auto records = log.GetRecords();
        if (records.size() == Log::Capacity)
            continue; // the writer went round the whole ring since the clear
        ++checked;
        // The size is tested first so that the two index accesses stay in range. The text is
        // fetched later than the records and may include newer writer entries.
        if (records.size() < 2 || records[0].type != LogType::Banner || records[1].text != "Log cleared")
            failure = "round " + std::to_string(round) + ": " + log.GetText();
    }
    // Must come before join, which would otherwise wait for ever. The join also ends the writer
    // before the log it uses is destroyed.
    stop = true;
    writer.join();
    EXPECT_EQ(failure, "");
    // Fails if every round was skipped for a full ring, as the test would then have proved
    // nothing.
    EXPECT_GT(checked, 0);
}

TEST_F(LogFixture, DocumentWrapsTheRows)
{
    Log log;
    std::string doc = log.GetHtmlDocument("test");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(
        doc.rfind("<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n<title>Quorix Log - test</title>",
                  0),
        0u);
    EXPECT_NE(doc.find(log.GetHtmlRows(true, true, true)), std::string::npos);
    // The closing text is 25 characters long: three tags of 8, 7 and 7 and three line breaks.
    EXPECT_EQ(doc.substr(doc.size() - 25), "\n</table>\n</body>\n</html>");
}

TEST_F(LogFixture, RecordTimeHasMilliseconds)
{
    Log log;
    auto time = log.GetRecords()[0].time;
    // 19 characters of date and time, a comma and three digits for the milliseconds.
    ASSERT_EQ(time.size(), 23u);
    EXPECT_EQ(time[19], ',');
}

TEST_F(LogFixture, EveryErrorReachesEverySinkInOrderAfterItIsStored)
{
    Log log;
    SinkRecord& sinks = Sinks();
    {
        std::lock_guard guard(sinks.lock);
        sinks.log = &log;
        // The record outlives each test, so entries from an earlier listener are removed first.
        sinks.seen.clear();
    }
    log.Add(LogType::Error, "first error");
    log.Add(LogType::Warning, "a warning");
    log.Add(LogType::Info, "an info");
    log.AddFormatted(LogType::Error, "error %d of <%s>", 2, "a&b");
    log.AddEscaped(LogType::Error, "<third>");
    std::vector<std::string> seen;
    {
        std::lock_guard guard(sinks.lock);
        // Detached under the lock before the comparisons. There is no waiting, so the test relies
        // on sinks having run by the time each Add returns.
        sinks.log = nullptr;
        seen = sinks.seen;
    }

    // The console text, unescaped, for errors only.
    const std::vector<std::string> expected = {
        "first: first error",       "second: first error", "first: error 2 of <a&b>",
        "second: error 2 of <a&b>", "first: <third>",      "second: <third>",
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log.GetErrorCount(), 3);
    // One warning per error shows that a sink can write to the log that called it.
    EXPECT_EQ(Count(log.GetText(), "seen by the first sink"), 3u);
}
