/*
 * Compares the resources embedded in the program with the source files they are made of, first
 * through GetResource and the table rows, then in the replies of a running server. Source files
 * are read at run time and compared byte for byte, after decompression where an entry is stored as
 * a gzip stream. Tests that need replies call ServeWithIndex first and then send raw requests with
 * Exchange or run curl. Some tests replace the company logo or symbol while the program runs and
 * expect the stored image back once the replacement is taken away.
 */
#include "WebServerFixture.h"

#include "core/ProgramRunner.h"
#include "settings/Settings.h"
#include "web/pages/PageIndex.h"
#include "web/server/Resource.h"
#include "web/server/ResourceTable.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// The build has to define QUORIX_SOURCE_DIR as the root of the source tree, since the paths in the
// tests are relative to it.
const std::string Source = QUORIX_SOURCE_DIR;
constexpr const char* Curl = "/usr/bin/curl";

// A file that cannot be opened gives an empty string, not an error. StoredResources therefore
// asserts that the original is not empty before it compares.
std::string ReadSource(const std::string& relative)
{
    std::ifstream file(Source + "/" + relative, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The size is passed along because images and gzip streams may hold NUL bytes, at which a plain C
// string would end.
std::string Bytes(const EmbeddedResource& resource)
{
    return std::string(reinterpret_cast<const char*>(resource.data), resource.size);
}

// The file a gzip stream holds ("" when it is not one).
std::string Gunzip(const std::string& stream)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a raw deflate
    // or zlib stream ends in an error and gives "".
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return {};
    // The cast is needed for zlib's non-const input pointer; inflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[65536];
    int result = Z_OK;
    while (result == Z_OK)
    {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof(buffer);
        // Each round fills the buffer anew and appends what was written: with avail_out at 0 that
        // is all 65536 bytes. A stream that is cut short also ends the loop, because inflate
        // returns Z_BUF_ERROR once it can make no progress.
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - z.avail_out);
    }
    inflateEnd(&z);
    // Z_STREAM_END is reached only when the checksum and length in the trailer match, so partial
    // output before an error is thrown away.
    return result == Z_STREAM_END ? out : std::string();
}

// Sends no Accept-Encoding, so entries stored as gzip come back decompressed. The empty line at
// the end completes the request head.
std::string Get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// The first empty line separates head and body, and the 4 skips its "\r\n\r\n". A reply without
// one counts as having no body.
std::string Body(const std::string& reply)
{
    auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Searches the whole text, body included, and minds the case, so header names must be written just
// as the server sends them.
bool Has(const std::string& reply, const std::string& line)
{
    return reply.find(line) != std::string::npos;
}

class Resources : public WebServerFixture
{
  protected:
    // The web server's own routes and the index page's defaults, then serving.
    void ServeWithIndex()
    {
        // Both sets of routes are registered before Serve, so the first request already finds
        // them.
        Web().RegisterBuiltInRoutes();
        index = std::make_unique<PageIndex>(Web().GetHttpServer(), Web().GetHttpsServer());
        Serve();
    }

    void TearDown() override
    {
        // The base fixture is taken down first, so the PageIndex outlives whatever that step still
        // runs. In tests that never called ServeWithIndex the pointer is null and the reset does
        // nothing.
        WebServerFixture::TearDown();
        index.reset();
    }

    // With the default limit curl gives up after 10 seconds and the runner after 15, so a stuck
    // transfer ends with curl's own message. -s hides the progress display and -S keeps the error
    // messages in spite of it.
    ProgramResult RunCurl(std::vector<std::string> arguments, std::chrono::seconds limit = 10s)
    {
        arguments.insert(arguments.begin(), {"-s", "-S", "--max-time", std::to_string(limit.count())});
        return ProgramRunner::RunFile(Curl, arguments, limit + 5s);
    }

    std::unique_ptr<PageIndex> index;
};

// the table

// (name, the file it is made of, stored as gzip)
using Stored = std::tuple<std::string, std::string, bool>;
// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StoredResources : public Resources, public testing::WithParamInterface<Stored>
{
};

TEST_P(StoredResources, HoldTheirFileAsItIsOrAsAReproducibleGzipStream)
{
    auto [name, file, gzip] = GetParam();
    EmbeddedResource resource = GetResource(name);
    // A name that is not in the table gives size 0, and the comparisons below would say little
    // about it.
    ASSERT_GT(resource.size, 0u) << name;
    const std::string original = ReadSource(file);
    ASSERT_FALSE(original.empty()) << file;
    EXPECT_EQ(resource.gzip, gzip);
    if (!gzip)
    {
        EXPECT_EQ(Bytes(resource), original);
        return;
    }
    const std::string stream = Bytes(resource);
    EXPECT_EQ(Gunzip(stream), original);
    // No time stamp and no file name in the header: the bytes depend on the file alone.
    ASSERT_GE(stream.size(), 10u);
    // The fixed part of a gzip header is 10 bytes long. Bytes 4 to 7 hold the time stamp, and bit
    // 0x08 of the flags in byte 3 announces a file name.
    EXPECT_EQ(stream.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(stream[3] & 0x08, 0);
}

// The six entries marked true are the same six as in GzipStored, so a change in how an entry is
// stored has to be made in both places.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredResources,
    testing::Values(Stored{"vue.js", "web/node_modules/vue/dist/vue.min.js", true},
                    Stored{"vuetify.js", "web/node_modules/vuetify/dist/vuetify.min.js", true},
                    Stored{"vue-i18n.js", "web/node_modules/vue-i18n/dist/vue-i18n.min.js", true},
                    Stored{"rapidoc.js", "web/node_modules/rapidoc/dist/rapidoc-min.js", true},
                    Stored{"rest-api.yaml", "web/resources/rest-api.yaml", true},
                    Stored{"vuetify.css", "web/node_modules/vuetify/dist/vuetify.min.css", true},
                    Stored{"httpvueloader.js", "web/node_modules/http-vue-loader/src/httpVueLoader.js", false},
                    Stored{"extra.css", "web/resources/extra.css", false},
                    Stored{"TalvoSmall.png", "web/resources/TalvoSmall.png", false},
                    Stored{"LogoScada.png", "web/resources/LogoScada.png", false},
                    Stored{"LogoVuetify.svg", "web/resources/LogoVuetify.svg", false},
                    // The same files the industrial interfaces hold
                    Stored{"SC.FMT", "industrial/scada/SC.FMT", false},
                    Stored{"GigEDescription.xml", "industrial/gigevision/GigEDescription.xml", false},
                    Stored{"materialicons.woff2", "web/node_modules/material-icons/iconfont/material-icons.woff2",
                           false}));

// the whole table

// Every name the interface and the industrial interfaces reach, in table order.
const char* const WholeTable[] = {
    // Scripts
    "main.js", "dashcam.js", "production.js", "locale.js", "vue.js", "vuetify.js", "httpvueloader.js", "vue-i18n.js",
    "prism.js", "mousetrap.js", "rapidoc.js", "components.js",
    // PNG images
    "TalvoSmall.png", "LogoHalcon.png", "LogoI18n.png", "LogoTalvo.png", "LogoOpcUa.png", "LogoRapiDoc.png",
    "LogoScada.png",
    // SVG images
    "LogoOpenCV.svg", "LogoCpp.svg", "LogoMousetrap.svg", "LogoPrism.svg", "LogoPython.svg", "LogoChrome.svg",
    "LogoEdge.svg", "LogoFirefox.svg", "LogoOpera.svg", "LogoJupyter.svg", "LogoGigEVision.svg", "LogoVueJs.svg",
    "LogoVuetify.svg", "LogoQuorix.svg", "Empty.svg", "Extension.svg",
    // Components
    "NavigationMain.vue", "CardError.vue", "CardDashcam.vue", "CardNotFound.vue", "CardLive.vue", "CardProduction.vue",
    "DlgAdmin.vue", "DlgNeuvo.vue", "DlgDigitalIo.vue", "DlgExit.vue", "DlgInfo.vue", "DlgLog.vue", "DlgQuestion.vue",
    "DlgQuestionOverwrite.vue", "DlgSaveImage.vue", "DlgSaveResults.vue", "DlgSelectFile.vue", "DlgSetupAoi.vue",
    "DlgSetupCamera.vue", "DlgSetupFiles.vue", "DlgSetupGeneral.vue", "DlgSetupIllumination.vue", "DlgSetupInput.vue",
    "DlgSetupIp.vue", "DlgSetupOverlay.vue", "DlgSetupProcedure.vue", "DlgSetupRectify.vue", "DlgCreateRectify.vue",
    "DlgCreateShading.vue", "DlgSetupRtcc.vue", "DlgSetupSensor.vue", "DlgSetupSO.vue", "DlgSetupTime.vue",
    "DlgStatistics.vue", "DlgViewImage.vue", "DlgViewText.vue", "DlgUpload.vue", "FooterMain.vue",
    "SnackbarMessage.vue",
    // Documents
    "changelog.html", "nopage.html", "rest-api.html", "rest-api.yaml",
    // Style sheets
    "extra.css", "vuetify.css", "prism.css", "prism-dark.css",
    // Fonts
    "roboto-500.woff2", "roboto-700.woff2", "roboto-regular.woff2", "roboto-mono.woff2", "materialicons.woff2",
    // Data files
    "SC.FMT", "GigEDescription.xml"};

// The entries stored as gzip streams: the large minified libraries and the OpenAPI text.
const std::set<std::string> GzipStored = {"vue.js",     "vuetify.js",    "vue-i18n.js",
                                          "rapidoc.js", "rest-api.yaml", "vuetify.css"};

// Entries the table holds beyond those: shared parts of our own components.
const std::set<std::string> OwnExtras = {"DlgFrame.vue"};

// The content type that belongs to a name, by its extension ("" for an extension the
// table has no type for).
std::string TypeOfName(const std::string& name)
{
    // Handled before the list because .FMT has no row there.
    if (name == "SC.FMT")
        return "application/octet-stream";
    static const std::pair<const char*, const char*> types[] = {
        {".js", "application/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".vue", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".yaml", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // The extension runs from the last dot and includes it, so "prism-dark.css" gives ".css". The
    // comparison minds the case.
    const std::string extension = std::filesystem::path(name).extension().string();
    for (const auto& [ending, type] : types)
        if (extension == ending)
            return type;
    // A new kind of file needs a row above; until then its stored type is compared with an empty
    // one.
    return {};
}

// Whether the bytes (a file, not a gzip stream) look like a file of that type: the magic
// bytes of the binary formats, and no NUL byte in a text.
testing::AssertionResult LooksLike(const std::string& type, const std::string& bytes)
{
    if (bytes.empty())
        return testing::AssertionFailure() << "no bytes";
    // A type without a row here, such as application/octet-stream, is not checked for its first
    // bytes.
    static const std::pair<const char*, std::string> magic[] = {
        {"image/png", "\x89PNG\r\n\x1a\n"},
        {"font/woff2", "wOF2"},
        {"text/xml; charset=utf-8", "<?xml"},
    };
    // rfind with position 0 can match only at the very start, so it works as a "starts with" test.
    for (const auto& [kind, start] : magic)
        if (type == kind && bytes.rfind(start, 0) != 0)
            return testing::AssertionFailure() << "does not start as a " << kind << " file";
    // An XML declaration or a comment may come before the svg element, so its tags are searched
    // anywhere in the text.
    if (type == "image/svg+xml; charset=utf-8" &&
        (bytes.find("<svg") == std::string::npos || bytes.find("</svg>") == std::string::npos))
        return testing::AssertionFailure() << "holds no svg element";
    if (type.find("charset=utf-8") != std::string::npos && bytes.find('\0') != std::string::npos)
        return testing::AssertionFailure() << "a text with a NUL byte";
    return testing::AssertionSuccess();
}

// A damaged gzip stream gives "" here, which LooksLike then reports as "no bytes".
std::string FileOf(const EmbeddedResource& resource)
{
    return resource.gzip ? Gunzip(Bytes(resource)) : Bytes(resource);
}

class TableEntries : public Resources, public testing::WithParamInterface<const char*>
{
};

TEST_P(TableEntries, AreStoredWithTheTypeOfTheirExtensionAndTheirGzipFlag)
{
    const std::string name = GetParam();
    EmbeddedResource resource = GetResource(name);
    ASSERT_GT(resource.size, 0u);
    ASSERT_NE(resource.data, nullptr);
    EXPECT_EQ(resource.contentType, TypeOfName(name));
    // Compared in both directions: an entry that is missing from GzipStored but stored as gzip
    // fails just like the opposite.
    EXPECT_EQ(resource.gzip, GzipStored.count(name) == 1);
    EXPECT_TRUE(LooksLike(TypeOfName(name), FileOf(resource)));
}

INSTANTIATE_TEST_SUITE_P(Table, TableEntries, testing::ValuesIn(WholeTable),
                         [](const testing::TestParamInfo<const char*>& info)
                         {
                             // Test names may hold only letters, digits and underscores, so
                             // "prism-dark.css" becomes "prism_dark_css". Names in WholeTable must
                             // still differ after this change. The cast matters because isalnum is
                             // undefined for negative char values.
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(Resources, TheTableHoldsEachNameOnceAndNoneBeyondTheListedOnes)
{
    // Filling the set also finds a name that was written twice in WholeTable.
    std::set<std::string> listed;
    for (const char* name : WholeTable)
        EXPECT_TRUE(listed.insert(name).second) << name;
    std::set<std::string> rows;
    // Goes through the rows themselves, since a lookup by name could not show a duplicate. This
    // direction finds rows that nobody listed; TableEntries finds listed names that have no row. A
    // name in OwnExtras is allowed but not required.
    for (std::size_t i = 0; i < ResourceRowCount; ++i)
    {
        const std::string name = ResourceRows[i].name;
        // A second row of a name would never be reached: the first one wins.
        EXPECT_TRUE(rows.insert(name).second) << name << " is in the table twice";
        EXPECT_TRUE(listed.count(name) || OwnExtras.count(name)) << name << " is not a listed resource";
        EXPECT_EQ(ResourceRows[i].contentType, TypeOfName(name)) << name;
    }
}

TEST_F(Resources, PrismHoldsItsCoreAndTheThreeLanguagesInOrder)
{
    // The parts are joined with nothing between them. The core has to come first because it
    // creates the Prism object that the language files extend.
    std::string expected;
    for (const char* part : {"core", "markup", "log", "python"})
        expected += ReadSource(std::string("web/node_modules/prismjs/components/prism-") + part + ".min.js");
    EXPECT_EQ(Bytes(GetResource("prism.js")), expected);
}

TEST_F(Resources, NamesAreExactAndTheEntryPagesAreNotInTheTable)
{
    // Covers wrong case, the entry pages, certificate names, the empty name and a name with its
    // folder. A miss is a resource with null data, size 0, no type and no gzip flag.
    for (const char* name : {"Vue.js", "vue.JS", "index.html", "production.html", "dashcam.html", "certificate.key",
                             "certificate.crt", "", "fromres/vue.js"})
    {
        EmbeddedResource resource = GetResource(name);
        EXPECT_EQ(resource.size, 0u) << name;
        EXPECT_EQ(resource.data, nullptr) << name;
        EXPECT_TRUE(resource.contentType.empty()) << name;
        EXPECT_FALSE(resource.gzip) << name;
    }
    // Their bytes: tests/web/ComponentListTest.cpp.
    EXPECT_GT(GetIndexHtml().size, 0u);
    // The entry pages have functions of their own and cannot be reached by name through
    // GetResource.
    EXPECT_GT(GetProductionHtml().size, 0u);
    EXPECT_GT(GetDashcamHtml().size, 0u);
}

// the routes

// (path, content type, gzip)
using Served = std::tuple<std::string, std::string, bool>;
class ServedResources : public Resources, public testing::WithParamInterface<Served>
{
};

TEST_P(ServedResources, AnswerTheStoredBytesWithTheTypeOfTheirExtension)
{
    auto [path, type, gzip] = GetParam();
    ServeWithIndex();
    // The request accepts gzip, so even a compressed entry is expected exactly as stored, with the
    // stored size as its length.
    const std::string reply =
        Exchange("GET " + path + " HTTP/1.1\r\nHost: test\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_TRUE(Has(reply, "Content-Type: " + type + "\r\n")) << reply.substr(0, 300);
    EXPECT_TRUE(Has(reply, "Cache-Control: no-cache\r\n"));
    EXPECT_TRUE(Has(reply, "X-Content-Type-Options: nosniff\r\n"));
    EXPECT_EQ(Has(reply, "Content-Encoding: gzip\r\n"), gzip) << reply.substr(0, 300);
    // The name is what follows the last slash: "/processing/fromres/nopage.html" is looked up as
    // "nopage.html".
    EmbeddedResource resource = GetResource(path.substr(path.rfind('/') + 1));
    EXPECT_TRUE(Has(reply, "Content-Length: " + std::to_string(resource.size) + "\r\n")) << reply.substr(0, 300);
    EXPECT_EQ(Body(reply), Bytes(resource));
}

TEST_F(Resources, AClientThatTakesNoGzipGetsTheStoredStreamDecompressed)
{
    ServeWithIndex();
    // One request has no Accept-Encoding at all, the other lists encodings without gzip. In both,
    // Content-Length must be the size of the decompressed file, not that of the stored stream.
    for (const char* accepts : {"", "Accept-Encoding: br, deflate\r\n"})
    {
        const std::string reply =
            Exchange("GET /fromres/vue.js HTTP/1.1\r\nHost: test\r\n" + std::string(accepts) + "\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
        EXPECT_FALSE(Has(reply, "Content-Encoding")) << reply.substr(0, 300);
        const std::string original = ReadSource("web/node_modules/vue/dist/vue.min.js");
        EXPECT_TRUE(Has(reply, "Content-Length: " + std::to_string(original.size()) + "\r\n")) << reply.substr(0, 300);
        EXPECT_EQ(Body(reply), original);
    }
}

TEST_F(Resources, TheRestFolderOpensTheDocumentationPageWhichLinksBackToTheInterface)
{
    ServeWithIndex();
    // The folder path is answered with the page itself, not with a redirect, and the trailing
    // slash makes the browser resolve the page's relative links below /rest-api/.
    const std::string reply = Exchange(Get("/rest-api/"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_TRUE(Has(reply, "Content-Type: text/html")) << reply.substr(0, 300);
    const std::string page = Body(reply);
    EXPECT_EQ(page, ReadSource("web/resources/rest-api.html"));
    EXPECT_TRUE(Has(page, "href=\"/main\""));
    // Its relative links reach the resources from there.
    EXPECT_EQ(Exchange(Get("/rest-api/rapidoc.js")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, ServedResources,
                         testing::Values(Served{"/fromres/vue.js", "application/javascript; charset=utf-8", true},
                                         Served{"/rest-api/rest-api.yaml", "text/plain; charset=utf-8", true},
                                         Served{"/fromres/vuetify.css", "text/css; charset=utf-8", true},
                                         Served{"/fromres/NavigationMain.vue", "text/html; charset=utf-8", false},
                                         Served{"/fromres/DlgNeuvo.vue", "text/html; charset=utf-8", false},
                                         Served{"/fromres/LogoQuorix.svg", "image/svg+xml; charset=utf-8", false},
                                         Served{"/fromres/LogoTalvo.png", "image/png", false},
                                         Served{"/fromres/roboto-mono.woff2", "font/woff2", false},
                                         Served{"/processing/fromres/nopage.html", "text/html; charset=utf-8", false},
                                         Served{"/rest-api/rest-api.html", "text/html; charset=utf-8", false}));

TEST_F(Resources, TheNeuvoDialogIsAnEmptyCardOf74Bytes)
{
    ServeWithIndex();
    const std::string body = Body(Exchange(Get("/fromres/DlgNeuvo.vue")));
    // 38 bytes of template, a line feed, 25 bytes from the script tag to the braces, a line feed
    // and the 9 bytes of the closing tag make 74. A final line feed in the file would make it 75
    // and fail the test.
    EXPECT_EQ(body, "<template><v-card></v-card></template>\n<script>module.exports={}\n</script>");
    EXPECT_EQ(body.size(), 74u);
}

TEST_F(Resources, UnknownNamesAnswer404WithAnEmptyBodyAndNoType)
{
    ServeWithIndex();
    // These paths fit the pattern of the resource routes, so an unknown name ends there with a 404
    // and does not fall through to the default page.
    for (const char* path : {"/fromres/Vue.js", "/fromres/index.html", "/fromres/certificate.key",
                             "/rest-api/nothing.yaml", "/processing/fromres/none.css"})
    {
        const std::string reply = Exchange(Get(path));
        EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path << "\n" << reply;
        EXPECT_TRUE(Has(reply, "Content-Length: 0\r\n")) << reply;
        EXPECT_FALSE(Has(reply, "Content-Type")) << reply;
        EXPECT_EQ(Body(reply), "") << path;
    }
}

TEST_F(Resources, TheThreeFormsOfAResourcePathGiveTheSameReply)
{
    ServeWithIndex();
    // Whole replies are compared, head included, so a header that differs from one request to the
    // next would fail the test too.
    const std::string direct = Exchange(Get("/fromres/extra.css"));
    EXPECT_EQ(direct.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << direct;
    EXPECT_EQ(Exchange(Get("/processing/fromres/extra.css")), direct);
    EXPECT_EQ(Exchange(Get("/rest-api/extra.css")), direct);
}

TEST_F(Resources, NamesOutsideThePatternReachTheDefaultPage)
{
    ServeWithIndex();
    // Two dots, or a sub-folder below "fromres": the default page, which sends a path
    // with a folder back to "/".
    for (const char* path : {"/fromres/a.b.js", "/fromres/sub/vue.js", "/rest-api/sub/rest-api.yaml"})
    {
        std::string reply = Exchange(Get(path));
        EXPECT_TRUE(Has(Body(reply), "window.location='/';")) << path << "\n" << reply;
    }
    // A point in the favicon route is a wildcard.
    std::string reply = Exchange(Get("/faviconXico"));
    EXPECT_TRUE(Has(reply, "Content-Type: image/png\r\n")) << reply.substr(0, 300);
}

TEST_F(Resources, RobotsGetExactly34BytesOfPlainText)
{
    ServeWithIndex();
    const std::string reply = Exchange(Get("/robots.txt"));
    EXPECT_TRUE(Has(reply, "Content-Type: text/plain\r\n")) << reply;
    EXPECT_TRUE(Has(reply, "Content-Length: 34\r\n")) << reply;
    EXPECT_FALSE(Has(reply, "Content-Encoding"));
    // The first line has 13 characters and the second 17; with two line ends of 2 bytes each that
    // makes 34.
    EXPECT_EQ(Body(reply), "User-agent: *\r\nDisallow: /images\r\n");
}

// the company logo and symbol

TEST_F(Resources, TheCompanySymbolReplacesFaviconAndSymbolUntilEmptied)
{
    ServeWithIndex();
    const std::string stored = ReadSource("web/resources/TalvoSmall.png");
    // Set while the server is already running, so the change has to show in the next reply. The
    // text is no PNG, yet the content type stays image/png.
    SetCompanySymbol("our symbol");
    for (const char* path : {"/favicon.ico", "/fromres/TalvoSmall.png"})
    {
        const std::string reply = Exchange(Get(path));
        EXPECT_TRUE(Has(reply, "Content-Type: image/png\r\n")) << reply;
        EXPECT_EQ(Body(reply), "our symbol") << path;
    }
    // The symbol must not touch the logo, which is replaced separately.
    EXPECT_EQ(Body(Exchange(Get("/fromres/LogoTalvo.png"))), ReadSource("web/resources/LogoTalvo.png"));
    // An empty string removes the replacement, which also leaves the stored image in place for
    // later tests in the same process.
    SetCompanySymbol("");
    EXPECT_EQ(Body(Exchange(Get("/favicon.ico"))), stored);
}

TEST_F(Resources, TheCustomisationHandsItsImagesToTheResourcesAndItsResetTakesThemBack)
{
    Web();
    Settings& settings = Settings::Instance();
    // The document below gives only the bare file name, while the image lies in the .quorix folder
    // under the install folder. It has to be there before FromJson runs, because its bytes are
    // expected from GetResource right afterwards.
    sandbox.WriteFile(SystemRoot::InstallFolder + std::string(".quorix/logo.png"), "company logo");
    Json::Value document(Json::objectValue);
    document["companyLogo"] = "logo.png";
    ASSERT_TRUE(settings.customize.FromJson(document, "test.custom"));
    EXPECT_EQ(Bytes(GetResource("LogoTalvo.png")), "company logo");
    EXPECT_EQ(GetResource("LogoTalvo.png").contentType, "image/png");

    settings.customize.Reset();
    EXPECT_EQ(Bytes(GetResource("LogoTalvo.png")), ReadSource("web/resources/LogoTalvo.png"));
}

TEST_F(Resources, ALogoReplacedWhileItIsReadNeverGivesOtherBytes)
{
    // The two images differ in length and in letter, so the pointer of one combined with the size
    // of the other, or a half-written copy, would match none of the allowed values.
    const std::string first(100000, 'a');
    const std::string second(50000, 'b');
    const std::string stored = ReadSource("web/resources/LogoTalvo.png");
    std::atomic<bool> stop{false};
    std::thread writer(
        [&]
        {
            // The writer goes round three states: i = 0 sets the first image, i = 1 the second,
            // and i = 2 an empty string, which brings the stored logo back.
            for (int i = 0; !stop.load(); ++i)
                SetCompanyLogo(i % 3 == 0 ? first : i % 3 == 1 ? second : std::string());
        });
    for (int i = 0; i < 2000; ++i)
    {
        // The writer may replace the logo between this call and the copy on the next line. The
        // copy must still be one complete version, whichever of the three it is.
        EmbeddedResource resource = GetResource("LogoTalvo.png");
        const std::string bytes = Bytes(resource);
        ASSERT_TRUE(bytes == first || bytes == second || bytes == stored) << bytes.size();
    }
    // The writer runs until it sees this flag, so the join has to come after it.
    stop = true;
    writer.join();
}

// with curl

TEST_F(Resources, CurlGetsTheGzipStreamAsStoredAndTheFileWhenItDecompresses)
{
    ServeWithIndex();
    // -i puts the reply head in front of the body in the output. The Accept-Encoding header is
    // given by hand, so curl does not decompress and passes the stream on as it came.
    ProgramResult result = RunCurl({"-i", "-H", "Accept-Encoding: gzip", Url("/fromres/vue.js")});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_EQ(result.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(Has(result.output, "Content-Encoding: gzip\r\n"));
    EXPECT_TRUE(Has(result.output, "Content-Length: " + std::to_string(GetResource("vue.js").size) + "\r\n"));

    // --compressed makes curl ask for compression and undo it, so the output is the original file.
    result = RunCurl({"--compressed", Url("/fromres/vue.js")});
    ASSERT_TRUE(result.Succeeded());
    // Compared inside EXPECT_TRUE, so a failure does not print the whole library twice.
    EXPECT_TRUE(result.output == ReadSource("web/node_modules/vue/dist/vue.min.js"));

    // Without gzip among what it accepts, curl gets the file itself.
    result = RunCurl({Url("/fromres/vue.js")});
    ASSERT_TRUE(result.Succeeded());
    EXPECT_TRUE(result.output == ReadSource("web/node_modules/vue/dist/vue.min.js"));

    result = RunCurl({"-i", Url("/fromres/Vue.js")});
    // The complete reply, so a 404 must carry no header besides Content-Length.
    EXPECT_EQ(result.output, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");

    EXPECT_EQ(RunCurl({Url("/processing/fromres/extra.css")}).output, RunCurl({Url("/fromres/extra.css")}).output);
}

TEST_F(Resources, CurlGetsEveryEntryOfTheTableWithItsTypeAndEncoding)
{
    ServeWithIndex();
    const std::string folder = sandbox.Path() + "/curl/";
    // curl does not create the folder for -o by itself unless told to, so it has to exist before
    // the transfers start.
    std::filesystem::create_directories(folder);
    // One transfer after the other on one connection; a line of status, type and
    // encoding for each.
    std::vector<std::string> arguments = {"-H", "Accept-Encoding: gzip", "-w",
                                          "%{http_code}|%{content_type}|%header{content-encoding}\\n"};
    // Each -o is paired with the URL that follows it. The loop builds a std::string from every
    // entry, so that the name can be joined to the folder and the path.
    for (const std::string name : WholeTable)
        arguments.insert(arguments.end(), {"-o", folder + name, Url("/fromres/" + name)});
    ProgramResult result = RunCurl(arguments, 60s);
    ASSERT_TRUE(result.Succeeded()) << result.output;

    // curl works through the URLs in the order given, so the lines come in the order of WholeTable
    // and the two can be read side by side.
    std::istringstream lines(result.output);
    for (const std::string name : WholeTable)
    {
        SCOPED_TRACE(name);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << result.output;
        // For "vue.js" the line is "200|application/javascript; charset=utf-8|gzip"; for "main.js"
        // it ends right after the second bar, because no encoding is sent.
        EXPECT_EQ(line, "200|" + TypeOfName(name) + "|" + (GzipStored.count(name) ? "gzip" : ""));
        std::ifstream file(folder + name, std::ios::binary);
        std::stringstream body;
        body << file.rdbuf();
        // Without --compressed curl saves what was sent, so a gzip entry is compared as its stored
        // stream. Only the size is printed when they differ.
        EXPECT_TRUE(body.str() == Bytes(GetResource(name))) << body.str().size();
    }
}

} // namespace
