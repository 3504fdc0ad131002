// The statistics page: counters, the good/bad and rate rings, the outputs table and its
// clearing; the result files saved, replaced on confirmation, listed, deleted and shown
// again, read back by outside readers.
#include "PageFixture.h"

#include "core/Log.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "settings/Settings.h"
#include "support/ParameterBuilders.h"
#include "web/pages/PageStatistics.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace
{

// A step whose outputs are a Real, a Text with markup and a separator, and an Int counting
// the images; every third image is bad.
class StatisticsStep : public ProcessingBase
{
  public:
    StatisticsStep() { available = true; }
    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>& outputs, std::string&) override
    {
        // Assigning the whole list puts Count back to 0 whenever the procedure is set, so image
        // numbering and the good/bad pattern start afresh. Note carries the CSV separator and
        // markup on purpose: the save tests need quoting, and the load tests need escaping.
        outputs = {RealParameter("Score", 3.14159, -1e9, 1e9), TextParameter("Note", "<b>x</b>;y"),
                   IntParameter("Count", 0, 0, 1 << 30)};
        return true;
    }
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>& outputs) override
    {
        // Index 2 is Count's place in the list built by SetProcedure. The increment comes before
        // the test, so images 1 and 2 are good and image 3 is bad. This relies on the outputs
        // being carried over from one image to the next.
        return ++outputs[2].intValue % 3 != 0;
    }
};

StatisticsStep& TheStatisticsStep()
{
    // The step is created once and never deleted, because Processing is handed its address and may
    // hold it beyond the end of a single test.
    static StatisticsStep* step = new StatisticsStep;
    return *step;
}

// Runs the page against a results directory inside the sandbox. Tests fill the history with
// Record, query the routes with Ask, and check written files directly on disk or through Run.
class PageStatisticsTest : public PageFixture<PageStatistics>
{
  protected:
    void SetUp() override
    {
        // The directory is set and created before the base class's set-up, so whatever that starts
        // already finds it in place.
        Settings::Instance().directoryResult.value = results;
        std::filesystem::create_directories(results);
        PageFixture::SetUp();
    }

    // n processed images, numbered 1..n.
    void Record(int n)
    {
        // Installs the test step as the Cpp back end of the first processing step and then sends
        // images through it. The rate ring is not fed here; tests that need rates add them by
        // hand.
        Settings& settings = Settings::Instance();
        Processing& processing = Processing::Instance();
        processing.SetBackEnd(SettingsBase::Cpp, &TheStatisticsStep());
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].active = true;
        settings.processing[0].procedureName.value = "Stats";
        // A failed ASSERT leaves Record but not the calling test, which then goes on with an empty
        // history.
        ASSERT_TRUE(processing.SetProcedure(0, "Stats", true));
        // The pixels do not matter, since the step judges by its counter alone.
        cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
        for (int i = 1; i <= n; ++i)
        {
            // The number must be set before Process, because the result is filed under it; it
            // comes back as the row's name in the outputs table and as the ID in saved files.
            processing.SetCurrentImage(static_cast<uint32_t>(i), 0, 0);
            processing.Process(image);
        }
    }

    // Posts as the default client and parses the reply as JSON. Tests that look at the status, or
    // that speak as another client, call Post themselves.
    Json::Value Ask(const std::string& route, const std::string& body = "{}") { return Post(route, body).BodyJson(); }

    std::string File(const std::string& name) const { return results + "/" + name; }

    // Runs the command with "{}" replaced by the path; its exit code, its output in `output`.
    static int Run(std::string command, const std::string& path, std::string& output)
    {
        // The path goes in single quotes for the shell, so it must contain neither a single quote
        // nor "{}"; the latter would be found again on each pass and the loop would not end.
        for (size_t at; (at = command.find("{}")) != std::string::npos;)
            command.replace(at, 2, "'" + path + "'");
        // Error messages are merged into the output so that a failed expectation can print them.
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (!pipe)
            return -1;
        char buffer[4096];
        // Reads to the end of the stream before closing, so the command cannot stall on a full
        // pipe. Text is appended, so a string used for two runs holds both outputs.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        const int status = pclose(pipe);
        // A command ended by a signal gives -1. A program that is not installed gives the shell's
        // 127, so the expectation of 0 fails instead of passing unnoticed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The sandbox belongs to the base class and is therefore constructed before this member reads
    // its path.
    const std::string results = sandbox.Path() + "results";
};

// The rings' answers: the good flags as integers, the rates as reals.
Json::Value Flags(std::initializer_list<int> values)
{
    // JsonCpp compares the type as well as the number, so integer 1 and real 1.0 are unequal.
    // Comparing with this array therefore also checks that the page sends integers.
    Json::Value array(Json::arrayValue);
    for (int value : values)
        array.append(value);
    return array;
}

Json::Value Rates(std::initializer_list<double> values)
{
    // The double elements are stored as reals, so an answer of whole integers would not match.
    Json::Value array(Json::arrayValue);
    for (double value : values)
        array.append(value);
    return array;
}

TEST_F(PageStatisticsTest, AnEmptyHistoryAnswersZerosAndTheNoDataRow)
{
    const Json::Value statistics = Ask("/StatisticsGet");
    // An empty ring answers two zeros. With data there is one leading zero followed by the
    // entries, so index 1 is the oldest entry.
    EXPECT_EQ(statistics["history"], Flags({0, 0}));
    EXPECT_EQ(statistics["fps"], Rates({0, 0}));
    EXPECT_EQ(statistics["maxFps"], 0);
    EXPECT_EQ(statistics["curFps"], 0);
    EXPECT_EQ(statistics["images"]["grabbed"], 0);
    EXPECT_EQ(statistics["images"]["ignored"], 0);

    // Asking for durations adds no columns while there is no history: the headers are just the
    // name and the data column.
    const Json::Value outputs = Ask("/StatisticsGetOutputs", R"({"useDuration": true})");
    ASSERT_EQ(outputs["headers"].size(), 2u);
    EXPECT_EQ(outputs["headers"][1]["value"], "data");
    ASSERT_EQ(outputs["items"].size(), 1u);
    EXPECT_EQ(outputs["items"][0]["name"], "1");
    EXPECT_EQ(outputs["items"][0]["data"], "No valid data");
}

TEST_F(PageStatisticsTest, CountersAndRingsFollowTheProcessedImages)
{
    Record(3);
    Processing::Instance().rateHistory.Add(2.2f);
    Processing::Instance().rateHistory.Add(5.0f);
    Processing::Instance().rateHistory.Add(3.7f);
    // A body that is not JSON must not keep the route from answering.
    const Json::Value statistics = Ask("/StatisticsGet", "not json");
    EXPECT_EQ(statistics["history"], Flags({0, 1, 1, 0}));
    // Rates are rounded up, not to the nearest: 2.2 becomes 3 and 3.7 becomes 4, while 5.0 stays
    // 5. The current rate is the last entry, 4, and the maximum is 5.
    EXPECT_EQ(statistics["fps"], Rates({0, 3, 5, 4}));
    EXPECT_EQ(statistics["maxFps"], 5);
    EXPECT_EQ(statistics["curFps"], 4);
    EXPECT_EQ(statistics["images"]["good"], 2);
    EXPECT_EQ(statistics["images"]["bad"], 1);
    const Json::Value images = Ask("/StatisticsGetImages");
    EXPECT_EQ(images["good"], 2);
    EXPECT_EQ(images["bad"], 1);
}

TEST_F(PageStatisticsTest, TheRingsKeepTheLastHundredOldestFirst)
{
    Record(105);
    for (int i = 1; i <= 105; ++i)
        Processing::Instance().rateHistory.Add(static_cast<float>(i));
    const Json::Value statistics = Ask("/StatisticsGet");
    // 100 kept entries plus the leading zero. Of the rates 1 to 105 the first five have dropped
    // out, so index 1 holds 6.
    ASSERT_EQ(statistics["history"].size(), 101u);
    ASSERT_EQ(statistics["fps"].size(), 101u);
    EXPECT_EQ(statistics["fps"][1], 6.0);
    EXPECT_EQ(statistics["maxFps"], 105);
    // Image 6 is the oldest kept; 6 and 9 are bad.
    EXPECT_EQ(statistics["history"][1], 0);
    EXPECT_EQ(statistics["history"][2], 1);
    const Json::Value outputs = Ask("/StatisticsGetOutputs");
    // The table has no leading entry, so its first item is image 6 itself.
    ASSERT_EQ(outputs["items"].size(), 100u);
    EXPECT_EQ(outputs["items"][0]["name"], "6");
}

TEST_F(PageStatisticsTest, TheOutputsTableKeysItsColumnsByLetterAndName)
{
    Record(2);
    const Json::Value outputs = Ask("/StatisticsGetOutputs", R"({"useDuration": true})");
    std::vector<std::string> values;
    for (const Json::Value& header : outputs["headers"])
        values.push_back(header["value"].asString());
    // The letter gives the output's position, A for the first, followed by its name. Durations
    // come for three steps although Record sets up just the first.
    EXPECT_EQ(values,
              (std::vector<std::string>{"name", "AScore", "BNote", "CCount", "Step1_ms", "Step2_ms", "Step3_ms"}));
    ASSERT_EQ(outputs["items"].size(), 2u);
    const Json::Value& item = outputs["items"][1];
    EXPECT_EQ(item["name"], "2");
    // Reals are cut to two decimals for the table, 3.14159 to 3.14. The text below goes out raw,
    // as this route does no escaping.
    EXPECT_EQ(item["AScore"], 3.14);
    EXPECT_EQ(item["BNote"], "<b>x</b>;y");
    EXPECT_EQ(item["CCount"], 2);
    EXPECT_TRUE(item["Step3_ms"].isIntegral());
    // The time travels in the row although no header names it.
    EXPECT_FALSE(item["time"].asString().empty());

    const Json::Value plain = Ask("/StatisticsGetOutputs", R"({"useDuration": false})");
    // The name and the three outputs remain.
    EXPECT_EQ(plain["headers"].size(), 4u);
    EXPECT_FALSE(plain["items"][0].isMember("Step1_ms"));
}

TEST_F(PageStatisticsTest, BothClearRoutesClearEverything)
{
    for (const char* route : {"/StatisticsClear", "/ClearStatistics"})
    {
        // Four images give three good and one bad, so both counters have something to lose in each
        // round.
        Record(4);
        Processing::Instance().rateHistory.Add(7.0f);
        EXPECT_EQ(Post(route, "").body, "{}") << route;
        const Json::Value images = Ask("/StatisticsGetImages");
        EXPECT_EQ(images["grabbed"], 0) << route;
        EXPECT_EQ(images["good"], 0) << route;
        EXPECT_EQ(images["bad"], 0) << route;
        const Json::Value statistics = Ask("/StatisticsGet");
        EXPECT_EQ(statistics["history"], Flags({0, 0})) << route;
        EXPECT_EQ(statistics["fps"], Rates({0, 0})) << route;
        EXPECT_EQ(Ask("/StatisticsGetOutputs")["items"][0]["data"], "No valid data") << route;
    }
    // Only the whole path clears.
    Record(1);
    EXPECT_NE(Post("/StatisticsClearing", "").status, 200);
    // The image is good because Count restarted at 0; carried on from the two rounds it would be
    // the ninth and bad.
    EXPECT_EQ(Ask("/StatisticsGetImages")["good"], 1);
}

TEST_F(PageStatisticsTest, ASavedTsvIsReadBackByPythonsCsvModule)
{
    Record(3);
    // The typed extension is recognised whatever its case and gives way to the one of the data
    // type.
    const Json::Value saved = Ask("/StatisticsSave", R"({"file": "run.CSV", "dataType": ".tsv", "useDuration": true})");
    EXPECT_TRUE(saved["success"].asBool());
    EXPECT_EQ(saved["file"], "run.tsv");
    EXPECT_FALSE(saved["showOverwrite"].asBool());
    ASSERT_TRUE(std::filesystem::exists(File("run.tsv")));
    std::string rows;
    // The script sits in single quotes for the shell and so uses double quotes inside. Row 0 is
    // the header, which makes r[3] the third image, with columns 0, 3 and 4 being ID, Note and
    // Count.
    ASSERT_EQ(Run("python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=\"\"), "
                  "delimiter=\"\\t\")); print(len(r)); print(r[0]); print(r[3][0], r[3][3], r[3][4])' {}",
                  File("run.tsv"), rows),
              0)
        << rows;
    EXPECT_EQ(rows, "4\n['ID', 'Time', 'Score', 'Note', 'Count', 'Step1_ms', 'Step2_ms', 'Step3_ms']\n"
                    "3 <b>x</b>;y 3\n");
}

TEST_F(PageStatisticsTest, TheFormatFollowsTheDataType)
{
    Record(2);
    struct Case
    {
        const char* file;
        const char* dataType;
        const char* written;
        const char* start;
    };
    // A .csv or .html ending on the typed name is dropped, then a known data type is appended. An
    // empty or unknown type appends nothing and writes XML, and an ending such as .txt stays part
    // of the name.
    const Case cases[] = {
        {"a", ".csv", "a.csv", "ID;Time;Score;Note;Count\r\n"},
        {"b.html", ".tsv", "b.tsv", "ID\tTime\tScore\tNote\tCount\r\n"},
        {"c", ".html", "c.html", "<!DOCTYPE"},
        {"d", "", "d", "<?xml"},
        {"e.csv", "", "e", "<?xml"},
        {"f", ".xml", "f.xml", "<?xml"},
        {"g.txt", ".odd", "g.txt", "<?xml"},
    };
    for (const Case& c : cases)
    {
        const Json::Value saved =
            Ask("/StatisticsSave", std::string(R"({"file": ")") + c.file + R"(", "dataType": ")" + c.dataType + "\"}");
        EXPECT_TRUE(saved["success"].asBool()) << c.file;
        EXPECT_EQ(saved["file"], c.written) << c.file;
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test.
        EXPECT_EQ(ReadWholeFile(File(c.written)).rfind(c.start, 0), 0u) << c.file;
    }
    std::string out;
    EXPECT_EQ(Run("xmllint --noout {}", File("d"), out), 0) << out;
    EXPECT_EQ(Run("xmllint --noout {}", File("f.xml"), out), 0) << out;
}

TEST_F(PageStatisticsTest, AListedNameIsReplacedOnlyOnTheSameClientsConfirmation)
{
    Record(1);
    const std::string body = R"({"file": "run", "dataType": ".csv"})";
    ASSERT_TRUE(Ask("/StatisticsSave", body)["success"].asBool());
    // Not listed yet: a second save replaces it without asking.
    EXPECT_TRUE(Ask("/StatisticsSave", body)["success"].asBool());
    // The known content shows later whether a save or a confirmation really touched the file. The
    // temporary stream closes at the end of the statement, so the page sees the finished file.
    std::ofstream(File("run.csv")) << "old";
    EXPECT_FALSE(Ask("/StatisticsOverwrite", body)["success"].asBool()) << "nothing was asked";

    // Fetching the results makes the name a listed one; from here on saving it asks first.
    ASSERT_EQ(Ask("/StatisticsGetResults")["data"]["files"][0], "run.csv");
    const Json::Value asked = Ask("/StatisticsSave", body);
    EXPECT_FALSE(asked["success"].asBool());
    EXPECT_TRUE(asked["showOverwrite"].asBool());
    EXPECT_EQ(asked["file"], "run.csv");
    EXPECT_EQ(ReadWholeFile(File("run.csv")), "old");

    // Another client's confirmation (its own administrator cookie) replaces nothing.
    EXPECT_FALSE(Post("/StatisticsOverwrite", body, "another-client").BodyJson()["success"].asBool());
    // The other client's attempt must not use up the pending question either, since the first
    // client's confirmation still succeeds below.
    EXPECT_EQ(ReadWholeFile(File("run.csv")), "old");
    // The name as answered leads to the same file as the name as typed.
    EXPECT_TRUE(Ask("/StatisticsOverwrite", R"({"file": "run.csv", "dataType": ".csv"})")["success"].asBool());
    EXPECT_EQ(ReadWholeFile(File("run.csv")).rfind("ID;Time", 0), 0u);
    // Confirmed once only.
    EXPECT_FALSE(Ask("/StatisticsOverwrite", body)["success"].asBool());
}

TEST_F(PageStatisticsTest, NamesOutsideThePlainFormAreRefusedEverywhere)
{
    std::ofstream(File("keep.csv")) << "ID;Time\r\n1;now\r\n";
    sandbox.WriteFile("/etc/passwd", "root:x:0:0");
    // With the subdirectory present, a refusal of sub/x.csv cannot be due to a missing folder. In
    // the same way ../results/keep.csv would lead to a real file if it were followed.
    std::filesystem::create_directories(results + "/sub");
    const char* names[] = {"", ".", "..", "../passwd", "/etc/passwd", "sub/x.csv", "../results/keep.csv"};
    for (const char* name : names)
    {
        // Lets JsonCpp do the quoting; the line break it adds at the end is harmless white space
        // inside the request.
        const std::string file = Json::Value(name).toStyledString();
        const Json::Value saved = Ask("/StatisticsSave", "{\"file\": " + file + ", \"dataType\": \".csv\"}");
        EXPECT_FALSE(saved["success"].asBool()) << name;
        EXPECT_FALSE(saved["showOverwrite"].asBool()) << name;
        EXPECT_FALSE(Ask("/StatisticsOverwrite", "{\"file\": " + file + "}")["success"].asBool()) << name;
        EXPECT_EQ(Ask("/StatisticsLoadResult", "{\"name\": " + file + "}")["content"], "") << name;
        // The answer is not looked at here; the checks after the loop show that nothing was
        // deleted.
        Ask("/StatisticsDeleteFile", "{\"name\": " + file + "}");
    }
    EXPECT_EQ(sandbox.ReadFile("/etc/passwd"), "root:x:0:0");
    EXPECT_TRUE(std::filesystem::exists(File("keep.csv")));
    EXPECT_TRUE(std::filesystem::is_directory(results + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(results + "/sub/x.csv"));
    // This is where ../passwd with .csv added would have landed.
    EXPECT_FALSE(std::filesystem::exists(sandbox.Path() + "passwd.csv"));
    EXPECT_EQ(Ask("/StatisticsSave", R"({"file": ""})")["file"], "");
}

TEST_F(PageStatisticsTest, ListingsDeletingAndLoadingFollowTheExtensions)
{
    for (const char* name : {"a.csv", "b.HTML", "c.htm", "d.xml"})
        std::ofstream(File(name)) << "x";
    const Json::Value list = Ask("/StatisticsGetFileList");
    // The file list takes .csv, .html and .htm in either case and leaves out d.xml, while the
    // results list below has all four.
    ASSERT_EQ(list["files"].size(), 3u);
    EXPECT_EQ(list["files"][0]["name"], "a.csv");
    // One byte is about 0.001 KB, which shows as 0.00.
    EXPECT_EQ(list["files"][0]["size"], "0.00 KB");
    EXPECT_EQ(list["files"][2]["name"], "c.htm");
    EXPECT_EQ(Ask("/StatisticsGetResults")["data"]["files"].size(), 4u);
    EXPECT_EQ(Ask("/StatisticsGetResults")["data"]["dataType"], ".html");
    // The file holds a lone x and no table, so there is nothing to show.
    EXPECT_EQ(Ask("/StatisticsLoadResult", R"({"name": "b.HTML"})")["content"], "");

    // Deleting a missing name still answers with the current list, unchanged.
    EXPECT_EQ(Ask("/StatisticsDeleteFile", R"({"name": "missing.csv"})")["files"].size(), 4u);
    EXPECT_EQ(Ask("/StatisticsDeleteFile", R"({"name": "a.csv"})")["files"][0], "b.HTML");
    EXPECT_FALSE(std::filesystem::exists(File("a.csv")));
    for (const char* name : {"b.HTML", "c.htm", "d.xml"})
        std::filesystem::remove(File(name));
    // With no files left the member is null or absent, not an empty array.
    EXPECT_TRUE(Ask("/StatisticsDeleteFile", R"({"name": "x"})")["files"].isNull());
    EXPECT_TRUE(Ask("/StatisticsGetFileList")["files"].isNull());
    // Without the directory the listing stays empty and a save reports failure.
    std::filesystem::remove_all(results);
    EXPECT_TRUE(Ask("/StatisticsGetResults")["data"]["files"].isNull());
    EXPECT_FALSE(Ask("/StatisticsSave", R"({"file": "x", "dataType": ".csv"})")["success"].asBool());
}

TEST_F(PageStatisticsTest, LoadedFilesShowTheirFieldsEscaped)
{
    Record(2);
    ASSERT_TRUE(
        Ask("/StatisticsSave", R"({"file": "with", "dataType": ".csv", "useDuration": true})")["success"].asBool());
    const std::string rows = Ask("/StatisticsLoadResult", R"({"name": "with.csv"})")["content"].asString();
    EXPECT_EQ(rows.rfind("<thead><tr><th>ID</th><th>Time</th><th>Score</th><th>Note</th><th>Count</th>"
                         "<th>Step1_ms</th><th>Step2_ms</th><th>Step3_ms</th></tr></thead>\n<tr><td>1</td>",
                         0),
              0u)
        << rows;
    // The quoted field with the separator stays one field, its markup shown as text.
    EXPECT_NE(rows.find("<td>&lt;b&gt;x&lt;/b&gt;;y</td>"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("<b>"), std::string::npos) << rows;

    // The tab at the end of the second row produces no extra empty cell.
    std::ofstream(File("hand.tsv")) << "A\t<script>alert(1)</script>\n1\t&\t\n";
    EXPECT_EQ(Ask("/StatisticsLoadResult", R"({"name": "hand.tsv"})")["content"],
              "<thead><tr><th>A</th><th>&lt;script&gt;alert(1)&lt;/script&gt;</th></tr></thead>\n"
              "<tr><td>1</td><td>&amp;</td></tr>\n");

    ASSERT_TRUE(Ask("/StatisticsSave", R"({"file": "page", "dataType": ".html"})")["success"].asBool());
    const std::string table = Ask("/StatisticsLoadResult", R"({"name": "page.html"})")["content"].asString();
    EXPECT_EQ(table.rfind("<thead>", 0), 0u) << table;
    // The text is escaped once: a second pass would have turned &lt; into &amp;lt; and this search
    // would fail.
    EXPECT_NE(table.find("&lt;b&gt;x&lt;/b&gt;;y"), std::string::npos) << table;
    EXPECT_EQ(table.find("table"), std::string::npos) << table;

    // The lines inside both tables are joined without line breaks; the table tags and the text
    // outside them are dropped.
    std::ofstream(File("two.htm")) << "<p>\n<table class='quorix'>\n<tr>1</tr>\n</table>\nskip\n"
                                      "<table class='quorix'>\n<tr>2</tr>\n</table>\n";
    EXPECT_EQ(Ask("/StatisticsLoadResult", R"({"name": "two.htm"})")["content"], "<tr>1</tr><tr>2</tr>");
    std::ofstream(File("empty.csv")) << "";
    EXPECT_EQ(Ask("/StatisticsLoadResult", R"({"name": "empty.csv"})")["content"], "");
}

} // namespace
