// The data API: answer forms and their routes, the page frame and its helpers, status,
// buffers and buffer images, parameter and step lists, the communication runs, file lists
// and the procedures' JSON files, log, report and results exports, and the help page. The
// documents are read back with real readers (Python's json and csv modules, xmllint).

#include "DataApiFixture.h"

#include "core/Helpers.h"
#include "plugins/PlugInBase.h"
#include "settings/JsonWeb.h"
#include "support/ParameterBuilders.h"
#include "web/api/DataText.h"

#include <opencv2/imgcodecs.hpp>

#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

namespace
{

// --- frame and helpers ---------------------------------------------------------------

class Frame : public DataApiFixture
{
};

TEST_F(Frame, TheTitleNamesTheSystemAndEscapesItsName)
{
    settings.systemName.value = "Line 3";
    EXPECT_NE(PageHttpAccess::GetHtmlHeader("Status", true).find("<title>Quorix - Line 3 | Status</title>"),
              std::string::npos);
    // The name holds brackets and an ampersand together, which also checks the order of escaping:
    // an ampersand handled after the brackets would escape their entities a second time.
    settings.systemName.value = "<b>A&B</b>";
    EXPECT_NE(PageHttpAccess::GetHtmlHeader("Status", true)
                  .find("<title>Quorix - &lt;b&gt;A&amp;B&lt;/b&gt; | Status</title>"),
              std::string::npos);
}

TEST_F(Frame, TheHeadUsesTheServedOrTheSystemFonts)
{
    const std::string served = PageHttpAccess::GetHtmlHeader("T", true);
    const std::string system = PageHttpAccess::GetHtmlHeader("T", false);
    // The two heads may differ by 269 - 85 = 184 bytes and no more. A change to the font rules, or
    // to any other text that depends on the flag, has to be matched by new numbers here.
    EXPECT_EQ(served.size() - system.size(), 269u - 85u);
    EXPECT_NE(served.find("src:url('fromres/roboto-regular.woff2')"), std::string::npos);
    EXPECT_NE(system.find("* { font-family:Roboto,sans-serif; }\n"), std::string::npos);
    // The expected ending is 17 characters long, so this compares the very end of the head:
    // nothing may follow the closing head tag but one newline, and the caller goes on with the
    // body.
    EXPECT_EQ(served.substr(served.size() - 17), "</style>\n</head>\n");
    EXPECT_NE(served.find(".quorix th { background-color:#00708f; color:white; }"), std::string::npos);
}

TEST_F(Frame, TheFooterCarriesTheCopyrightAsMarkupAndButtonsOnRequest)
{
    // Unlike the system name in the title, the footer text is put into the page as markup, so its
    // tags must come out unescaped.
    settings.customize.footerText.value = "<b>ACME</b>";
    const std::string with = PageHttpAccess::GetHtmlFooter(true);
    const std::string without = PageHttpAccess::GetHtmlFooter(false);
    EXPECT_NE(with.find(">Home</button>"), std::string::npos);
    EXPECT_NE(with.find(">Back</button>"), std::string::npos);
    EXPECT_EQ(without.find("<button"), std::string::npos);
    // Searching backwards from position 0 is a test for "starts with". The footer begins by
    // closing a table, so a page that appends it must still have its table open.
    EXPECT_EQ(without.rfind("</table>\n", 0), 0u);
    EXPECT_NE(without.find("<b>ACME</b></footer>\n</body>\n</html>"), std::string::npos);
    EXPECT_NE(without.back(), '\n');
}

// (body, step named; none: the failure reply)
class StepIndex : public DataApiFixture, public testing::WithParamInterface<std::tuple<std::string, std::optional<int>>>
{
};

TEST_P(StepIndex, IsClampedFallsBackOrFailsWithoutThrowing)
{
    // The stored step is 1, between the two clamping ends 0 and 2, so a fallback to it can be told
    // from a clamped index.
    settings.activeWebInterface.SetUnchecked(1);
    const auto [body, expected] = GetParam();
    std::optional<int> index;
    // A failure has to come back as an empty optional. An exception from a JSON conversion is a
    // failure of the test, not an accepted answer.
    EXPECT_NO_THROW(index = PageHttpAccess::GetStepIndex(JsonWeb(body)));
    EXPECT_EQ(index, expected) << body;
}

// With three steps, 7 is clamped to 2 and -3 to 0, and 2.9 gives 2. A missing or null index and an
// empty body use the stored step 1. Text, an array, an object or a number too large for an int
// give no index at all; the large number is not clamped to 2.
INSTANTIATE_TEST_SUITE_P(Bodies, StepIndex,
                         testing::Values(std::make_tuple("{\"index\":7}", 2), std::make_tuple("{\"index\":-3}", 0),
                                         std::make_tuple("{}", 1), std::make_tuple("{\"index\":null}", 1),
                                         std::make_tuple("", 1), std::make_tuple("{\"index\":2.9}", 2),
                                         std::make_tuple("{\"index\":true}", 1),
                                         std::make_tuple("{\"index\":\"abc\"}", std::nullopt),
                                         std::make_tuple("{\"index\":[1]}", std::nullopt),
                                         std::make_tuple("{\"index\":{}}", std::nullopt),
                                         std::make_tuple("{\"index\":99999999999}", std::nullopt)));

// (query, index, whether message 46 is logged)
class QueryIndex : public DataApiFixture, public testing::WithParamInterface<std::tuple<std::string, int, bool>>
{
};

TEST_P(QueryIndex, TakesTheLastFieldThatReadsAsAnInt)
{
    const auto [query, expected, logged] = GetParam();
    EXPECT_EQ(PageHttpAccess::GetQueryIndex(Http::ParseQueryString(query)), expected) << query;
    // The log is part of the contract: a field that is present but unreadable leaves one error,
    // while a missing or empty field gives -1 without a word.
    EXPECT_EQ(CountLog("Invalid query parameter: 'index'=", LogType::Error), logged ? 1 : 0) << AllLogText();
}

// Leading digits are enough, so "5abc" reads as 5. The field name is case-sensitive, which makes
// "Index=5" count as missing. In "index=3&index=x" the unreadable second field is logged but does
// not displace the 3. The escaped plus sign is decoded first, so "+7" reads as 7.
INSTANTIATE_TEST_SUITE_P(Queries, QueryIndex,
                         testing::Values(std::make_tuple("index=5", 5, false), std::make_tuple("index=5abc", 5, false),
                                         std::make_tuple("index=abc", -1, true),
                                         std::make_tuple("index=99999999999", -1, true),
                                         std::make_tuple("Index=5", -1, false), std::make_tuple("index=", -1, false),
                                         std::make_tuple("index=3&index=x", 3, true),
                                         std::make_tuple("index=%2B7", 7, false)));

TEST_F(Frame, EnabledProcedureNamesAreJoinedByOneBlank)
{
    for (auto& step : settings.processing)
        step.active = false;
    EXPECT_EQ(PageHttpAccess::GetEnabledProcedureNames(), "");
    settings.processing[1].active = true;
    settings.processing[1].procedureName.value = "Blobs";
    EXPECT_EQ(PageHttpAccess::GetEnabledProcedureNames(), "Blobs");
    settings.processing[1].active = false;
    // Steps 0 and 2 are on while step 1 is off but still has its name. The skipped step must leave
    // neither its name nor a second blank between "A" and "B".
    settings.processing[0].active = true;
    settings.processing[0].procedureName.value = "A";
    settings.processing[2].active = true;
    settings.processing[2].procedureName.value = "B";
    EXPECT_EQ(PageHttpAccess::GetEnabledProcedureNames(), "A B");
}

TEST_F(Frame, ThePageTakesTheThemesPrimaryColour)
{
    Serve();
    EXPECT_EQ(PageHttpAccess::GetPrimaryColor(), settings.customize.GetPrimaryColor());
}

// --- routes and answer forms ----------------------------------------------------------

class Routes : public DataApiFixture
{
};

TEST_F(Routes, EveryJsonSpellingAndThePostAnswerTheSameBuffersDocument)
{
    Serve();
    // One spelling serves as the reference and the others are compared with its body, so the test
    // does not depend on what the document holds.
    const HttpReply reference = Get("/json/buffers");
    ASSERT_EQ(reference.status, 200) << reference.head;
    EXPECT_EQ(reference.Field("Content-Type"), "application/json; charset=utf-8");
    for (const char* target : {"/JSON/buffers", "/Json/buffers", "/buffers.json"})
        EXPECT_EQ(Get(target).body, reference.body) << target;
    EXPECT_EQ(Post("/json/buffers", "").body, reference.body);
    // The body is cut off in the middle of an array. The answer stays the same, so this route must
    // not fail on a body it has no use for.
    EXPECT_EQ(Post("/json/buffers", "{\"x\":[").body, reference.body);
    // The mixed-case spelling exists for GET only. A POST to it reaches the fixture's default
    // handler, which answers 400.
    EXPECT_EQ(Post("/Json/buffers", "").status, 400);
}

// (target, status, content type)
class RouteForms : public DataApiFixture, public testing::WithParamInterface<std::tuple<std::string, int, std::string>>
{
};

TEST_P(RouteForms, AnswerWithTheirHeaderSet)
{
    Serve();
    const auto [target, status, type] = GetParam();
    const HttpReply reply = Get(target);
    EXPECT_EQ(reply.status, status) << target;
    // The rows that expect 404 carry an empty type, so the header is compared for successful
    // answers only.
    if (status == 200)
    {
        EXPECT_EQ(reply.Field("Content-Type"), type) << target;
    }
}

// The forms differ from document to document: "/Json/rtccs" answers but the plain "/rtccs" does
// not, and "/status" is a page while "/status.htm" is unknown. A negative ring position and an
// additional path segment below "/buffers/good/" give 404 as well.
INSTANTIATE_TEST_SUITE_P(Targets, RouteForms,
                         testing::Values(std::make_tuple("/Json/rtccs", 200, "application/json; charset=utf-8"),
                                         std::make_tuple("/rtccs", 404, ""), std::make_tuple("/parameters", 404, ""),
                                         std::make_tuple("/status.htm", 404, ""),
                                         std::make_tuple("/status", 200, "text/html; charset=utf-8"),
                                         std::make_tuple("/XML/status", 200, "text/xml; charset=utf-8"),
                                         std::make_tuple("/images.xml", 200, "text/xml; charset=utf-8"),
                                         std::make_tuple("/Json/images", 200, "application/json; charset=utf-8"),
                                         std::make_tuple("/lastcompleted.xml", 200, "text/xml; charset=utf-8"),
                                         std::make_tuple("/oxml/currentreport.xml", 200, "text/xml; charset=utf-8"),
                                         std::make_tuple("/result/Current.htm", 200, "text/html; charset=utf-8"),
                                         std::make_tuple("/help", 200, "text/html; charset=utf-8"),
                                         std::make_tuple("/cominits", 200, "text/html; charset=utf-8"),
                                         std::make_tuple("/buffers/good/-1.png", 404, ""),
                                         std::make_tuple("/buffers/good/1/2.png", 404, "")));

TEST_F(Routes, EveryXmlAnswerIsWellFormed)
{
    Serve();
    // No image, result or record is set up beforehand, so these are largely the empty forms of the
    // documents, which must still have a proper root element.
    for (const char* target :
         {"/xml/images",      "/xml/videos",  "/xml/rtccs",          "/xml/currentlog",      "/xml/currentlog2",
          "/xml/logs",        "/xml/reports", "/xml/currentreport",  "/xml/lastcompleted",   "/xml/parameters",
          "/xml/status",      "/xml/buffers", "/xml/buffersbyindex", "/xml/results",         "/xml/resultfiles",
          "/xml/inits",       "/xml/inputs",  "/xml/outputs",        "/xml/procedures",      "/xml/communications",
          "/xml/cominits",    "/xml/pres",    "/xml/posts",          "/oxml/currentlog.xml", "/oxml/currentreport.xml",
          "/oxml/results.xml"})
    {
        const HttpReply reply = Get(target);
        ASSERT_EQ(reply.status, 200) << target;
        std::string out;
        // xmllint exits with 0 only for a well-formed document. RunReader merges the error stream
        // into out, so a failure message shows the parser's complaint next to the document.
        EXPECT_EQ(RunReader(reply.body, "xmllint --noout {}", &out), 0) << target << "\n" << out << reply.body;
    }
}

TEST_F(Routes, EveryJsonAnswerParses)
{
    Serve();
    // One reader for all documents: a JSON array of their texts, each parsed on its own.
    Json::Value texts(Json::arrayValue);
    const std::vector<std::string> targets{
        "/json/images",   "/json/videos",  "/json/rtccs",          "/json/currentlog",    "/json/currentlog2",
        "/json/logs",     "/json/reports", "/json/currentreport",  "/json/lastcompleted", "/json/parameters",
        "/json/status",   "/json/buffers", "/json/buffersbyindex", "/json/results",       "/json/resultfiles",
        "/json/inits",    "/json/inputs",  "/json/outputs",        "/json/procedures",    "/json/communications",
        "/json/cominits", "/json/pres",    "/json/posts"};
    for (const std::string& target : targets)
    {
        const HttpReply reply = Get(target);
        ASSERT_EQ(reply.status, 200) << target;
        // Each body is appended as a string, not as parsed JSON. The outer array thus stays valid
        // even when one answer is broken, and a single Python process can parse them one by one.
        texts.append(reply.body);
    }
    // Python prints a list of booleans as "[True, True]" and so on, so the expected text is built
    // with one True for each target. A null document is accepted because empty lists answer null.
    EXPECT_EQ(
        PythonJson(JsonValue(texts).ToCompactString(),
                   "[type(json.loads(t)).__name__ in (\"dict\", \"list\", \"NoneType\") for t in document]"),
        "[" +
            [&]
            {
                std::string all;
                for (size_t i = 0; i < targets.size(); ++i)
                    all += i ? ", True" : "True";
                return all;
            }() +
            "]\n");
}

// --- status ----------------------------------------------------------------------------

class Status : public DataApiFixture
{
};

TEST_F(Status, TheProcessingMemberIsAnArrayOnlyWithALaterStepEnabled)
{
    for (auto& step : settings.processing)
        step.active = false;
    // With no step active, and likewise with only step 0 active, the member keeps its simple
    // object form. Clients that know a single step rely on that form.
    EXPECT_TRUE(PageHttpAccess::GetStatusJson()["processing"].isObject());
    settings.processing[0].active = true;
    EXPECT_TRUE(PageHttpAccess::GetStatusJson()["processing"].isObject());
    // Enabling step 2 switches to the array form. It then holds all three steps, including the
    // inactive step 1, so a position in the array equals the step's index.
    settings.processing[2].active = true;
    const JsonValue status = PageHttpAccess::GetStatusJson();
    ASSERT_TRUE(status["processing"].isArray());
    EXPECT_EQ(status["processing"].size(), 3u);
    EXPECT_FALSE(status["neuvo"].asBool());
    // The rate must be a real number even while it is zero; the status page shows it as 0.000000.
    EXPECT_TRUE(status["number"]["fps"]["grabbing"].isDouble());
}

TEST_F(Status, ThePageListsTheValuesEscapedWithRatesInSixDecimals)
{
    settings.systemName.value = "Line 3";
    settings.processing[0].procedureName.value = "<x>";
    Serve();
    const HttpReply reply = Get("/status");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<title>Quorix - Line 3 | Status</title>"), std::string::npos);
    EXPECT_NE(reply.body.find("<tr><td class='mono'>neuvo</td><td>false</td></tr>\n"), std::string::npos);
    // Nested members appear as one row each, with their path joined by dots. The path
    // "processing.procedureName" further down has no step number because the member is an object
    // here.
    EXPECT_NE(reply.body.find("<tr><td class='mono'>number.fps.grabbing</td><td>0.000000</td></tr>\n"),
              std::string::npos);
    EXPECT_NE(reply.body.find("<td class='mono'>processing.procedureName</td><td>&lt;x&gt;</td>"), std::string::npos);
    EXPECT_NE(reply.body.find(">Home</button>"), std::string::npos);
    EXPECT_EQ(Get("/status.json").body, Get("/JSON/status").body);
}

TEST_F(Status, LastCompletedIsZeroBeforeTheFirstImage)
{
    Serve();
    // The whole text is compared, so the tab indentation and the blank in front of the colon are
    // fixed as well.
    EXPECT_EQ(Get("/Json/lastcompleted").body, "{\n\t\"index\" : 0\n}");
    EXPECT_NE(Get("/lastcompleted.xml").body.find("<index>0</index>"), std::string::npos);
}

// --- buffers and buffer images ----------------------------------------------------------

class Buffers : public DataApiFixture
{
  protected:
    // Camera, trigger and step are chosen before Grab starts the camera. With the software trigger
    // each image comes from an explicit Trigger call, so the tests know how many there are.
    Buffers()
    {
        UseSmallVirtualCamera();
        UseSoftwareTrigger();
        UseTestStep();
    }

    // Images 1..count, the listed ones judged bad.
    void Grab(uint32_t count, std::vector<uint32_t> bad = {})
    {
        Camera::Instance().Start();
        for (uint32_t n = 1; n <= count; ++n)
        {
            // The verdict is set before the trigger, and WaitProcessed returns before the next
            // round changes it. Without that wait an image could be judged by its successor's
            // flag. Grab(3, {2}) gives good, bad, good.
            TheTestStep().good = std::find(bad.begin(), bad.end(), n) == bad.end();
            ASSERT_TRUE(Trigger(n));
            ASSERT_TRUE(WaitProcessed(n));
        }
    }
};

TEST_F(Buffers, TwoGoodImagesAndAnEmptyBadRing)
{
    Grab(2);
    Serve();
    // The names count positions in the ring, from 000 and with three digits, not image numbers.
    // The empty bad ring is null in the JSON, which Python prints as None.
    const HttpReply reply = Get("/Json/buffers");
    EXPECT_EQ(PythonJson(reply.body, "[e[\"name\"] for e in document[\"good\"]], document[\"bad\"]"),
              "['/buffers/good/000.png', '/buffers/good/001.png'] None\n");
    const HttpReply html = Get("/buffers");
    EXPECT_NE(html.body.find("<a class='mono' href='/buffers/good/001.png'>/buffers/good/001.png</a>"),
              std::string::npos);
    // The page still shows the heading and the column titles for an empty ring; only the rows are
    // missing.
    EXPECT_NE(html.body.find("<h2>Bad</h2>\n<table class='quorix'>\n<tr><th>ID</th><th>Link</th><th>Time</th><th>"
                             "Index</th></tr>\n</table>"),
              std::string::npos);
}

TEST_F(Buffers, ByIndexListsBothRingsInImageOrder)
{
    // Image 2 goes to the bad ring and images 1 and 3 to the good one, so the list can be in order
    // only if the two rings are merged by image number. The names use that number too, unlike
    // those of "/buffers".
    Grab(3, {2});
    Serve();
    EXPECT_EQ(
        PythonJson(Get("/Json/buffersbyindex").body, "[(e[\"index\"], e[\"result\"], e[\"name\"]) for e in document]"),
        "[(1, 'good', '/buffers/index/1.png'), (2, 'bad', '/buffers/index/2.png'), (3, 'good', "
        "'/buffers/index/3.png')]\n");
    // The document is an array without a member name, and its entries are called element0 and so
    // on. An array held by a member has entries called item0 instead.
    EXPECT_NE(Get("/buffersbyindex.xml").body.find("<element0>"), std::string::npos);
}

TEST_F(Buffers, EmptyRingsGiveNull)
{
    Serve();
    EXPECT_EQ(Get("/Json/buffersbyindex").body, "null");
    // The XML form has no null, so an empty root element stands for it.
    EXPECT_EQ(Get("/buffersbyindex.xml").body, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n</root>\n");
}

// The grabbed count goes on across a stop and start as the processed counters do, while the
// image numbers begin at 1 again; "ignored" is what no step judged.
TEST_F(Buffers, TheStatusCountsGrabbedAndProcessedImagesAlikeAcrossARestart)
{
    // The first run gives one good and one bad image, which makes the counters of the two runs
    // distinguishable later.
    Grab(2, {2});
    Camera& controller = Camera::Instance();
    controller.Stop();
    controller.Start();
    // Grab left the flag at bad after image 2, so it must be set again before the second run.
    TheTestStep().good = true;
    for (uint32_t n = 1; n <= 3; ++n)
        ASSERT_TRUE(Trigger(n));
    Processing& processing = Processing::Instance();
    // The triggers are not waited for one by one, so the test waits for the sum: 2 images of the
    // first run and 3 of the second make 5.
    ASSERT_TRUE(WaitFor([&] { return processing.GetGoodCount() + processing.GetBadCount() >= 5; }));
    controller.Stop();
    // The image number is 3 while the grabbed count is 5, which shows that the status must not
    // take its count from the image number.
    ASSERT_EQ(controller.GetImageNumber(), 3u);

    Serve();
    // The row is built with its closing tags, so an expected 5 cannot match the beginning of a
    // larger number such as 50.
    auto row = [](const std::string& name, int value)
    { return "<tr><td class='mono'>" + name + "</td><td>" + std::to_string(value) + "</td></tr>\n"; };
    std::string body = Get("/status").body;
    // Good is 1 + 3 = 4 and bad is 1, so with 5 grabbed images nothing is left for "ignored".
    EXPECT_NE(body.find(row("number.images.grabbed", 5)), std::string::npos) << body;
    EXPECT_NE(body.find(row("number.images.processed.good", 4)), std::string::npos);
    EXPECT_NE(body.find(row("number.images.processed.bad", 1)), std::string::npos);
    EXPECT_NE(body.find(row("number.images.processed.ignored", 0)), std::string::npos);
    EXPECT_EQ(PlugInBase::GetImagesStatusJson()["grabbed"].asUInt(), 5u);

    // The reset has to clear the grabbed count together with the two verdict counters. If it
    // stayed at 5, all five images would turn up as ignored.
    processing.ResetStatistics();
    body = Get("/status").body;
    EXPECT_NE(body.find(row("number.images.grabbed", 0)), std::string::npos) << body;
    EXPECT_NE(body.find(row("number.images.processed.ignored", 0)), std::string::npos);
}

// (target, status, content type; empty: no image)
class BufferImages : public Buffers, public testing::WithParamInterface<std::tuple<std::string, int, std::string>>
{
};

TEST_P(BufferImages, AreEncodedByTheNamesExtension)
{
    // The good ring now holds images 1 and 3 at positions 0 and 1, and the bad ring holds image 2
    // at position 0. The targets below refer to this layout.
    Grab(3, {2});
    Serve();
    const auto [target, status, type] = GetParam();
    const HttpReply reply = Get(target);
    EXPECT_EQ(reply.status, status) << target;
    if (status == 200)
    {
        EXPECT_EQ(reply.Field("Content-Type"), type);
        EXPECT_EQ(reply.Field("Cache-Control"), "no-cache, no-store, must-revalidate");
        // Decoding the reply proves that the bytes are a complete image and not just a matching
        // header; 64 by 48 is the size the small virtual camera delivers.
        const cv::Mat image =
            cv::imdecode(std::vector<uchar>(reply.body.begin(), reply.body.end()), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(image.cols, 64);
        EXPECT_EQ(image.rows, 48);
    }
    else if (status == 404)
        EXPECT_EQ(reply.body, "Buffer not found!");
    else
    {
        EXPECT_EQ(reply.body, "Cannot create image!");
        // A failed encoding must leave an error in the log besides the reply; a buffer that is not
        // found is not checked for one.
        EXPECT_GE(CountLog("", LogType::Error), 1) << AllLogText();
    }
}

// "good/001" is image 3 and "bad/0" is image 2, so leading zeros make no difference, nor does the
// case of the extension. Image 9 was never grabbed, position 1 is past the single bad image, and
// the eleven-digit number must give 404 instead of an overflow. The last two name an existing
// position without a usable extension, hence 500.
INSTANTIATE_TEST_SUITE_P(Targets, BufferImages,
                         testing::Values(std::make_tuple("/buffers/good/001.png", 200, "image/png"),
                                         std::make_tuple("/buffers/bad/0.jpg", 200, "image/jpeg"),
                                         std::make_tuple("/buffers/index/2.bmp", 200, "image/bmp"),
                                         std::make_tuple("/buffers/index/3.PNG", 200, "image/png"),
                                         std::make_tuple("/buffers/index/9.png", 404, ""),
                                         std::make_tuple("/buffers/bad/1.png", 404, ""),
                                         std::make_tuple("/buffers/good/99999999999.png", 404, ""),
                                         std::make_tuple("/buffers/good/1.xyz", 500, ""),
                                         std::make_tuple("/buffers/good/1xpng", 500, "")));

// --- parameter and step lists, communication runs --------------------------------------

// A communication plug-in with one pre parameter "Test" (5) and one post parameter; it
// records the value of Test it saw and can hold in Pre until released.
class TestCommunication : public CommunicationBase
{
  public:
    TestCommunication() { available = true; }
    bool Init(std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>& pres,
                      std::vector<ProcessParameter>& posts, std::string&) override
    {
        // The order is fixed: Pre reads pres[0] and the tests read the first entry of the lists,
        // so Test and Gain must stay in front. The brackets in Note are there for the test of
        // escaping.
        pres = {IntParameter("Test", 5, 0, 1000), TextParameter("Note", "<n>")};
        posts = {RealParameter("Gain", 0.5, 0, 10)};
        return true;
    }
    bool Pre(cv::Mat&, std::vector<ProcessParameter>& pres, std::vector<ProcessParameter>&) override
    {
        // A unique_lock is needed because the wait below has to give up the mutex; WaitHolding and
        // Release could not get in otherwise.
        std::unique_lock lock(mutex);
        // The value is recorded before the call holds, so a test that has seen WaitHolding return
        // knows that the held call has already read its parameter.
        seen.push_back(pres[0].intValue);
        if (holdNext)
        {
            // Clearing the request here makes it apply to one call only; the next Pre passes
            // through without stopping.
            holdNext = false;
            holding = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !holding; });
        }
        return true;
    }
    bool Post(cv::Mat&, std::vector<ProcessParameter>& posts, std::vector<ProcessParameter>&, bool) override
    {
        std::lock_guard lock(mutex);
        seenPost.push_back(posts[0].realValue);
        return true;
    }

    // The plug-in is shared by all tests of the process, so the fixture clears the recorded values
    // and the hold flags at the start of each test.
    void Reset()
    {
        std::lock_guard lock(mutex);
        seen.clear();
        seenPost.clear();
        holdNext = false;
        holding = false;
    }
    // Has to be called before the run is started. A Pre that is already past the check is not
    // stopped.
    void HoldNext()
    {
        std::lock_guard lock(mutex);
        holdNext = true;
    }
    // Returns false after five seconds, so a run that never reaches Pre fails the test at this
    // point instead of blocking it.
    bool WaitHolding()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return holding; });
    }
    // Has no effect when no call is held, so the fixture's destructor can call it after every
    // test. A request made by HoldNext stays in force.
    void Release()
    {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    // Returns a copy made under the lock, because another thread may still be adding values.
    std::vector<int64_t> Seen()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<double> SeenPost()
    {
        std::lock_guard lock(mutex);
        return seenPost;
    }

  private:
    // Guards the two lists and both flags; Pre and Post may run on a different thread from the
    // test that reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> seen;
    std::vector<double> seenPost;
    // Two flags separate the request from the state: holdNext is set by the test and used up by
    // Pre, while holding is true from the moment Pre stops until Release.
    bool holdNext = false;
    bool holding = false;
};

// Lives as long as the process: the managers may be destroyed after a test's members.
TestCommunication& TheCommunication()
{
    // The object is never deleted on purpose, so a manager that is destroyed at exit cannot be
    // left with a dangling pointer to its back end.
    static TestCommunication* plugIn = new TestCommunication;
    return *plugIn;
}

class CommunicationRuns : public DataApiFixture
{
  protected:
    CommunicationRuns()
    {
        // The steps build on each other: the recorder is cleared, the mode and its back end are
        // set, and only then does SetProcedure ask that back end for the parameter lists the tests
        // use.
        TheCommunication().Reset();
        settings.io.mode.SetUnchecked(SettingsBase::Cpp);
        settings.io.useCommunication.value = true;
        communication.SetBackEnd(SettingsBase::Cpp, &TheCommunication());
        EXPECT_TRUE(communication.SetProcedure("Test"));
    }
    ~CommunicationRuns() override
    {
        TheCommunication().Release();
        // The manager outlives the fixture, so the regular C++ back end is put back; otherwise
        // later tests would go on calling the recording plug-in.
        communication.SetBackEnd(SettingsBase::Cpp, &CommunicationCpp::Instance());
    }

    Communication& communication = Communication::Instance();
};

TEST_F(CommunicationRuns, ValuesOfTheBodyLastForOneRunOnly)
{
    Serve();
    // Test is 5 in the stored list. The reply and the plug-in must both show 100 for this run, and
    // the list read afterwards must show 5 again.
    const HttpReply reply = Post("/ComPre", "{\"pre\":{\"pres\":{\"Test\":100}}}");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(PythonJson(reply.body, "document[\"result\"], document[\"pre\"][0][\"value\"]"), "True 100\n");
    EXPECT_EQ(TheCommunication().Seen(), (std::vector<int64_t>{100}));
    EXPECT_EQ(PythonJson(Get("/Json/pres").body, "document[\"pres\"][0][\"value\"]"), "5\n");

    // Here the value is addressed by its position, "post0", while the request above used the
    // parameter's name. The body says nothing of a processing result, and the reply reports it as
    // False.
    const HttpReply post = Post("/ComPost", "{\"post\":{\"posts\":{\"post0\":2.5}}}");
    EXPECT_EQ(
        PythonJson(post.body, "document[\"processingResult\"], document[\"result\"], document[\"post\"][0][\"value\"]"),
        "False True 2.5\n");
    EXPECT_EQ(TheCommunication().SeenPost(), (std::vector<double>{2.5}));
    // The stored list is read directly, so a value that leaked out of the run would be found even
    // if the pages hid it.
    EXPECT_EQ(communication.postList[0].realValue, 0.5);
}

TEST_F(CommunicationRuns, TheCamerasPreWaitsUntilTheRunHasRestoredTheList)
{
    Serve();
    TheCommunication().HoldNext();
    cv::Mat image(4, 4, CV_8UC1, cv::Scalar(0));
    auto run =
        std::async(std::launch::async, [this] { return page->HandleComPre("{\"pre\":{\"pres\":{\"Test\":100}}}"); });
    // From here on the run is known to be inside Pre with the value 100 in place, which is the
    // moment the camera must not get through.
    ASSERT_TRUE(TheCommunication().WaitHolding());
    auto camera = std::async(std::launch::async, [&] { return communication.PreForProcessing(image); });
    // Not being finished after 50 ms is the sign that the camera's call is blocked. A slow machine
    // cannot make this check fail wrongly, since slowness only delays the call further.
    EXPECT_EQ(camera.wait_for(50ms), std::future_status::timeout);
    TheCommunication().Release();
    EXPECT_NE(run.get().find("\"result\" : true"), std::string::npos);
    camera.get();
    // The order shows both rules: the held run saw its own 100, and the camera's call came later
    // and found the restored 5. Had it slipped in before the restoration, the second value would
    // be 100.
    EXPECT_EQ(TheCommunication().Seen(), (std::vector<int64_t>{100, 5}));
}

TEST_F(CommunicationRuns, WithoutCommunicationNothingRuns)
{
    settings.io.useCommunication.value = false;
    Serve();
    // The whole document is printed, so an additional member would fail the test too. The keys
    // come in alphabetical order because JsonCpp sorts them and Python keeps the order it reads.
    EXPECT_EQ(PythonJson(Post("/ComPost", "{}").body, "document"), "{'processingResult': False, 'result': False}\n");
    EXPECT_EQ(PythonJson(Post("/ComPre", "{}").body, "document"), "{'result': False}\n");
    EXPECT_TRUE(TheCommunication().Seen().empty());
}

TEST_F(CommunicationRuns, ABrokenOrWronglyTypedBodyStillRunsWithTheStoredValues)
{
    Serve();
    // The bodies are wrong at a different depth each: text that breaks off, a number in place of
    // the object, an array in place of the parameters, an array as the whole document, and text
    // for an Int.
    for (const char* body :
         {"{\"pre\":", "{\"pre\":7}", "{\"pre\":{\"pres\":[1]}}", "[1]", "{\"pre\":{\"pres\":{\"Test\":\"x\"}}}"})
    {
        const HttpReply reply = Post("/ComPre", body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(PythonJson(reply.body, "document[\"result\"]"), "True\n") << body << reply.body;
    }
    for (int64_t value : TheCommunication().Seen())
        EXPECT_EQ(value, 5);
    // After the refused values the stored one must be intact, or a bad request would change the
    // camera's next runs.
    EXPECT_EQ(communication.preList[0].intValue, 5);
}

TEST_F(CommunicationRuns, TheCommunicationPagesEscapeTheirValues)
{
    Serve();
    const HttpReply reply = Get("/pres");
    EXPECT_NE(reply.body.find("<tr><td>Test</td><td>Int</td><td>5</td><td></td></tr>\n"), std::string::npos);
    EXPECT_NE(reply.body.find("<tr><td>Note</td><td>String</td><td>&lt;n&gt;</td>"), std::string::npos);
    // These lists belong to no image, so the image block that the step lists such as "/inputs"
    // show must be absent.
    EXPECT_EQ(reply.body.find("<h2>Image</h2>"), std::string::npos);
    EXPECT_NE(Get("/posts").body.find("<td>0.500000</td>"), std::string::npos);
}

class StepLists : public DataApiFixture
{
};

TEST_F(StepLists, WithoutAnActiveStepEveryKindHoldsOneEmptyList)
{
    for (auto& step : settings.processing)
        step.active = false;
    Serve();
    // The outer list is not empty: it holds one empty list, as if for a single step. Clients can
    // therefore read the first entry without a check.
    EXPECT_EQ(PythonJson(Get("/Json/inits").body, "document[\"inits\"], sorted(document[\"image\"])"),
              "[[]] ['index', 'name', 'time']\n");
    EXPECT_EQ(PythonJson(Get("/outputs.json").body, "document[\"outputs\"]"), "[[]]\n");
    // No image has this number, so the image member is an empty object; without an index it has
    // its three fields even before the first image.
    EXPECT_EQ(PythonJson(Get("/Json/outputs?index=4").body, "document"), "{'image': {}, 'outputs': [[]]}\n");
    // Here every step has its own list whether it is active or not, which gives 3 for each kind,
    // in contrast to the single list above.
    EXPECT_EQ(
        PythonJson(Get("/parameters.json").body, "[len(document[k]) for k in (\"inits\", \"inputs\", \"outputs\")]"),
        "[3, 3, 3]\n");
    const HttpReply html = Get("/inputs");
    EXPECT_NE(html.body.find("<h2>Image</h2>"), std::string::npos);
    EXPECT_NE(html.body.find("href='/buffers/index/0.png'>/buffers/index/0.png</a>"), std::string::npos);
}

// --- results ---------------------------------------------------------------------------

// A processing step whose outputs are a Real, a String holding a separator, a comma and a
// quote, and an Int counting the images.
class ResultStep : public ProcessingBase
{
  public:
    ResultStep() { available = true; }
    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&,
                      std::vector<ProcessParameter>& outputs, std::string&) override
    {
        // The note holds everything that one of the exports has to quote or escape: both
        // separators' rivals in one text, a semicolon, a comma, quotes, a tab and markup
        // characters.
        outputs = {RealParameter("Score", 3.14, -1e9, 1e9), TextParameter("Note", "a;b,\"c\"\t<&>"),
                   IntParameter("Count", 0, 0, 1 << 30)};
        return true;
    }
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>& outputs) override
    {
        // The value is carried on from image to image, so after a fresh SetProcedure, which sets
        // it to 0, it equals the number of images processed. The tests use it to tell the rows
        // apart.
        ++outputs[2].intValue;
        return true;
    }
};

ResultStep& TheResultStep()
{
    static ResultStep* step = new ResultStep;
    return *step;
}

// One change of the camera group in the history: exposure from 1000 to 2000.
void AddExposureChange(Settings& settings)
{
    ChangeRecord record;
    record.time = std::chrono::system_clock::now();
    record.name = "exposure";
    record.oldValue = "1000";
    record.newValue = "2000";
    record.group = SettingGroup::Camera;
    settings.changeHistory.Add(record);
}

class Results : public DataApiFixture
{
  protected:
    // n results, the images numbered 1..n.
    void Record(int n)
    {
        Processing& processing = Processing::Instance();
        // The back end and the mode must be in place before SetProcedure, which gets the outputs,
        // and a Count of 0, from the result step.
        processing.SetBackEnd(SettingsBase::Cpp, &TheResultStep());
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].active = true;
        settings.processing[0].procedureName.value = "Res<ults>";
        ASSERT_TRUE(processing.SetProcedure(0, "Res<ults>", true));
        cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
        for (int i = 1; i <= n; ++i)
        {
            // The number is given before Process runs, so that the stored result carries it. No
            // camera is involved, which makes 150 results quick to produce.
            processing.SetCurrentImage(static_cast<uint32_t>(i), 0, 0);
            processing.Process(image);
        }
    }
};

// Every JSON answer of the data API against the schema that web/resources/rest-api.yaml
// gives it, checked by a JSON schema validator (tests/web/ValidateAnswer.js).
class AnswerSchemas : public Results
{
  protected:
    std::string Check()
    {
        Json::Value answers(Json::arrayValue);
        // The target and the documented path are passed separately because a target may have a
        // query, while the schema is looked up under the bare path.
        auto add = [&](const char* method, const std::string& target, const std::string& documented,
                       const std::string& body = {})
        {
            const HttpReply reply = std::string(method) == "get" ? Get(target) : Post(target, body);
            Json::Value answer;
            answer["method"] = method;
            answer["path"] = documented;
            answer["status"] = reply.status;
            answer["body"] = reply.body;
            answers.append(answer);
        };
        for (const char* name :
             {"images",         "videos",         "rtccs",         "currentlog", "currentlog2", "logs",
              "reports",        "currentreport",  "lastcompleted", "parameters", "status",      "buffers",
              "buffersbyindex", "results",        "resultfiles",   "inits",      "inputs",      "outputs",
              "procedures",     "communications", "cominits",      "pres",       "posts"})
            add("get", std::string("/json/") + name, std::string("/json/") + name);
        add("get", "/json/currentlog?level=1", "/json/currentlog");
        add("get", "/json/results?duration=1", "/json/results");
        add("get", "/json/results?index=2", "/json/results");
        add("get", "/json/results?index=99", "/json/results");
        add("get", "/json/outputs?index=2", "/json/outputs");
        add("get", "/json/outputs?index=99", "/json/outputs");
        add("post", "/json/buffers", "/json/buffers");
        // One file goes through its whole life in this order, so the success and the failure forms
        // of the replies are checked. The write is sent twice because the first may only create
        // the data folder, and the last read comes after the deletion.
        const std::string file = "{\"index\":0,\"name\":\"a\",\"value\":{\"b\":[1]}}";
        add("post", "/WriteJsonFile", "/WriteJsonFile", file);
        add("post", "/WriteJsonFile", "/WriteJsonFile", file);
        add("post", "/ReadJsonFile", "/ReadJsonFile", file);
        add("post", "/GetJsonFiles", "/GetJsonFiles", "{\"index\":0}");
        add("post", "/DeleteJsonFile", "/DeleteJsonFile", file);
        add("post", "/ReadJsonFile", "/ReadJsonFile", file);
        add("post", "/ComPre", "/ComPre", "{}");
        add("post", "/ComPost", "/ComPost", "{}");
        const std::string source = QUORIX_SOURCE_DIR;
        std::string out;
        // NODE_PATH lets the script find its modules in the web folder although it lies outside of
        // it. The paths are in single quotes for the shell, and RunReader puts the answers' file
        // in place of the braces.
        const int code = RunReader(JsonValue(answers).ToCompactString(),
                                   "NODE_PATH='" + source + "/web/node_modules' node '" + source +
                                       "/tests/web/ValidateAnswer.js' '" + source + "/web/resources/rest-api.yaml' {}",
                                   &out);
        // Success is an empty string and anything else is the validator's own output, so the
        // comparison in the tests prints the reason for a mismatch.
        return code == 0 ? std::string() : out;
    }
};

TEST_F(AnswerSchemas, MatchTheDocumentWithEmptyHistoriesAndFolders)
{
    Serve();
    EXPECT_EQ(Check(), "");
}

TEST_F(AnswerSchemas, MatchTheDocumentWithResultsFilesAndRecords)
{
    Record(3);
    settings.processing[0].procedurePath.value = sandbox.Path() + "procedures";
    settings.directoryImage.value = sandbox.Path() + "shots";
    std::filesystem::create_directories(settings.directoryImage.value);
    // The content is no image. The entry gives the image list something to describe, so the schema
    // of its elements is checked too.
    std::ofstream(settings.directoryImage.value + "/a.png") << "x";
    AddExposureChange(settings);
    Serve();
    Log::Instance().Add(LogType::Warning, "a warning");
    EXPECT_EQ(Check(), "");
}

TEST_F(Results, AHundredRowsStartingWithThe51st)
{
    Record(150);
    Serve();
    // Of 150 results the last hundred are given, 51 to 150, oldest first. In a row the index and
    // the time come before the outputs, so position 2 is Score.
    EXPECT_EQ(PythonJson(Get("/Json/results").body,
                         "len(document[\"values\"]), document[\"values\"][0][0], document[\"values\"][0][2], "
                         "document[\"headers\"]"),
              "100 51 3.14 ['index', 'time', 'Score', 'Note', 'Count']\n");
    // With an index the values are one flat row instead of a list of rows. Its 8 entries are the
    // index, the time, three outputs and three step durations.
    EXPECT_EQ(PythonJson(Get("/Json/results?index=70&duration=1").body,
                         "document[\"values\"][0], len(document[\"values\"]), document[\"headers\"][-1]"),
              "70 8 Step3_ms\n");
    // Image 7 was processed but lies before the 51st, so the answer is an empty list and not an
    // error.
    EXPECT_EQ(PythonJson(Get("/Json/results?index=7").body, "document[\"values\"]"), "[]\n");
}

TEST_F(Results, SeparatedTextRoundTripsThroughPythonsCsvReader)
{
    Record(150);
    Serve();
    const HttpReply csv = Get("/results.csv");
    EXPECT_EQ(csv.Field("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.Field("X-Content-Type-Options"), "nosniff");
    // The delimiter is the second argument, appended behind the file name by each call. Opening
    // with an empty newline setting leaves the line ends to the csv module, as it requires.
    const std::string script = "python3 -c 'import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline=\"\"), "
                               "delimiter=sys.argv[2])); print(len(rows), rows[0], rows[1][0], rows[1][2:])' {} ";
    std::string out;
    // The backslash keeps the shell from taking the semicolon as the end of the command.
    ASSERT_EQ(RunReader(csv.body, script + "\\;", &out), 0) << out;
    // 101 rows are the header and a hundred results. The note comes back as one field with its
    // separator, quotes and tab intact; the tab is shown as an escape because Python prints the
    // list's elements in their literal form.
    EXPECT_EQ(out, "101 ['ID', 'Time', 'Score', 'Note', 'Count'] 51 ['3.140000', 'a;b,\"c\"\\t<&>', '51']\n");

    const HttpReply tsv = Get("/results.tsv?duration=1");
    EXPECT_EQ(tsv.Field("Content-Type"), "text/csv; charset=utf-8");
    // printf produces the tab, and the double quotes around the substitution keep the shell from
    // dropping it as white space.
    ASSERT_EQ(RunReader(tsv.body, script + "\"$(printf \"\\t\")\"", &out), 0) << out;
    EXPECT_EQ(out.rfind("101 ['ID', 'Time', 'Score', 'Note', 'Count', 'Step1_ms', 'Step2_ms', 'Step3_ms'] 51 ", 0), 0u)
        << out;
    EXPECT_EQ(Get("/results.csv?duration=0").body.find("Step1_ms"), std::string::npos);
}

TEST_F(Results, ExportsWhileImagesAreProcessedSeeWholeRecords)
{
    Record(1);
    // Atomic because the test thread sets it while the processing thread reads it in its loop
    // condition.
    std::atomic<bool> stop{false};
    std::thread processing(
        [&]
        {
            cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
            // Record has already used number 1, so the thread goes on with 2 and the image numbers
            // stay distinct.
            for (uint32_t n = 2; !stop; ++n)
            {
                Processing::Instance().SetCurrentImage(n, 0, 0);
                Processing::Instance().Process(image);
            }
        });
    for (int round = 0; round < 30; ++round)
    {
        const std::string text = PageHttpAccess::GetResultsText(true, false);
        size_t lines = 0;
        // Splits at the line ends; start moves past both characters, and lines is 0 for the
        // header. An unfinished last line would not be counted.
        for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines)
        {
            // Five columns; the quoted note holds one separator of its own.
            const std::string line = text.substr(start, end - start);
            // The header's five columns need 4 separators. A result row has those and the one
            // inside the note, 5 in all, so a row that was read half-written would show a
            // different count.
            ASSERT_EQ(std::count(line.begin(), line.end(), ';'), lines == 0 ? 4 : 5) << line;
        }
        EXPECT_GE(lines, 2u);
    }
    // Has to come before the join, since the thread's loop ends on nothing else.
    stop = true;
    processing.join();
}

TEST_F(Results, AnEmptyHistoryGivesTheHeaderLineAlone)
{
    Serve();
    // The output columns come from the recorded results, so without any only the two fixed columns
    // remain, and the line still ends in a carriage return and a newline.
    EXPECT_EQ(Get("/results.csv").body, "ID;Time\r\n");
    EXPECT_EQ(Get("/Json/results").body, "null");
    EXPECT_EQ(PageHttpAccess::GetResultsSpreadsheet(false).find("<Row"), std::string::npos);
}

TEST_F(Results, TheWorkbookAndThePagesAreEscaped)
{
    Record(3);
    Serve();
    const HttpReply sheet = Get("/oxml/results.xml");
    std::string out;
    EXPECT_EQ(RunReader(sheet.body, "xmllint --noout {}", &out), 0) << out << sheet.body;
    // The procedure's name becomes the sheet's name inside an attribute, which is why Record uses
    // a name with brackets.
    EXPECT_NE(sheet.body.find("<Worksheet ss:Name=\"Res&lt;ults&gt;\">"), std::string::npos);
    EXPECT_NE(sheet.body.find("  <Cell><Data ss:Type=\"Number\">3.140000</Data></Cell>\n"), std::string::npos);
    EXPECT_NE(sheet.body.find("<Data ss:Type=\"String\">a;b,&quot;c&quot;\t&lt;&amp;&gt;</Data>"), std::string::npos);

    const HttpReply standalone = Get("/result/Current.htm");
    EXPECT_NE(standalone.body.find("<h1>Results (<span class='mono'>Res&lt;ults&gt;</span>)</h1>"), std::string::npos);
    EXPECT_NE(standalone.body.find("<td>a;b,&quot;c&quot;\t&lt;&amp;&gt;</td>"), std::string::npos);
    // The three closing tags with their two newlines are 9 + 8 + 7 = 24 characters, so the
    // comparison covers exactly the end of the page.
    EXPECT_EQ(standalone.body.substr(standalone.body.size() - 24), "</table>\n</body>\n</html>");
    EXPECT_EQ(standalone.body.find("<footer"), std::string::npos);
    // The page always has the duration columns, while the CSV form shows them on request only.
    EXPECT_NE(Get("/results").body.find("<th>Step3_ms</th>"), std::string::npos);
}

TEST_F(Results, OneImagesOutputsByItsIndex)
{
    Record(3);
    Serve();
    // The image's name is empty here, which leaves the two blanks in the expected text. The last
    // output is Count and equals the image number, so a row taken from another image would be
    // noticed.
    EXPECT_EQ(PythonJson(Get("/Json/outputs?index=2").body,
                         "document[\"image\"][\"index\"], document[\"image\"][\"name\"], "
                         "[p[\"value\"] for p in document[\"outputs\"][0]]"),
              "2  [3.14, 'a;b,\"c\"\\t<&>', 2]\n");
    EXPECT_EQ(Get("/Json/outputs").body.find('\n'), std::string::npos);
}

// --- log and report exports --------------------------------------------------------------

class Exports : public DataApiFixture
{
};

TEST_F(Exports, TheLogWorkbookOfMarkupOpensAsXml)
{
    // After the web server's start, whose banner goes to the log too.
    Serve();
    Log::Instance().Clear();
    // The text is passed as an argument of the format, so it reaches the log unchanged and the
    // workbook has to do the escaping.
    Log::Instance().AddFormatted(LogType::Warning, "%s", "<b>&");
    const HttpReply sheet = Get("/oxml/currentlog.xml");
    std::string out;
    EXPECT_EQ(RunReader(sheet.body, "xmllint --noout {}", &out), 0) << out << sheet.body;
    EXPECT_NE(sheet.body.find("<Worksheet ss:Name=\"Log\">"), std::string::npos);
    EXPECT_NE(sheet.body.find("<Data ss:Type=\"String\">W</Data>"), std::string::npos);
    EXPECT_EQ(sheet.body.substr(sheet.body.size() - 12), "</Workbook>\n");

    // A level of 0 removes the level member from the entries, whereas the empty value in the next
    // request leaves it in.
    EXPECT_EQ(PythonJson(Get("/Json/currentlog?level=0").body, "sorted(document[-1])"), "['message', 'time']\n");
    EXPECT_EQ(PythonJson(Get("/Json/currentlog?level=").body, "document[-1][\"level\"], document[-1][\"message\"]"),
              "W <b>&\n");
    // The two routes differ in layout: the first answers on a single line, the second with
    // indentation.
    EXPECT_EQ(Get("/Json/currentlog").body.find('\n'), std::string::npos);
    EXPECT_NE(Get("/Json/currentlog2").body.find("\n\t"), std::string::npos);
}

TEST_F(Exports, EveryXmlFormOfTheLogStaysWellFormedAfterControlBytesAndBrokenUtf8)
{
    Serve();
    // What a logged request with "%01%FF" in its query leaves, and more of its kind.
    Log::Instance().Add(LogType::Info, std::string("query a=\x01\xff&b='\"<x>\x1b[0m\xef\xbf\xbe\xed\xa0\x80\xc0\xaf") +
                                           std::string(1, '\0') + "end");
    for (const char* target : {"/xml/currentlog", "/currentlog.xml", "/xml/currentlog2", "/currentlog2.xml",
                               "/oxml/currentlog.xml", "/xml/currentreport", "/oxml/currentreport.xml"})
    {
        const HttpReply reply = Get(target);
        std::string out;
        EXPECT_EQ(RunReader(reply.body, "xmllint --noout {}", &out), 0) << target << "\n" << out << reply.body;
    }
    const std::string xml = Get("/xml/currentlog").body;
    // The two kinds of bad byte are treated differently: the control byte 01 becomes a question
    // mark, and FF, which is no UTF-8, becomes the replacement character U+FFFD.
    EXPECT_NE(xml.find("query a=?\xef\xbf\xbd&amp;b=&apos;&quot;"), std::string::npos) << xml;
}

TEST_F(Exports, TheReportExportsEveryRecordAsText)
{
    AddExposureChange(settings);
    Serve();
    EXPECT_EQ(PythonJson(Get("/Json/currentreport").body,
                         "[(e[\"group\"], e[\"oldValue\"], e[\"newValue\"]) for e in document]"),
              "[('camera', '1000', '2000')]\n");
    const HttpReply sheet = Get("/oxml/currentreport.xml");
    std::string out;
    EXPECT_EQ(RunReader(sheet.body, "xmllint --noout {}", &out), 0) << out;
    // Old and new values are kept as text even when they look like numbers, as 1000 and 2000 do
    // here.
    EXPECT_EQ(sheet.body.find("Type=\"Number\""), std::string::npos);
}

// (text, whether it stays a Number cell)
class NumberCells : public testing::TestWithParam<std::tuple<std::string, bool>>
{
};

TEST_P(NumberCells, HoldOnlyFiniteNumbers)
{
    const auto& [text, number] = GetParam();
    const std::string cell = DataText::SpreadsheetNumberCell(text);
    // Both types are checked, so a cell with neither or with both would fail as well.
    EXPECT_EQ(cell.find("ss:Type=\"Number\"") != std::string::npos, number) << cell;
    EXPECT_EQ(cell.find("ss:Type=\"String\"") != std::string::npos, !number) << cell;
}

// The refused texts include several that the C number parser would accept, such as "nan", "inf"
// and the hexadecimal form, but a spreadsheet's Number cell would not. "1e999" is refused because
// it exceeds the range of a double.
INSTANTIATE_TEST_SUITE_P(Texts, NumberCells,
                         testing::Values(std::make_tuple("12.500000", true), std::make_tuple("-3", true),
                                         std::make_tuple("1e5", true), std::make_tuple("nan", false),
                                         std::make_tuple("-nan", false), std::make_tuple("inf", false),
                                         std::make_tuple("-inf", false), std::make_tuple("1e999", false),
                                         std::make_tuple("", false), std::make_tuple("12abc", false),
                                         std::make_tuple("0x1A", false)));

// (text, XML text)
class XmlTexts : public testing::TestWithParam<std::tuple<std::string, std::string>>
{
};

TEST_P(XmlTexts, EscapeMarkupAndReplaceWhatXmlForbids)
{
    const auto& [text, xml] = GetParam();
    EXPECT_EQ(Helpers::EscapeMarkup(text, MarkupForm::Xml), xml);
}

// Characters that are valid UTF-8 but forbidden in XML, such as 01, 1F, U+FFFE and U+FFFF, become
// one question mark each; 7F is allowed and stays. Broken UTF-8 gives one replacement character
// for each byte: the encoded surrogate ED A0 80 gives three, the overlong C0 AF two, and the code
// beyond U+10FFFF four.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlTexts,
    testing::Values(std::make_tuple("<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"),
                    std::make_tuple("tab\tcr\rlf\n", "tab\tcr\rlf\n"), std::make_tuple("\x01\x1f\x7f", "??\x7f"),
                    std::make_tuple(std::string("a\0b", 3), "a?b"),
                    std::make_tuple("\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"),
                    std::make_tuple("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
                    std::make_tuple("\xc3", "\xef\xbf\xbd"), std::make_tuple("\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"),
                    std::make_tuple("\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"),
                    std::make_tuple("\xef\xbf\xbe\xef\xbf\xbf", "??"),
                    std::make_tuple("\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd")));

TEST_F(Routes, TheXmlFormOfAnyDocumentIsWellFormed)
{
    // Any JSON key is legal but few are XML names. The document has a blank, a leading digit, an
    // empty key, brackets, an invalid byte and a colon, which XML would read as a namespace
    // prefix. The values add a control byte and two numbers that are not finite.
    Json::Value document;
    document["a b"] = 1;
    document["1st"] = "x";
    document[""] = true;
    document["<tag>"]["\xff"] = Json::Value(Json::arrayValue);
    document["<tag>"]["list"].append("\x01");
    document["<tag>"]["list"].append(std::nan(""));
    document["xml:ns"] = std::numeric_limits<double>::infinity();
    const std::string xml = JsonValue::ToXml(document);
    std::string out;
    EXPECT_EQ(RunReader(xml, "xmllint --noout {}", &out), 0) << out << xml;
    EXPECT_NE(xml.find("<a_b>1</a_b>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<_1st>x</_1st>"), std::string::npos) << xml;
    Json::Value plain;
    // The member "status" is set first but comes out after "list", because JsonCpp keeps an
    // object's members sorted by name. Appending to a missing member turns it into an array.
    plain["status"]["count"] = 2;
    plain["list"].append("a");
    EXPECT_EQ(JsonValue::ToXml(plain),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<root>\n  <list>\n    <item0>a</item0>\n"
              "  </list>\n  <status>\n    <count>2</count>\n  </status>\n</root>\n");
}

TEST(Spreadsheet, TheHeadIsFixedUpToTheSheetName)
{
    const std::string head = DataText::SpreadsheetHeader("Report");
    // 426 bytes stand in front of the name, "Report" has 6, and the 11 after it run from the
    // closing quote to the newline behind the table tag.
    EXPECT_EQ(head.size(), 426u + 6u + 11u);
    EXPECT_NE(head.find("<Worksheet ss:Name=\"Report\">\n<Table>\n"), std::string::npos);
}

// --- file lists and the procedures' JSON files -------------------------------------------

class Files : public DataApiFixture
{
  protected:
    // Creates the missing parent folders too, so tests can name a file in a data folder that does
    // not exist yet. An existing file is overwritten.
    void Touch(const std::string& path, const std::string& text = "x")
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }
};

TEST_F(Files, ImagesAreListedByExtensionInByteOrderWithEscapedLinks)
{
    const std::string folder = sandbox.Path() + "shots";
    settings.directoryImage.value = folder;
    Touch(folder + "/a.PNG");
    Touch(folder + "/B.jpg");
    Touch(folder + "/note.txt");
    Touch(folder + "/x' onclick='y<z>.png");
    Serve();
    // In byte order the capital B comes before the small a. The extension is compared without
    // regard to case, so "a.PNG" is listed, and the text file is left out.
    EXPECT_EQ(PythonJson(Get("/images.json").body, "[e[\"name\"] for e in document[\"images\"]]"),
              "['B.jpg', 'a.PNG', \"x' onclick='y<z>.png\"]\n");
    const HttpReply html = Get("/images");
    // The name is escaped twice in different ways: percent codes inside the link's address and
    // character references in the visible text.
    EXPECT_NE(html.body.find("<a class='mono' href='/images/x%27%20onclick%3D%27y%3Cz%3E.png'>x&#39; "
                             "onclick=&#39;y&lt;z&gt;.png</a>"),
              std::string::npos)
        << html.body;
    // A raw quote would end the href attribute and turn the rest of the file's name into an event
    // handler of the link.
    EXPECT_EQ(html.body.find("onclick='y"), std::string::npos);
    // Deleting the folder while the server runs shows that a missing one gives a null list and not
    // an error.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(Get("/Json/images").body, "{\n\t\"images\" : null\n}");
}

TEST_F(Files, FileNamesWithControlBytesOrBrokenUtf8KeepTheXmlListsWellFormed)
{
    const std::string folder = sandbox.Path() + "shots";
    // Both lists read the same folder and choose by extension, so the two broken image names and
    // the broken video name are covered by separate routes.
    settings.directoryImage.value = folder;
    settings.directoryVideo.value = folder;
    Touch(folder + "/bell\x07.png");
    Touch(folder + "/latin\xe9\xff.jpg");
    Touch(folder + "/esc\x1b<&>.mp4");
    Serve();
    for (const char* target : {"/xml/images", "/images.xml", "/xml/videos"})
    {
        const HttpReply reply = Get(target);
        ASSERT_EQ(reply.status, 200) << target;
        std::string out;
        EXPECT_EQ(RunReader(reply.body, "xmllint --noout {}", &out), 0) << target << "\n" << out << reply.body;
    }
    const std::string images = Get("/xml/images").body;
    // The same replacements as in the log apply to file names: a question mark for the control
    // byte and one replacement character for each of the two invalid bytes.
    EXPECT_NE(images.find("bell?.png"), std::string::npos) << images;
    EXPECT_NE(images.find("latin\xef\xbf\xbd\xef\xbf\xbd.jpg"), std::string::npos) << images;
}

TEST_F(Files, TheRtccListKeepsItsWrapperKey)
{
    settings.directoryRtcc.value = sandbox.Path() + "rtcc";
    Touch(settings.directoryRtcc.value + "/s.py");
    Serve();
    EXPECT_EQ(PythonJson(Get("/Json/rtccs").body, "list(document)"), "['rtcss']\n");
}

TEST_F(Files, JsonFilesAreWrittenReadListedAndDeletedInTheStepsDataFolder)
{
    SettingsProcessing& step = settings.processing[1];
    step.procedurePath.value = sandbox.Path() + "procedures";
    step.procedureName.value = "Blobs";
    std::filesystem::create_directories(step.procedurePath.value + "/Blobs");
    Serve();
    // The folders and the extension in the name are dropped, so "../../x/conf.txt" ends up as
    // conf.json in the step's own data folder and cannot lead out of it.
    const std::string write = "{\"index\":1,\"name\":\"../../x/conf.txt\",\"value\":{\"a\":1}}";
    // The data folder does not exist yet. The first write makes it but reports failure, and the
    // same request then succeeds.
    EXPECT_EQ(PythonJson(Post("/WriteJsonFile", write).body, "document"), "{'success': False}\n");
    EXPECT_EQ(PythonJson(Post("/WriteJsonFile", write).body, "document"), "{'success': True}\n");
    EXPECT_TRUE(std::filesystem::exists(step.GetDataFolder() + "conf.json"));
    EXPECT_EQ(PythonJson(Post("/ReadJsonFile", "{\"index\":1,\"name\":\"conf\"}").body, "document"),
              "{'success': True, 'value': {'a': 1}}\n");
    // The list gives names without the extension, in the form that the read and delete requests
    // take.
    EXPECT_EQ(PythonJson(Post("/GetJsonFiles", "{\"index\":1}").body, "[f[\"name\"] for f in document[\"files\"]]"),
              "['conf']\n");
    EXPECT_EQ(PythonJson(Post("/DeleteJsonFile", "{\"index\":1,\"name\":\"conf\"}").body, "document"),
              "{'result': True}\n");
    // Deleting a second time is reported as failure, since there is no file left to remove.
    EXPECT_EQ(PythonJson(Post("/DeleteJsonFile", "{\"index\":1,\"name\":\"conf\"}").body, "document"),
              "{'result': False}\n");
    EXPECT_EQ(PythonJson(Post("/ReadJsonFile", "{\"index\":1,\"name\":\"conf\"}").body, "document"),
              "{'success': False, 'value': {}}\n");
}

// (route, body with an index of the wrong type, failure reply)
class WrongIndex : public Files, public testing::WithParamInterface<std::tuple<std::string, std::string>>
{
};

TEST_P(WrongIndex, AnswersTheRoutesFailureReply)
{
    Serve();
    const auto [route, expected] = GetParam();
    // Text, an array and an object are the wrong type, and 1e12 is a number that does not fit an
    // int.
    for (const char* index : {"\"1\"", "[1]", "{}", "1e12"})
    {
        const HttpReply reply = Post(route, std::string("{\"name\":\"a\",\"value\":1,\"index\":") + index + "}");
        EXPECT_EQ(reply.status, 200) << route << index;
        EXPECT_EQ(JsonValue(reply.body).ToCompactString(), expected) << route << index;
    }
    // The replies alone would not show whether the index was checked or a conversion threw and was
    // caught further up; a logged exception would.
    EXPECT_EQ(CountLog("Exception"), 0) << AllLogText();
}

INSTANTIATE_TEST_SUITE_P(Routes, WrongIndex,
                         testing::Values(std::make_tuple("/WriteJsonFile", "{\"success\":false}"),
                                         std::make_tuple("/ReadJsonFile", "{\"success\":false,\"value\":{}}"),
                                         std::make_tuple("/DeleteJsonFile", "{\"result\":false}"),
                                         std::make_tuple("/GetJsonFiles", "{\"files\":[]}")));

TEST_F(Files, TheDataFolderIsMadeWithTheProceduresOwnFolder)
{
    SettingsProcessing& step = settings.processing[0];
    step.procedurePath.value = sandbox.Path() + "procedures";
    step.procedureName.value = "PinCheck";
    // Only the folder of all procedures exists, not the one named PinCheck, so the first write has
    // to create two levels.
    std::filesystem::create_directories(step.procedurePath.value);
    Serve();
    const std::string write = "{\"index\":0,\"name\":\"conf\",\"value\":[1]}";
    EXPECT_EQ(PythonJson(Post("/WriteJsonFile", write).body, "document"), "{'success': False}\n");
    EXPECT_TRUE(std::filesystem::is_directory(step.GetDataFolder()));
    EXPECT_EQ(PythonJson(Post("/WriteJsonFile", write).body, "document"), "{'success': True}\n");
    EXPECT_TRUE(std::filesystem::exists(step.GetDataFolder() + "conf.json"));
}

// (body) a body that does not parse, or names no usable file: nothing is written, read or
// deleted, and no other file is touched.
class UnusableDataRequest : public Files, public testing::WithParamInterface<std::string>
{
};

TEST_P(UnusableDataRequest, ChangesNoFile)
{
    SettingsProcessing& step = settings.processing[1];
    step.procedurePath.value = sandbox.Path() + "procedures";
    step.procedureName.value = "Blobs";
    // Each file is what a careless reading of some body would hit: "plain" for a name cut at its
    // zero byte, ".json" for an empty name, and "plain.json" for a name with its control
    // characters dropped.
    Touch(step.GetDataFolder() + "plain", "keep");
    Touch(step.GetDataFolder() + ".json", "keep");
    Touch(step.GetDataFolder() + "plain.json", "{\"a\":1}");
    Serve();
    const std::string body = GetParam();
    EXPECT_EQ(JsonValue(Post("/WriteJsonFile", body).body).ToCompactString(), "{\"success\":false}") << body;
    EXPECT_EQ(JsonValue(Post("/ReadJsonFile", body).body).ToCompactString(), "{\"success\":false,\"value\":{}}")
        << body;
    EXPECT_EQ(JsonValue(Post("/DeleteJsonFile", body).body).ToCompactString(), "{\"result\":false}") << body;
    for (const char* name : {"plain", ".json", "plain.json"})
        EXPECT_TRUE(std::filesystem::exists(step.GetDataFolder() + name)) << name << " after " << body;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(step.GetDataFolder()))
        names.push_back(entry.path().filename().string());
    // Counting the entries also finds a file that was newly written under an unexpected name.
    EXPECT_EQ(names.size(), 3u) << body;
}

// The control characters are JSON escapes, so they appear in the name only after parsing. "a/"
// names a folder and leaves no file name, and the last five bodies are no JSON, or JSON that is
// not an object.
INSTANTIATE_TEST_SUITE_P(Bodies, UnusableDataRequest,
                         testing::Values("{\"index\":1,\"name\":\"plain\\u0000\",\"value\":1}",
                                         "{\"index\":1,\"name\":\"pla\\u0001in\",\"value\":1}",
                                         "{\"index\":1,\"name\":\"plain\\n\",\"value\":1}",
                                         "{\"index\":1,\"name\":\"\",\"value\":1}", "{\"index\":1,\"value\":1}",
                                         "{\"index\":1,\"name\":7,\"value\":1}",
                                         "{\"index\":1,\"name\":\"a/\",\"value\":1}", "not json", "[1]", "null",
                                         "\"plain\"", ""));

TEST_F(Files, TheListOfDataFilesRefusesABodyThatDoesNotParse)
{
    SettingsProcessing& step = settings.processing[1];
    step.procedurePath.value = sandbox.Path() + "procedures";
    step.procedureName.value = "Blobs";
    // The files are in step 1, so the empty body can list them only by falling back to the active
    // step.
    settings.activeWebInterface.SetUnchecked(1);
    Touch(step.GetDataFolder() + "a.json", "{}");
    Serve();
    EXPECT_EQ(PythonJson(Post("/GetJsonFiles", "").body, "[f[\"name\"] for f in document[\"files\"]]"), "['a']\n");
    // A body that is broken must not be treated like an empty one; falling back here would list
    // the files of a step nobody asked for.
    EXPECT_EQ(JsonValue(Post("/GetJsonFiles", "{index").body).ToCompactString(), "{\"files\":[]}");
}

// --- help page -------------------------------------------------------------------------

class Help : public DataApiFixture
{
};

TEST_F(Help, ShowsTheSwitchesAndLinksWithoutButtons)
{
    settings.camera.useStrobe.value = false;
    settings.customize.showDocumentation.value = false;
    Serve();
    const HttpReply reply = Get("/help");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<h1>HTTP Interface</h1>"), std::string::npos);
    // The blank in front of the closing bracket is where the checked attribute would stand.
    EXPECT_NE(reply.body.find("<input type='checkbox' name='useStrobe' id='useStrobe' >"), std::string::npos);
    EXPECT_NE(reply.body.find("function submitProcessing(){\n  const val = {useProcessing: "
                              "document.getElementById('useProcessing').checked};\n  submitForm('UseProcessing', "
                              "'useProcessing', val);\n}\n"),
              std::string::npos);
    EXPECT_NE(reply.body.find("<a href='/results'>/results</a><br><a href='/results.csv'>/results.csv</a>"),
              std::string::npos);
    EXPECT_EQ(reply.body.find("/doc/manual.pdf"), std::string::npos);
    EXPECT_EQ(reply.body.find(":8888/lab"), std::string::npos);
    EXPECT_EQ(reply.body.find("<button class='button' style='margin-bottom:24px'"), std::string::npos);

    settings.customize.showDocumentation.value = true;
    // The check is replaced by a function that answers at once, so the link can be tested without
    // a running JupyterLab. The second request shows that both changes take effect without
    // restarting the server.
    PageHttpAccess::SetJupyterLabCheck([] { return true; });
    const HttpReply more = Get("/help");
    EXPECT_NE(more.body.find("href='/rest-api/rest-api.html' target='Quorix_Manual'"), std::string::npos);
    EXPECT_NE(more.body.find(":8888/lab' target='Quorix_Juypter'"), std::string::npos);
}

// The device address is the loopback one for as long as it lives.
class LoopbackDeviceAddress
{
  public:
    // Doing this in an object's lifetime means that the interface name is put back even when a
    // failed assertion leaves the test early.
    LoopbackDeviceAddress() { Helpers::SetInterfaceName("lo"); }
    ~LoopbackDeviceAddress() { Helpers::SetInterfaceName(""); }
    // Not copyable, because the destructor of a copy would reset the interface name while the
    // original is still in use.
    LoopbackDeviceAddress(const LoopbackDeviceAddress&) = delete;
    LoopbackDeviceAddress& operator=(const LoopbackDeviceAddress&) = delete;
};

TEST_F(Help, TheExamplesNameThePortTheServerIsBoundTo)
{
    LoopbackDeviceAddress loopback;
    // The expected addresses below are written with this IP, so without the loopback interface the
    // test stops here with a plain reason.
    ASSERT_EQ(Helpers::GetCurrentIp(), "127.0.0.1");
    // Configured as 0: the server took a free port of its own.
    Serve();
    const std::string bound = "127.0.0.1:" + std::to_string(serving->port);
    ASSERT_NE(serving->port, 0);
    const HttpReply reply = Get("/help");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("<b>POST</b> http://" + bound + "/<code style='color:blue'>URL</code>"),
              std::string::npos);
    for (const char* route : {"IsGrabbing", "GetSetting"})
        EXPECT_NE(reply.body.find("style='color:darkblue'>http://" + bound + "/</code><code style='color:blue'>" +
                                  route + "</code>"),
                  std::string::npos)
            << route;
    // Neither an address without a port nor one with the configured port 0 may remain, since a
    // reader could not use it to reach this server.
    EXPECT_EQ(reply.body.find("http://127.0.0.1/"), std::string::npos);
    EXPECT_EQ(reply.body.find("http://127.0.0.1:0/"), std::string::npos);

    // The JupyterLab link keeps its own port.
    PageHttpAccess::SetJupyterLabCheck([] { return true; });
    const HttpReply jupyter = Get("/help");
    EXPECT_NE(jupyter.body.find("<a href='http://127.0.0.1:8888/lab' target='Quorix_Juypter'>127.0.0.1:8888/lab</a>"),
              std::string::npos);
    // The check is set through a static method and would outlast the test, so it is cleared for
    // whatever runs next.
    PageHttpAccess::SetJupyterLabCheck({});
}

} // namespace
