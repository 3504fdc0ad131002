// The upload routes: typed uploads named by "Content-Disposition", the two-step overwrite,
// the body limit, the administrator right for code, lists and deletes, and the update
// check that arms exit mode 5 only for a valid update of this device.
#include "PageFixture.h"

#include "core/Helpers.h"
#include "core/ProgramTable.h"
#include "core/RootHelper.h"
#include "core/SystemRoot.h"
#include "settings/Settings.h"
#include "web/pages/PageUpload.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// Fixture for the upload routes. SetUp gives each kind of upload its own folder inside the
// sandbox, and the tests compare the JSON reply with what then lies in those folders. Uploads go
// out as hand-built HTTP text, so a test decides exactly what the Content-Disposition header says,
// or that there is none.
class PageUploadTest : public PageFixture<PageUpload>
{
  protected:
    void SetUp() override
    {
        Settings& settings = Settings::Instance();
        // The settings point at sandbox folders before the base set-up runs, so whatever it starts
        // already sees these paths. The folders have to exist too, because several tests ask
        // whether one is empty.
        images = sandbox.Path() + "images";
        io = sandbox.Path() + "communication";
        data = sandbox.Path() + "procedures";
        fs::create_directories(images);
        fs::create_directories(io);
        fs::create_directories(data);
        fs::create_directories(settings.settingsFolder);
        settings.directoryImage.value = images;
        settings.io.procedurePath.value = io;
        settings.processing[0].procedurePath.value = data;
        // The update mode and its digest are held outside the fixture and would carry over from
        // one test to the next. They are reset here and again in TearDown.
        Helpers::ResetExitModes();
        PageFixture::SetUp();
    }
    void TearDown() override
    {
        // The base is torn down first, then the program overrides go. PageUploadUpdateTest
        // inherits this method and relies on it to undo its dpkg override.
        PageFixture::TearDown();
        ProgramTable::ClearOverrides();
        Helpers::ResetExitModes();
    }

    // Sends one upload and parses the answer. An empty disposition leaves the header out
    // altogether, which is a case of its own. Without the administrator flag no cookie is sent, so
    // such uploads and a Post without a token count as the same client.
    ServiceReply Upload(const std::string& target, const std::string& disposition, const std::string& body,
                        bool administrator = false)
    {
        // Content-Length is taken from the string's size, not from a C string length, so bodies
        // with zero bytes arrive whole.
        std::string head =
            "POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!disposition.empty())
            head += "Content-Disposition: " + disposition + "\r\n";
        if (administrator)
            head += "Cookie: " + std::string(AdminRight::CookieName) + "=" + Token() + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n" + body));
    }
    // The name is put between the quotes without escaping, so path parts such as "../" reach the
    // server unchanged.
    static std::string Named(const std::string& name) { return "attachment; filename=\"" + name + "\""; }
    // Issued on first use and then kept for the rest of the test, so repeated administrator
    // requests come from one and the same client.
    std::string Token()
    {
        if (token.empty())
            token = AdminRight::Instance().Issue();
        return token;
    }
    // A file that cannot be opened reads as an empty string. Comparing with non-empty content
    // therefore also proves that the file exists.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A package built as a release would be, with the name and architecture given.
    std::string BuildPackage(const std::string& name, const std::string& architecture)
    {
        // Name and architecture are both part of the folder name, so the packages built in one
        // test do not overwrite each other.
        const std::string tree = sandbox.Path() + "pkg-" + name + "-" + architecture;
        fs::create_directories(tree + "/DEBIAN");
        // The temporary stream closes at the end of the statement, so the control file is complete
        // before dpkg-deb reads it. The continuation line of the description must start with a
        // space, and its angle brackets let a test check the escaping.
        std::ofstream(tree + "/DEBIAN/control")
            << "Package: " << name << "\nVersion: 2.1.0\nArchitecture: " << architecture
            << "\nMaintainer: test <t@localhost>\nDescription: the program\n"
               " second line <b>\n";
        const std::string deb = tree + ".deb";
        // The root-owner-group option records root as the owner without needing root to build.
        // Output is discarded, so a failed build shows up through the exit status alone.
        const std::string command = "dpkg-deb --root-owner-group --build '" + tree + "' '" + deb + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return Read(deb);
    }

    std::string images, io, data, token;
};

TEST_F(PageUploadTest, AnAcceptedImageIsStoredByteForByteWithItsNameAsSent)
{
    // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
    // literal has 17 characters and the 18th byte is its terminator, so the body ends in a zero
    // byte as well.
    const std::string bytes("\x89PNG\r\n\x1a\n\0\1\2binary", 18);
    const Json::Value stored = Upload("/UploadImage", Named("a.png"), bytes).BodyJson();
    EXPECT_TRUE(stored["result"].asBool());
    EXPECT_FALSE(stored["overwrite"].asBool());
    EXPECT_EQ(Read(images + "/a.png"), bytes);
    struct stat info
    {
    };
    ASSERT_EQ(::stat((images + "/a.png").c_str(), &info), 0);
    // The mask removes the file type bits from the mode. What remains must be 0644: writable by
    // the owner, readable by everyone else.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // The header is also accepted without the leading "attachment;", and the extension is matched
    // regardless of case while the stored name keeps its capitals.
    EXPECT_TRUE(Upload("/UploadImage", "filename=\"IMAGE.PNG\"", "x").BodyJson()["result"].asBool());
    EXPECT_TRUE(fs::exists(images + "/IMAGE.PNG"));
}

TEST_F(PageUploadTest, NamesAndExtensionsOutsideTheKindAreRefusedAndNothingIsWritten)
{
    // The rows cover a missing header, a name without quotes, a foreign extension, three ways out
    // of the folder or into another one, a missing closing quote, and extensions the other kinds
    // of upload do not take.
    const struct
    {
        const char* target;
        std::string disposition;
    } cases[] = {
        {"/UploadImage", ""},
        {"/UploadImage", "attachment; filename=a.png"},
        {"/UploadImage", Named("a.gif")},
        {"/UploadImage", Named("../a.png")},
        {"/UploadImage", Named("sub/a.png")},
        {"/UploadImage", Named("..")},
        {"/UploadImage", "attachment; filename=\"a.png"},
        {"/UploadRecipe", Named("x.kvrset")},
        {"/UploadRecipe", Named("x.custom")},
        {"/UploadVideo", Named("clip.avi")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.disposition);
        const Json::Value reply = Upload(c.target, c.disposition, "bytes").BodyJson();
        EXPECT_FALSE(reply["result"].asBool());
        // A refusal must not look like the question about overwriting, or the page would offer a
        // confirmation for a name that was turned down.
        EXPECT_FALSE(reply["overwrite"].asBool());
    }
    EXPECT_TRUE(fs::is_empty(images));
    // "../a.png" seen from the image folder would land here, one level up, where the check for an
    // empty image folder would miss it.
    EXPECT_FALSE(fs::exists(sandbox.Path() + "a.png"));
    // The counterpart to the refused recipe names: the same route accepts this extension and
    // stores the file in the settings folder.
    EXPECT_TRUE(Upload("/UploadRecipe", Named("x.camset"), "{}").BodyJson()["result"].asBool());
    EXPECT_TRUE(fs::exists(Settings::Instance().settingsFolder + "/x.camset"));
}

TEST_F(PageUploadTest, AnExistingFileIsReplacedOnceOnConfirmationOfTheSameClient)
{
    std::ofstream(images + "/a.png") << "old";
    const Json::Value asked = Upload("/UploadImage", Named("a.png"), "new").BodyJson();
    EXPECT_FALSE(asked["result"].asBool());
    EXPECT_TRUE(asked["overwrite"].asBool());
    // While the question is open the new bytes are held back and the old file stays untouched.
    EXPECT_EQ(Read(images + "/a.png"), "old");
    // Another client's confirmation writes nothing.
    EXPECT_FALSE(Post("/OverwriteUpload", "", Token()).BodyJson()["result"].asBool());
    EXPECT_EQ(Read(images + "/a.png"), "old");
    // No token is sent, just as with the upload above, so this confirmation comes from the client
    // that was asked. The refused attempt with a token did not use up the pending upload.
    EXPECT_TRUE(Post("/OverwriteUpload", "").BodyJson()["result"].asBool());
    EXPECT_EQ(Read(images + "/a.png"), "new");
    // Nothing is pending any more: the file stays as it is.
    EXPECT_FALSE(Post("/OverwriteUpload", "").BodyJson()["result"].asBool());
    EXPECT_EQ(Read(images + "/a.png"), "new");
}

TEST_F(PageUploadTest, CodeUploadsNeedTheAdministratorRight)
{
    for (const char* target : {"/UploadIo", "/UploadData", "/UploadRtcc"})
    {
        SCOPED_TRACE(target);
        EXPECT_EQ(Upload(target, Named("x.py"), "print(1)").BodyJson()["message"].asString(), AdminRight::RefusedText);
    }
    // The refusal has to come before anything is stored, not after.
    EXPECT_TRUE(fs::is_empty(io));
    EXPECT_TRUE(Upload("/UploadIo", Named("x.py"), "print(1)", true).BodyJson()["result"].asBool());
    EXPECT_EQ(Read(io + "/x.py"), "print(1)");
    EXPECT_TRUE(Upload("/UploadData", Named("model.shm"), "m", true).BodyJson()["result"].asBool());
    EXPECT_TRUE(fs::exists(Settings::Instance().processing[0].GetProcedureFolder() + "/model.shm"));
}

TEST_F(PageUploadTest, ABodyAboveTheLimitAnswers413AndLeavesNoFile)
{
    // 64 MiB plus 1 MiB makes 65 MiB, or 68157440 bytes.
    const std::string big((64u << 20) + (1u << 20), 'x');
    const ServiceReply reply = Upload("/UploadImage", Named("big.png"), big);
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(fs::is_empty(images));
}

TEST_F(PageUploadTest, ListsFoldersBeforeFilesAndDeletesOnlyWhatTheRequestNames)
{
    // A folder without entries gives null instead of an empty array.
    EXPECT_TRUE(Post("/UploadFileList", R"({"mode": 1})").BodyJson()["files"].isNull());
    // By name alone "alpha.py" would come before "zeta", so finding "zeta" first proves that
    // folders precede files. The inner folder makes the later delete of "zeta" a recursive one.
    fs::create_directories(io + "/zeta/inner");
    std::ofstream(io + "/alpha.py") << "a";
    std::ofstream(sandbox.Path() + "outside.py") << "keep";
    const Json::Value files = Post("/UploadFileList", R"({"mode": 1})").BodyJson()["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"].asString(), "zeta");
    EXPECT_TRUE(files[0]["dir"].asBool());
    EXPECT_EQ(files[1]["name"].asString(), "alpha.py");

    // Deletes with the administrator token unless told otherwise; an empty token sends the request
    // without that right.
    const auto remove = [this](const std::string& body, bool administrator = true)
    { return Post("/UploadDeleteFile", body, administrator ? Token() : std::string()).BodyJson(); };
    EXPECT_EQ(remove(R"({"mode": 1, "file": "alpha.py"})", false)["message"].asString(), AdminRight::RefusedText);
    EXPECT_FALSE(remove(R"({"mode": 1, "file": "../outside.py"})")["result"].asBool());
    // The "dir" flag must match what is on disk: a file named as a folder is refused and is still
    // there for the next delete.
    EXPECT_FALSE(remove(R"({"mode": 1, "file": "alpha.py", "dir": true})")["result"].asBool());
    EXPECT_TRUE(remove(R"({"mode": 1, "file": "alpha.py"})")["result"].asBool());
    EXPECT_TRUE(remove(R"({"mode": 1, "file": "zeta", "dir": true})")["result"].asBool());
    EXPECT_FALSE(remove(R"({"mode": 1, "file": "missing"})")["result"].asBool());
    EXPECT_TRUE(fs::is_empty(io));
    EXPECT_EQ(Read(sandbox.Path() + "outside.py"), "keep");
}

// Adds what the update check needs: the install folder and the real dpkg, which examines packages
// that BuildPackage really built. Readelf and apt-get are replaced by stubs in the tests that use
// them.
class PageUploadUpdateTest : public PageUploadTest
{
  protected:
    void SetUp() override
    {
        fs::create_directories(SystemRoot::Resolve(SystemRoot::InstallFolder));
        PageUploadTest::SetUp();
        ProgramTable::Override(Program::Dpkg, "/usr/bin/dpkg");
    }
    Json::Value Check(const std::string& name, const std::string& bytes)
    {
        return Upload("/UploadUpdate", Named(name), bytes, true).BodyJson();
    }
    static std::string Staged() { return SystemRoot::Resolve(SystemRoot::InstallPackage); }
};

TEST_F(PageUploadUpdateTest, APackageOfThisProductAndArchitectureArmsTheUpdateAndItsDigest)
{
    const Json::Value reply = Check("quorix_2.1.0.deb", BuildPackage("quorix", PageUpload::DeviceArchitecture()));
    EXPECT_TRUE(reply["result"].asBool());
    EXPECT_TRUE(reply["isValid"].asBool());
    EXPECT_TRUE(reply["isPackage"].asBool());
    EXPECT_EQ(reply["package"].asString(), "quorix");
    EXPECT_EQ(reply["version"].asString(), "2.1.0");
    // The line break of the description arrives as an HTML line break and the angle brackets as
    // entities, so text from a package cannot act as markup in the page.
    EXPECT_EQ(reply["description"].asString(), "the program<br>  second line &lt;b&gt;");
    EXPECT_EQ(Helpers::GetUpdateMode(), Helpers::UpdateModeApplication);
    // The check stores a digest along with the mode. The staged file counts as usable while its
    // content still matches that digest.
    EXPECT_TRUE(RootHelper::IsStagedFileUsable(Staged(), false, Helpers::GetUpdateDigest()));

    // Changed after the check: the installation refuses it.
    std::ofstream(Staged(), std::ios::app) << "tampered";
    EXPECT_FALSE(RootHelper::IsStagedFileUsable(Staged(), false, Helpers::GetUpdateDigest()));
}

TEST_F(PageUploadUpdateTest, AnotherPackageNameOrArchitectureLeavesNoUpdateArmed)
{
    // Picks an architecture that differs from the device's on every machine: amd64 on an arm64
    // device, arm64 on the others.
    const std::string other = std::string(PageUpload::DeviceArchitecture()) == "arm64" ? "amd64" : "arm64";
    const struct
    {
        std::string name;
        std::string architecture;
    } cases[] = {{"quorix-tools", PageUpload::DeviceArchitecture()}, {"quorix", other}, {"evil", other}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + " " + c.architecture);
        // An update is armed beforehand on purpose. The mode must be 0 afterwards, which shows
        // that a failed check disarms an earlier update and does not merely leave the mode alone.
        Helpers::SetUpdateMode(Helpers::UpdateModeApplication);
        const Json::Value reply = Check("update.deb", BuildPackage(c.name, c.architecture));
        EXPECT_FALSE(reply["isValid"].asBool());
        // The file is still recognised as a package; it is just not one for this device.
        EXPECT_TRUE(reply["isPackage"].asBool());
        EXPECT_EQ(Helpers::GetUpdateMode(), 0);
        EXPECT_TRUE(Helpers::GetUpdateDigest().empty());
    }
    EXPECT_FALSE(Check("update.zip", "bytes")["result"].asBool());
    EXPECT_EQ(Upload("/UploadUpdate", Named("u.deb"), "x").BodyJson()["message"].asString(), AdminRight::RefusedText);
}

TEST_F(PageUploadUpdateTest, AProgramFileArmsTheUpdateOnlyForThisProductAndMachine)
{
    const struct
    {
        std::string machine;
        std::string package;
        bool valid;
    } cases[] = {{PageUpload::DeviceMachine(), "Quorix", true},
                 {"Other Machine", "Quorix", false},
                 {PageUpload::DeviceMachine(), "Other", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.machine + " " + c.package);
        // The stub prints what the check reads from a program file: the machine line of the ELF
        // header and the JSON text in the "app_version" section. The package name is "Quorix"
        // here, while the Debian package is "quorix".
        sandbox.StubProgram(Program::Readelf, "ELF Header:\n  Machine:                           " + c.machine +
                                                  "\nString dump of section 'app_version':\n  [     0]  "
                                                  "{\"Package\":\"" +
                                                  c.package + "\",\"Version\":\"3.0\"}\n");
        // The literal is split because a hex escape takes in every hex digit that follows; joined,
        // the E of "ELF" would become part of the escape.
        const Json::Value reply = Check("Quorix.out", "\x7f"
                                                      "ELF program");
        EXPECT_EQ(reply["isValid"].asBool(), c.valid);
        EXPECT_FALSE(reply["isPackage"].asBool());
        // A program file arms a different mode from a package, and a rejected one leaves the mode
        // at 0.
        EXPECT_EQ(Helpers::GetUpdateMode(), c.valid ? Helpers::UpdateModeProgramFile : 0);
    }
}

TEST_F(PageUploadUpdateTest, TheSimulationReportsAptErrorsWithoutItsCliWarning)
{
    sandbox.StubProgram(Program::AptGet,
                        "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n"
                        "Inst quorix (2.1.0 <local>)\nE: Unmet dependencies <x>\n",
                        100);
    const Json::Value reply = Post("/UploadSimulate", "", Token()).BodyJson();
    // Of the three kinds of output just the error line is the result; the CLI warning and the
    // "Inst" line are left out. The result holds the raw text, while the log is escaped for HTML.
    EXPECT_EQ(reply["result"].asString(), "E: Unmet dependencies <x>\n");
    EXPECT_NE(reply["log"].asString().find("&lt;x&gt;"), std::string::npos);
    const auto calls = sandbox.StubCalls(Program::AptGet);
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared, so a call without "--simulate", which would really
    // install, fails the test.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"install", "--simulate", Staged()}));
}
} // namespace
