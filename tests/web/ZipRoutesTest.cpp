/*
 * Exercises the archive downloads of the web server through HTTP requests, and the ZipArchive
 * functions through direct calls. The fixture points TMPDIR and the image folder into the sandbox
 * before the server starts, so that leftovers can be counted there. SetUp selects the real zip; a
 * test that wants the stub, which records its calls, has to replace that override too. The last
 * two tests hold the stub on a release file to look at the server in the middle of a build.
 */
#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProgramRunner.h"
#include "settings/Settings.h"
#include "web/server/ZipArchive.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr const char* Install = "/opt/TalvoTechnologies/Quorix/";
constexpr const char* RealZip = "/usr/bin/zip";

// The member names of an archive, as the real unzip lists them.
std::vector<std::string> Members(const std::string& archive)
{
    // The -Z1 listing gives one bare name per line, so names with spaces stay whole. A failed
    // listing is reported with EXPECT, since the fatal ASSERT macros need a function that returns
    // void.
    ProgramResult listed = ProgramRunner::RunFile("/usr/bin/unzip", {"-Z1", archive}, 10s);
    EXPECT_TRUE(listed.Succeeded()) << listed.output;
    std::vector<std::string> names;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    // Expected lists have to be written in this byte order: "-" before "[" before "a".
    std::sort(names.begin(), names.end());
    return names;
}

// The threads of this process that carry the name.
int ThreadsNamed(const std::string& name)
{
    int count = 0;
    std::error_code error;
    // There is one entry per thread here. The kernel cuts the name in comm to 15 characters, so a
    // longer name would match nothing.
    for (const auto& task : fs::directory_iterator("/proc/self/task", error))
    {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        count += comm == name ? 1 : 0;
    }
    return count;
}

// The work folders the archives left behind below the temporary folder.
int LeftoverWorkFolders(const std::string& temporary)
{
    int count = 0;
    std::error_code error;
    // Searching backwards from position 0 can match only at the start of the name.
    // "quorix-zip-keep" is a folder that a test makes itself, so it does not count as left behind.
    for (const auto& entry : fs::directory_iterator(temporary, error))
        if (entry.path().filename().string().rfind("quorix-zip-", 0) == 0 &&
            entry.path().filename() != "quorix-zip-keep")
            ++count;
    return count;
}
} // namespace

class ZipRoutesTest : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        // Temporary files of the archives in the sandbox only.
        temporary = sandbox.Path() + "tmp";
        fs::create_directories(temporary);
        // An unset and an empty TMPDIR are both saved as an empty text, and TearDown unsets the
        // variable in either case.
        savedTmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", temporary.c_str(), 1);
        imageFolder = sandbox.Resolve(Install) + "images";
        fs::create_directories(imageFolder);
        Settings::Instance().directoryImage.value = imageFolder;
        ProgramTable::Override(Program::Zip, RealZip);
        Web().RegisterBuiltInRoutes();
        Serve();
    }

    void TearDown() override
    {
        // The base teardown runs first, so that whatever it still does sees the sandbox's TMPDIR
        // and not the restored one.
        WebServerFixture::TearDown();
        if (savedTmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
    }

    ServiceReply Request(const std::string& method, const std::string& target, const std::string& body = {})
    {
        // Content-Length is the body's size in bytes and is sent for an empty body too, as 0.
        return ServiceReply::Parse(Exchange(method + " " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body));
    }

    // A download that waits for as long as its archive is being built.
    ServiceReply Download(const std::string& target)
    {
        // The reply may take as long as a stub that holds on for 25 s, hence the 60 s limit in
        // place of Exchange.
        RawClient client(Port());
        client.Send("GET " + target + " HTTP/1.1\r\nHost: device\r\n\r\n");
        return ServiceReply::Parse(client.ReadReply(60s));
    }

    std::string SaveBody(const ServiceReply& reply)
    {
        const std::string path = sandbox.Path() + "received.zip";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the path is returned. A second call overwrites the first archive.
        std::ofstream(path, std::ios::binary) << reply.body;
        return path;
    }

    void PutImage(const std::string& name, const std::string& content = "image")
    {
        // The name may contain a subfolder, but that folder must exist already: a stream that
        // fails to open is not reported here.
        std::ofstream(imageFolder + "/" + name, std::ios::binary) << content;
    }

    std::string temporary;
    std::string savedTmpdir;
    std::string imageFolder;
};

TEST_F(ZipRoutesTest, ImagesArchiveLeavesOutLinksThatLeadOutOfTheImageFolder)
{
    PutImage("a.png");
    const std::string outside = sandbox.Path() + "outside.png";
    std::ofstream(outside) << "SECRET-OUTSIDE";
    // Two links with different fates: this one leads out of the image folder and must be left out,
    // the next one leads to a file inside it and stays a member under its own name.
    fs::create_symlink(outside, imageFolder + "/passwd.png");
    fs::create_symlink(imageFolder + "/a.png", imageFolder + "/same.png");
    ServiceReply reply = Request("GET", "/zip/Images.zip");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Members(SaveBody(reply)), (std::vector<std::string>{"a.png", "same.png"}));
    // Searching the raw bytes works because the archiver is run with -0, which stores the files
    // uncompressed.
    EXPECT_EQ(reply.body.find("SECRET-OUTSIDE"), std::string::npos);
}

TEST_F(ZipRoutesTest, TheWorkFoldersOfAKilledRunAreRemoved)
{
    // Stands for a run that ended before its cleanup: the folder still holds a subfolder with an
    // image, so removal has to be recursive, yet it counts as one folder.
    fs::create_directories(temporary + "/quorix-zip-AbC123/Buffers");
    std::ofstream(temporary + "/quorix-zip-AbC123/Buffers/good000.png") << "x";
    // Shares the prefix but not the six-character ending of the other folder; the prefix alone
    // must not be enough for removal.
    fs::create_directories(temporary + "/quorix-zip-keep");
    EXPECT_EQ(ZipArchive::RemoveLeftoverWorkFolders(), 1);
    EXPECT_FALSE(fs::exists(temporary + "/quorix-zip-AbC123"));
    EXPECT_TRUE(fs::exists(temporary + "/quorix-zip-keep"));
}

TEST_F(ZipRoutesTest, ImagesArchiveHoldsThePlainFilesOfTheImageFolder)
{
    PutImage("b.png");
    PutImage("a.png");
    // The hidden file here and the file in the subfolder below are missing from the expected
    // members.
    PutImage(".hidden.png");
    // Taken as an option, -TT would name a command for zip to test the archive with, here one that
    // creates the file "x".
    PutImage("-TT=touch x");
    // Taken as a pattern, "[a].png" would match a.png instead of the file that really has this
    // name.
    PutImage("[a].png");
    fs::create_directories(imageFolder + "/sub");
    PutImage("sub/c.png");

    ServiceReply reply = Request("GET", "/zip/Images.zip");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
    EXPECT_EQ(Members(SaveBody(reply)), (std::vector<std::string>{"-TT=touch x", "[a].png", "a.png", "b.png"}));
    // The name that looks like an option ran nothing.
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(imageFolder + "/x"));
    EXPECT_EQ(LeftoverWorkFolders(temporary), 0);
}

TEST_F(ZipRoutesTest, TooLittleSpaceAnswers507AndLogsTheMessage)
{
    // Sparse files whose sizes together exceed the free space of the temporary folder.
    const uint64_t free = ZipArchive::FreeBytes(temporary);
    // Eight files of a quarter of the free space plus one byte claim twice that space and 8 bytes
    // more: with 100 bytes free, 8 * 26 = 208. The margin allows for free space that changes
    // during the test.
    for (int i = 0; i < 8; ++i)
    {
        const std::string huge = imageFolder + "/huge" + std::to_string(i) + ".png";
        std::ofstream(huge).close();
        fs::resize_file(huge, free / 4 + 1);
    }
    ServiceReply reply = Request("GET", "/zip/Images.zip");
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(CountLog(MessageTable::GetString(MsgInsufficientStorage), LogType::Error), 1);
    EXPECT_EQ(LeftoverWorkFolders(temporary), 0);
}

TEST_F(ZipRoutesTest, AFailingArchiverAnswers500AndNoArchive)
{
    PutImage("a.png");
    sandbox.StubProgram(Program::Zip, "zip error", 15, "touch \"${@: -1}.zip\"");
    ProgramTable::Override(Program::Zip, "");
    ServiceReply reply = Request("GET", "/zip/Images.zip");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    // Shows that the 500 came from an archiver that was started once, not from a refusal before
    // it.
    ASSERT_EQ(sandbox.StubCalls(Program::Zip).size(), 1u);
    // Empty rings: the archiver has nothing to store and fails; no half archive goes out.
    ProgramTable::Override(Program::Zip, RealZip);
    ServiceReply buffers = Request("GET", "/zip/Buffers.zip");
    EXPECT_EQ(buffers.status, 500);
    // Failed builds must not leave the server marked as busy.
    EXPECT_EQ(Request("POST", "/DownloadIsReady").body.find("true") != std::string::npos, true);
}

TEST_F(ZipRoutesTest, TheArchiverGetsEveryNameAsAPathIntoItsFolder)
{
    PutImage("-r");
    PutImage("a.png");
    sandbox.StubProgram(Program::Zip);
    ProgramTable::Override(Program::Zip, "");
    // The reply is not checked, since only the arguments recorded by the stub matter here.
    Request("GET", "/zip/Images.zip");
    const auto calls = sandbox.StubCalls(Program::Zip);
    ASSERT_EQ(calls.size(), 1u);
    const auto& arguments = calls[0];
    // Four options, the archive's path and two images make seven arguments.
    ASSERT_GE(arguments.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 4),
              (std::vector<std::string>{"-0", "-j", "-q", "-nw"}));
    // With the folder in front, the name "-r" starts with a slash and cannot be read as an option.
    // The order of the two images is checked as well.
    EXPECT_EQ(arguments[arguments.size() - 2], imageFolder + "/-r");
    EXPECT_EQ(arguments.back(), imageFolder + "/a.png");
    // The archive lies in a private folder only this user can enter.
    const std::string work = fs::path(arguments[4]).parent_path();
    EXPECT_EQ(fs::path(work).parent_path(), fs::path(temporary));
}

TEST_F(ZipRoutesTest, WorkFoldersArePrivateAndGoWithTheirObject)
{
    std::string path;
    {
        // The inner block ends the object's life before the last check. The file written into the
        // folder shows that a folder with content is removed too.
        ZipArchive::WorkFolder work;
        ASSERT_TRUE(work.Made());
        path = work.Path();
        // The word struct is needed because the function stat hides the type of the same name.
        struct stat info
        {
        };
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: all rights for the owner,
        // none for others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        std::ofstream(path + "/file") << "x";
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ZipRoutesTest, RingImagesBecomeNumberedPngMembers)
{
    ZipArchive::WorkFolder work;
    ASSERT_TRUE(work.Made());
    const std::string images = work.Path() + "/Buffers";
    fs::create_directory(images);
    // The copies of a cv::Mat share their pixels, which is enough here as they are only written
    // out. One channel and three channels cover grey and colour images.
    std::vector<cv::Mat> good(3, cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)));
    std::vector<cv::Mat> bad(2, cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
    ASSERT_TRUE(ZipArchive::WriteRingImages(images, good, bad));
    const std::string archive = work.Path() + "/Buffers.zip";
    // -r takes in the content of the folder and -m deletes the files once they are archived. The
    // members are expected without the folder's name.
    ProgramResult result = ZipArchive::Run({"-r", "-m"}, archive, {images});
    ASSERT_TRUE(result.Succeeded()) << result.output;
    EXPECT_EQ(Members(archive),
              (std::vector<std::string>{"bad000.png", "bad001.png", "good000.png", "good001.png", "good002.png"}));
    EXPECT_FALSE(fs::exists(images + "/good000.png")) << "moved into the archive";
}

TEST_F(ZipRoutesTest, RequestedNamesThatLookLikeOptionsAreRefused)
{
    for (const char* name : {"-TT=touch x", "-r", "", ".", "..", "a/b.png"})
        EXPECT_FALSE(ZipArchive::IsRequestedNameAllowed(name)) << name;
    // A dash is refused only at the start of a name, not within it.
    EXPECT_TRUE(ZipArchive::IsRequestedNameAllowed("a-b.png"));
    // A relative folder gets "./" in front, so that the argument cannot begin with a dash whatever
    // the folder is called.
    EXPECT_EQ(ZipArchive::MemberArgument("images", "-r"), "./images/-r");
}

TEST_F(ZipRoutesTest, TheImageListArchiveIsSentOnceFromItsPrivateFolder)
{
    EXPECT_EQ(Request("GET", "/zip/Imagelist.zip").status, 404);
    const std::string archive = Web().GetImageListArchivePath();
    ASSERT_FALSE(archive.empty());
    // Compares the start of the path only, so the archive must lie below the temporary folder.
    EXPECT_NE(archive.rfind(temporary, 0), std::string::npos);
    // The content is no real archive; the route is expected to pass the bytes on unchanged.
    std::ofstream(archive, std::ios::binary) << "PK-archive";
    ServiceReply first = Request("GET", "/zip/Imagelist.zip");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "PK-archive");
    // The first download used the archive up, so the same request now finds nothing.
    ServiceReply second = Request("GET", "/zip/Imagelist.zip");
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, "File not found!");
}

TEST_F(ZipRoutesTest, DownloadIsNotReadyWhileAnArchiveIsBeingBuilt)
{
    PutImage("a.png");
    // The archiver holds on once it has started until the test lets it go on, or for 25 s
    // at most (it is given 30 s).
    const std::string started = sandbox.Path() + "zip-started";
    const std::string release = sandbox.Path() + "zip-release";
    // 500 rounds of 0.05 s make the 25 s. The exec then runs the real zip with the same arguments,
    // so the held download still ends with a valid archive.
    sandbox.StubProgram(Program::Zip, "", 0,
                        "touch " + started + "; for ((i = 0; i < 500; ++i)); do [ -e " + release +
                            " ] && break; sleep 0.05; done; exec " + RealZip + " \"$@\"");
    ProgramTable::Override(Program::Zip, "");
    EXPECT_NE(Request("POST", "/DownloadIsReady").body.find("\"ready\" : true"), std::string::npos);

    auto download = std::async(std::launch::async, [this] { return Download("/zip/Images.zip"); });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    // If this ends the test early, the future's destructor still waits for the download to finish.
    ASSERT_TRUE(fs::exists(started));
    // Not ready while the archive is built: the question waits a moment for it first.
    const auto asked = std::chrono::steady_clock::now();
    ServiceReply busy = Request("POST", "/DownloadIsReady");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 90ms);
    EXPECT_EQ(busy.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(busy.body.find("\"ready\" : false"), std::string::npos) << busy.body;
    std::ofstream(release) << "go";
    // Waiting for the reply here makes sure that the build is over before readiness is asked
    // again.
    EXPECT_EQ(download.get().status, 200);
    EXPECT_NE(Request("POST", "/DownloadIsReady").body.find("\"ready\" : true"), std::string::npos);
}

TEST_F(ZipRoutesTest, ArchivesBeingBuiltKeepNoOtherClientWaiting)
{
    PutImage("a.png");
    // Each build holds on until the test lets it go on, or for 25 s at most (the archiver
    // is given 30 s).
    const std::string release = sandbox.Path() + "zip-release";
    sandbox.StubProgram(Program::Zip, "", 0,
                        "for ((i = 0; i < 500; ++i)); do [ -e " + release + " ] && break; sleep 0.05; done; exec " +
                            RealZip + " \"$@\"");
    ProgramTable::Override(Program::Zip, "");
    // Two builds at once, as many as the server has threads.
    auto first = std::async(std::launch::async, [this] { return Download("/zip/Images.zip"); });
    auto second = std::async(std::launch::async, [this] { return Download("/zip/Buffers.zip"); });
    // One build runs the archiver, the other waits for it; each on a thread of its own.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Both conditions are needed: the recorded call shows that one build has reached the archiver,
    // the two threads show that the other has been taken on as well.
    while ((sandbox.StubCalls(Program::Zip).empty() || ThreadsNamed("HttpDeferred") < 2) &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sandbox.StubCalls(Program::Zip).size(), 1u);
    EXPECT_EQ(ThreadsNamed("HttpDeferred"), 2);

    // Answered while both builds are still held: a server whose threads build the
    // archives answers only once the archiver has ended.
    RawClient other(Port());
    other.Send("GET /robots.txt HTTP/1.1\r\nHost: device\r\n\r\n");
    // Up to 10 s of polling and 12 s here stay below the 25 s hold, so a reply that had to wait
    // for the archiver would come too late.
    const ServiceReply robots = ServiceReply::Parse(other.ReadReply(12s));
    EXPECT_EQ(robots.status, 200);
    std::ofstream(release) << "go";
    EXPECT_EQ(first.get().status, 200);
    // The status is left unchecked, because empty rings make this archive fail, as in the test of
    // the failing archiver.
    second.get();
}
