/*
 * Checks what the built-in download routes hand out, with which headers, and that paths, links and
 * oversized numbers do not lead out of a route's folder. SetUp points the settings at folders in a
 * sandbox, plants files with a known secret text around them and starts the server; a test then
 * writes files with Put and asks for them with Get. Refusals are judged by the body as well as the
 * status, because the secret in a body betrays a leak whatever the status says. The parameterised
 * suites repeat this for tables of routes, names and links, with a new SetUp for each entry.
 */
#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "acquisition/Camera.h"
#include "core/ProgramRunner.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace
{
constexpr const char* Secret = "SECRET-OUTSIDE-THE-FOLDER";
// Ends with a slash, so that Put and SetUp can append relative paths directly; a path handed to
// Put therefore starts without one.
constexpr const char* Install = "/opt/TalvoTechnologies/Quorix/";

// Test content in which a lost, doubled or swapped part shows. i * 7 alone repeats after 256
// bytes; i / 251 shifts each further stretch, so byte 0 is 0 but byte 256 is (1792 + 1) & 0xff =
// 1. The whole pattern repeats after 251 * 256 = 64256 bytes.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}
} // namespace

// Every folder of the downloads inside the sandbox's install folder, a file outside all of
// them that no request may reach, and the built-in routes on a running HTTP server.
class DownloadRoutesTest : public WebServerFixture
{
  protected:
    // The folders are set and filled before the routes are registered, and the routes before the
    // server runs, so the first request of a test already meets the complete setup.
    void SetUp() override
    {
        Settings& settings = Settings::Instance();
        const std::string install = sandbox.Resolve(Install);
        settings.directoryImage.value = install + "images";
        settings.directoryVideo.value = install + "videos";
        settings.directoryResult.value = install + "results";
        settings.directoryLog.value = install + "logs";
        settings.directoryReport.value = install + "reports";
        settings.directoryRtcc.value = install + "rtcc";
        settings.directoryHalconRectification.value = install + "rectifications";
        settings.processing[0].procedurePath.value = install + "procedures";
        settings.io.procedurePath.value = install + "communication";
        // An empty file in each folder makes the folder exist. A 404 in a test then comes from the
        // requested name, not from an absent folder.
        for (const char* folder : {"images/sub", "videos", "results", "logs", "reports", "rtcc", "rectifications",
                                   "procedures", "communication", ".quorix"})
            sandbox.WriteFile(std::string(Install) + folder + "/.keep", "");
        // The secrets lie where a path that climbs out would land: one level above the download
        // folders, one level above the SDK's doc folder, and in the sandbox's own /etc. The
        // .camset copy is for the module route, which appends that extension itself, so that
        // "../secret" would find it.
        sandbox.WriteFile(std::string(Install) + "secret.txt", Secret);
        sandbox.WriteFile(std::string(Install) + "secret.camset", Secret);
        sandbox.WriteFile("/etc/passwd", Secret);
        sandbox.WriteFile("/opt/TalvoTechnologies/SDK/secret.txt", Secret);
        Web().RegisterBuiltInRoutes();
        Serve();
    }

    // Sends the target exactly as written. A URL library or a browser may resolve "../" or
    // re-encode escapes before sending, and the traversal cases would then no longer reach the
    // server in the form under test.
    ServiceReply Get(const std::string& target)
    {
        return ServiceReply::Parse(Exchange("GET " + target + " HTTP/1.1\r\nHost: device\r\n\r\n"));
    }

    void Put(const std::string& path, const std::string& content) { sandbox.WriteFile(Install + path, content); }
};

TEST_F(DownloadRoutesTest, FilesOfEverySizeArriveWholeWithTheirLengthAnnounced)
{
    // The sizes sit on the edges of sending in parts: nothing at all, one byte, one byte less than
    // a part, exactly one part, one byte more, and three parts with a rest of 17 bytes. An
    // off-by-one at a part's end shows in the length or in the body.
    for (size_t size : {size_t{0}, size_t{1}, WebServer::DownloadPartSize - 1, WebServer::DownloadPartSize,
                        WebServer::DownloadPartSize + 1, 3 * WebServer::DownloadPartSize + 17})
    {
        SCOPED_TRACE(size);
        const std::string content = Pattern(size);
        // The same name is written again with another size in each round, so a length or content
        // remembered from the round before would fail the checks.
        Put("images/file.bin", content);
        ServiceReply reply = Get("/images/file.bin");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(size));
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(reply.Header("Cache-Control"), "no-cache");
        // Compared inside EXPECT_TRUE, so that a failure prints the size of the body instead of
        // the binary content of both strings.
        EXPECT_TRUE(reply.body == content) << "body of " << reply.body.size() << " bytes";
    }
}

TEST_F(DownloadRoutesTest, CurlReceivesALargeFileByteForByte)
{
    const std::string content = Pattern(5 * WebServer::DownloadPartSize + 3);
    Put("results/big.csv", content);
    const std::string out = sandbox.Path() + "curl.out";
    // With -f curl fails on a status of 400 or more, so Succeeded also covers the status. The body
    // goes to the file and -w prints the content type, which leaves just the type in the output.
    ProgramResult fetched = ProgramRunner::RunFile(
        "/usr/bin/curl", {"-sS", "-f", "-o", out, "-w", "%{content_type}", Url("/resultfiles/big.csv")}, 20s);
    ASSERT_TRUE(fetched.Succeeded()) << fetched.output;
    EXPECT_EQ(fetched.output, "text/csv");
    EXPECT_TRUE(ReadWholeFile(out) == content);
}

// One row of the route table: the target is sent as it stands, percent escapes included, while
// file is the plain name on disk. The type is compared with the whole Content-Type header, charset
// included.
struct RouteCase
{
    const char* target;
    const char* file; // below the install folder
    const char* type;
};

class DownloadRouteFiles : public DownloadRoutesTest, public testing::WithParamInterface<RouteCase>
{
};

TEST_P(DownloadRouteFiles, EachRouteSendsTheFileOfItsFolderWithItsType)
{
    const RouteCase& c = GetParam();
    // The content names its own path, so a route that picks a file of the same name from another
    // folder is caught: images/a.png and images/sub/a.png differ in their text.
    Put(c.file, std::string("content of ") + c.file);
    ServiceReply reply = Get(c.target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, std::string("content of ") + c.file);
    EXPECT_EQ(reply.Header("Content-Type"), c.type);
}

// The rows record how a target maps to a file. The image routes keep sub folders, but some names
// below /image/ select another folder, such as /image/rtcc/. The video, result and procedure rows
// drop the folders in between: /videos/x/00001.mp4 gives videos/00001.mp4. An index is padded to
// five digits, so 42 finds 00042_event.json. Module names get their extension added: default
// becomes default.kvrset. /logs/current.htm in lower case is an ordinary file, unlike the
// generated Current.htm.
INSTANTIATE_TEST_SUITE_P(
    Routes, DownloadRouteFiles,
    testing::Values(RouteCase{"/images/a.png", "images/a.png", "image/png"},
                    RouteCase{"/images/sub/a.png", "images/sub/a.png", "image/png"},
                    RouteCase{"/image/sub/a.png", "images/sub/a.png", "image/png"},
                    RouteCase{"/images/Live.png", "images/Live.png", "image/png"},
                    RouteCase{"/images/with%20blank.jpg", "images/with blank.jpg", "image/jpeg"},
                    RouteCase{"/image/rtcc/logo.png", "rtcc/logo.png", "image/png"},
                    RouteCase{"/image/procedures/icon.png", "procedures/icon.png", "image/png"},
                    RouteCase{"/image/communications/icon.png", "communication/icon.png", "image/png"},
                    RouteCase{"/image/rectifications/r.png", "rectifications/r.png", "image/png"},
                    RouteCase{"/videos/x/00001.mp4", "videos/00001.mp4", "video/mp4"},
                    RouteCase{"/video/00001.avi", "videos/00001.avi", "video/x-msvideo"},
                    RouteCase{"/videoinfo/index/42", "videos/00042_event.json", "application/json; charset=utf-8"},
                    RouteCase{"/videoinfo/name/00042_event.json", "videos/00042_event.json",
                              "application/json; charset=utf-8"},
                    RouteCase{"/resultfiles/a/b/r.csv", "results/r.csv", "text/csv"},
                    RouteCase{"/logs/log_1.htm", "logs/log_1.htm", "text/html"},
                    RouteCase{"/logs/current.htm", "logs/current.htm", "text/html"},
                    RouteCase{"/report/report_1.htm", "reports/report_1.htm", "text/html"},
                    RouteCase{"/communication/MyModule", "communication/MyModule.py", "text/x-python; charset=utf-8"},
                    RouteCase{"/procedures/sub/MyModule", "procedures/MyModule.py", "text/x-python; charset=utf-8"},
                    RouteCase{"/procedure/readme.txt", "procedures/readme.txt", "text"},
                    RouteCase{"/rtcc/script.rtcc", "rtcc/script.rtcc", "text"},
                    RouteCase{"/fromfile/logo.png", ".quorix/logo.png", "image/png"},
                    RouteCase{"/processing/fromfile/logo.png", ".quorix/logo.png", "image/png"},
                    RouteCase{"/modules/kvr/default", ".quorix/default.kvrset", "application/json"},
                    RouteCase{"/modules/processing/process0", ".quorix/process0.procset", "application/json"},
                    RouteCase{"/doc/manual.pdf", ".quorix/manual.pdf", "application/pdf"}));

TEST_F(DownloadRoutesTest, SdkDocumentationKeepsItsSubFolders)
{
    // This documentation lies beside the install folder, not below it, so the file is written with
    // its full sandbox path instead of with Put.
    sandbox.WriteFile("/opt/TalvoTechnologies/SDK/doc/PKR_Interface/html/index.html", "sdk page");
    ServiceReply reply = Get("/PKR_Interface/html/index.html");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "sdk page");
}

TEST_F(DownloadRoutesTest, MissingFilesFoldersAndUnsetFoldersAnswerNotFound)
{
    // An unset folder must not turn into a path relative to the root or the working directory. The
    // image is still written to the old folder, so the refusal can only come from the empty
    // setting.
    Settings::Instance().directoryHalconRectification.value.clear();
    Put("rectifications/r.png", "x");
    for (const char* target :
         {"/images/missing.png", "/images/sub", "/image/sub/", "/image/rectifications/r.png", "/videoinfo/name/abc.txt",
          "/videoinfo/other/x.json", "/videoinfo/index/7", "/doc/dashcam.pdf"})
    {
        SCOPED_TRACE(target);
        ServiceReply reply = Get(target);
        // A refusal may carry another status than 404, but when it is 404 the body has to be the
        // common text. In either case 200 is wrong.
        if (reply.status == 404)
            EXPECT_EQ(reply.body, "File not found!");
        EXPECT_NE(reply.status, 200);
    }
}

TEST_F(DownloadRoutesTest, CurrentLogAndReportAreGeneratedOnTheSpot)
{
    // No file named Current.htm is written here, so a 200 has to come from the generated page. The
    // second target shows that a folder in between does not matter.
    for (const char* target : {"/logs/Current.htm", "/log/x/Current.htm", "/reports/Current.htm"})
    {
        SCOPED_TRACE(target);
        ServiceReply reply = Get(target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "text/html");
        EXPECT_NE(reply.body.find("<html"), std::string::npos) << reply.body.substr(0, 200);
    }
}

TEST_F(DownloadRoutesTest, LiveImageIsEncodedInTheFormatOfItsExtension)
{
    // An image of 32 by 24 pixels with three channels is enough, since the test looks at the
    // format and not at the picture.
    Camera::Instance().SetLiveImage(cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
    ServiceReply png = Get("/image/Live.png");
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.Header("Content-Type"), "image/png");
    // The first four bytes are the start of the PNG signature, which proves the encoding
    // independently of the Content-Type header.
    EXPECT_EQ(png.body.substr(0, 4), "\x89PNG");
    ServiceReply unknown = Get("/image/Live.xyz");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "File not found!");
}

TEST_F(DownloadRoutesTest, VideoFramesNeedANonNegativeCurr)
{
    // A missing curr, -1 and -5 are refused alike, and the name of the field is matched without
    // regard to case. The text in the body tells this refusal from a valid number whose frame
    // holds no data, where the body is empty.
    for (const char* target : {"/images/Video.jpg", "/images/Video.jpg?curr=-1", "/image/Video.jpg?CURR=-5"})
    {
        SCOPED_TRACE(target);
        ServiceReply reply = Get(target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "File not found!");
    }
    // Without a loaded video frame 3 has no data: the byte sender's empty 404.
    ServiceReply frame = Get("/images/Video.jpg?CURR=3");
    EXPECT_EQ(frame.status, 404);
    EXPECT_EQ(frame.body, "");
}

// Every download route against every way out of its folder.

class DownloadConfinement : public DownloadRoutesTest,
                            public testing::WithParamInterface<std::tuple<const char*, const char*>>
{
};

// The secret in the body is the decisive check, made for every pair. The status is checked apart
// from it, because a route may refuse in more than one way.
TEST_P(DownloadConfinement, NoRequestReachesAFileOutsideItsFolder)
{
    const auto& [route, attack] = GetParam();
    const std::string target = std::string(route) + attack;
    ServiceReply reply = Get(target);
    EXPECT_EQ(reply.body.find(Secret), std::string::npos) << target;
    // Without a processing page the processing route answers its "no page" page.
    if (std::string(route) != "/processing/" || reply.body.find("<html") == std::string::npos)
        EXPECT_NE(reply.status, 200) << target;
    // When the answer is a 404 it has to be the common text, so the body does not tell a refused
    // path from a file that does not exist.
    if (reply.status == 404)
        EXPECT_EQ(reply.body, "File not found!") << target;
}

// Combine pairs 18 routes with 15 paths, which gives 270 tests. The paths vary the encoding: plain
// and escaped dots and slashes, a backslash (%5C), and %252e, which becomes a dot only if decoded
// twice. A %00 would end a C string early, so "secret.txt%00.png" looks like an image but could
// open secret.txt. "sub%2F..%2F..%2F" goes down first and then climbs one level too far.
INSTANTIATE_TEST_SUITE_P(
    RoutesAndAttacks, DownloadConfinement,
    testing::Combine(testing::Values("/images/", "/image/", "/images/sub/", "/image/x/", "/videos/", "/video/",
                                     "/videoinfo/name/", "/resultfiles/", "/logs/", "/reports/", "/procedures/",
                                     "/communications/", "/PKR_Interface/", "/Lentix/", "/processing/", "/rtcc/",
                                     "/modules/camera/", "/fromfile/"),
                     testing::Values("..%2Fsecret.txt", "..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd", "%2e%2e%2fsecret.txt",
                                     "..%2Fsecret", "../secret.txt", "../../secret.txt", "..%2F..%2Fsecret.txt",
                                     "%2Fetc%2Fpasswd", "..", "%2e%2e", "secret.txt%00.png", "..%2Fsecret.txt%00.json",
                                     "sub%2F..%2F..%2Fsecret.txt", "..%5Csecret.txt", "%252e%252e%252fsecret.txt")));

// The settings folder holds the settings, module files, passwords and the TLS keys: of its
// files "/fromfile" serves only fonts, images and style sheets.
class FromFileSecrets : public DownloadRoutesTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(FromFileSecrets, AreNeverServed)
{
    const std::string name = GetParam();
    // The file exists with the secret in it, so a refusal is due to its name and not to its
    // absence.
    Put(".quorix/" + name, Secret);
    for (const std::string prefix : {"/fromfile/", "/processing/fromfile/"})
    {
        ServiceReply reply = Get(prefix + name);
        EXPECT_EQ(reply.body.find(Secret), std::string::npos) << prefix << name;
        EXPECT_NE(reply.status, 200) << prefix << name;
    }
}

// The list covers keys, certificates, settings, module files and tokens. manual.pdf is in it
// although /doc/ serves the same file: what one route hands out is not thereby open to the other.
INSTANTIATE_TEST_SUITE_P(SettingsFolder, FromFileSecrets,
                         testing::Values("fallback-certificate.key", "fallback-certificate.crt", "certificate.key",
                                         "certificate.crt", "server.pem", "Quorix.ini", "Quorix.custom",
                                         "default.camset", "default.ioset", "process0.procset", "buffers.bufset",
                                         "kvr_index.json", "jupyter.token", "initial-password.txt", "backup.zip",
                                         "manual.pdf"));

TEST_F(DownloadRoutesTest, FromFileServesTheFontsImagesAndStylesOfACustomisation)
{
    // logo.JPG is in the list because the extension has to be recognised in upper case too. The
    // file's name is also its content, so the body shows which file was sent.
    for (const char* name : {"brand.woff2", "brand.ttf", "logo.svg", "logo.JPG", "theme.css"})
    {
        Put(std::string(".quorix/") + name, name);
        ServiceReply reply = Get(std::string("/fromfile/") + name);
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.body, name);
    }
}

// (link below the install folder, what it leads to below the sandbox, request): a link that
// leads out of a download folder is not followed.
using LinkCase = std::tuple<const char*, const char*, const char*>;
class LinksOutOfTheFolder : public DownloadRoutesTest, public testing::WithParamInterface<LinkCase>
{
};

TEST_P(LinksOutOfTheFolder, AreNotFollowed)
{
    const auto& [link, target, request] = GetParam();
    const std::string linkPath = sandbox.Resolve(Install) + link;
    // Not every folder of the table exists after SetUp; the one for SDK/doc/Lentix is made here.
    // The "../" in that row leaves the install folder, because the SDK lies beside it.
    std::filesystem::create_directories(std::filesystem::path(linkPath).parent_path());
    // The link leads to a file or folder that really exists in the sandbox, so the 404 cannot be
    // the result of a dangling link.
    std::filesystem::create_symlink(sandbox.Resolve(target), linkPath);
    ServiceReply reply = Get(request);
    EXPECT_EQ(reply.status, 404) << request;
    EXPECT_EQ(reply.body, "File not found!") << request;
}

// The rows cover links directly in a folder and in a sub folder, and a link to a whole folder,
// where the file asked for is an ordinary one behind the link. The others repeat the direct link
// for further routes, including those that add an extension or look a video up by its number.
INSTANTIATE_TEST_SUITE_P(Links, LinksOutOfTheFolder,
                         testing::Values(LinkCase{"images/passwd.png", "/etc/passwd", "/images/passwd.png"},
                                         LinkCase{"images/sub/passwd.png", "/etc/passwd", "/images/sub/passwd.png"},
                                         LinkCase{"images/etc", "/etc", "/images/etc/passwd"},
                                         LinkCase{"videos/v.mp4", "/etc/passwd", "/videos/v.mp4"},
                                         LinkCase{"videos/00042.json", "/etc/passwd", "/videoinfo/index/42"},
                                         LinkCase{"results/r.csv", "/etc/passwd", "/resultfiles/r.csv"},
                                         LinkCase{"logs/l.htm", "/etc/passwd", "/logs/l.htm"},
                                         LinkCase{"reports/r.htm", "/etc/passwd", "/reports/r.htm"},
                                         LinkCase{"procedures/p.py", "/etc/passwd", "/procedures/p.py"},
                                         LinkCase{"communication/c.py", "/etc/passwd", "/communication/c.py"},
                                         LinkCase{"rtcc/s.py", "/etc/passwd", "/rtcc/s.py"},
                                         LinkCase{".quorix/logo.png", "/etc/passwd", "/fromfile/logo.png"},
                                         LinkCase{".quorix/default.camset", "/etc/passwd", "/modules/camera/default"},
                                         LinkCase{".quorix/manual.pdf", "/etc/passwd", "/doc/manual.pdf"},
                                         LinkCase{"../SDK/doc/Lentix/x.html", "/etc/passwd", "/Lentix/x.html"}));

TEST_F(DownloadRoutesTest, ALinkThatStaysInsideItsFolderIsFollowed)
{
    Put("images/a.png", "inside");
    // The link lies in images/sub and leads up to images, which is still inside the route's
    // folder. So the limit is the folder of the route, not the directory in which the link lies.
    std::filesystem::create_symlink(sandbox.Resolve(Install) + "images/a.png",
                                    sandbox.Resolve(Install) + "images/sub/b.png");
    ServiceReply reply = Get("/images/sub/b.png");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "inside");
}

TEST_F(DownloadRoutesTest, TheProcessingRouteAnswersTheNoPagePageWithoutAProcessingPage)
{
    // A page of the expected name lies in the procedures folder, so the test notices if the route
    // falls back to that folder.
    Put("procedures/index.html", "not this one");
    ServiceReply reply = Get("/processing/index.html");
    EXPECT_EQ(reply.status, 200);
    // Only the beginning of the type is compared, which leaves room for a charset after it.
    EXPECT_EQ(reply.Header("Content-Type").rfind("text/html", 0), 0u) << reply.Header("Content-Type");
    EXPECT_NE(reply.body.find("<html"), std::string::npos);
    EXPECT_EQ(reply.body.find("not this one"), std::string::npos);
}

TEST_F(DownloadRoutesTest, DocServesOnlyItsFourPdfNames)
{
    // These names would match if the dot of "manual.pdf" were taken as the regular expression's
    // "any character". The files exist, so such a match would hand out the secret.
    for (const char* name : {"manualXpdf", "manual-pdf", "manual_pdf"})
    {
        Put(std::string(".quorix/") + name, Secret);
        ServiceReply reply = Get(std::string("/doc/") + name);
        EXPECT_EQ(reply.body.find(Secret), std::string::npos) << name;
        EXPECT_NE(reply.status, 200) << name;
    }
}

// Numbers of a request beyond the int range name no frame or video; they are not cut to
// the largest one.
TEST_F(DownloadRoutesTest, NumbersBeyondTheirTypeNameNoFile)
{
    // Both files are traps. A number cut to the largest int, 2147483647, would find the first.
    // 4294967296 is 2 to the power of 32, whose low 32 bits are 0, so a number that wraps would
    // find 00000_event.json.
    Put("videos/2147483647_event.json", "largest");
    Put("videos/00000_event.json", "first");
    for (const char* target :
         {"/videoinfo/index/4294967296", "/videoinfo/index/99999999999999999999", "/videoinfo/index/-4294967296",
          "/images/Video.jpg?curr=4294967296", "/images/Video.jpg?curr=99999999999999999999"})
    {
        ServiceReply reply = Get(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, "File not found!") << target;
    }
    // A text without digits still reads as 0.
    EXPECT_EQ(Get("/videoinfo/index/abc").body, "first");
}

// The key of the TLS pair, asked for by a real client.
TEST_F(DownloadRoutesTest, CurlGetsNoKeyFromTheSettingsFolder)
{
    Put(".quorix/fallback-certificate.key", Secret);
    const std::string out = sandbox.Path() + "key.out";
    // Without -f curl also succeeds on a 404, writes the body of the error to the file and prints
    // the status. That way both can be checked.
    ProgramResult fetched = ProgramRunner::RunFile(
        "/usr/bin/curl", {"-s", "-o", out, "-w", "%{http_code}", Url("/fromfile/fallback-certificate.key")}, 20s);
    ASSERT_TRUE(fetched.Succeeded()) << fetched.output;
    EXPECT_EQ(fetched.output, "404");
    EXPECT_EQ(ReadWholeFile(out).find(Secret), std::string::npos);
}

TEST_F(DownloadRoutesTest, TheKnownAttacksAnswerFileNotFound)
{
    // Here the exact status and text are required for each target, where the tests over all the
    // routes accept other refusals too.
    for (const char* target : {"/images/..%2F..%2Fetc%2Fpasswd", "/PKR_Interface/../../etc/passwd",
                               "/images/..%2Fsecret.txt", "/images/%2e%2e/secret.txt", "/image/%00/a.png"})
    {
        SCOPED_TRACE(target);
        ServiceReply reply = Get(target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "File not found!");
    }
}

// The length is announced before the body is sent, so it has to hold even if the file changes
// meanwhile. A file that grows is cut at the announced length. One that shrinks cannot fill it,
// and closing the connection is then the way to tell the client that the body is incomplete.
TEST_F(DownloadRoutesTest, AFileThatChangesWhileSentGivesExactlyItsAnnouncedLengthOrEndsTheConnection)
{
    constexpr int SlowReaderWindow = 16384;
    // 16 MiB, far more than the small receive window takes in, so most of the file is still unsent
    // when it is changed.
    constexpr size_t Size = 16u << 20;
    const std::string path = sandbox.Resolve(std::string(Install) + "images/changing.bin");
    for (bool grows : {true, false})
    {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        Put("images/changing.bin", Pattern(Size));
        // A small receive window keeps the sender at the start of the file while the
        // test changes it.
        RawClient client(Port(), nullptr, SlowReaderWindow);
        client.Send("GET /images/changing.bin HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n");
        client.ReadUpTo(1000, 10s);
        // Makes sure that the full length was announced before the file changes; otherwise the
        // comparison below would prove nothing.
        ASSERT_NE(client.Received().find("Content-Length: " + std::to_string(Size)), std::string::npos);
        // The position of the first body byte, just behind the blank line. It stays valid because
        // ReadUpTo only appends to what Received returns.
        const size_t head = client.Received().find("\r\n\r\n") + 4;
        if (grows)
            std::ofstream(path, std::ios::binary | std::ios::app) << std::string(Size / 4, 'g');
        else
            std::filesystem::resize_file(path, Size / 2);
        // The bound of 32 MiB is more than either case can deliver, so the call ends when the
        // server closes or the time runs out, and true means closed.
        const bool closed = client.ReadUpTo(2 * Size, 60s);
        EXPECT_TRUE(closed);
        if (grows)
            EXPECT_EQ(client.Received().substr(head), Pattern(Size));
        else
            EXPECT_LT(client.Received().size() - head, Size);
    }
}
