// Settings files that another local user, a careless hand or a power failure has left in
// a bad state: the program must neither crash nor hang on them, must not be turned
// against anything outside its folder, and must never lose a file it cannot use.

#include "SettingsFixture.h"

#include "core/AtomicFile.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
using namespace std::chrono_literals;

// What stands in a settings file's place.
enum class Planted
{
    Folder,
    Fifo,
    LinkToDevZero,
};

const char* PlantedName(Planted kind)
{
    switch (kind)
    {
    case Planted::Folder:
        return "Folder";
    case Planted::Fifo:
        return "Fifo";
    default:
        return "LinkToDevZero";
    }
}

void Plant(Planted kind, const std::string& path)
{
    switch (kind)
    {
    case Planted::Folder:
        fs::create_directories(path);
        break;
    case Planted::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
    case Planted::LinkToDevZero:
        ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        break;
    }
}

mode_t ModeOf(const std::string& path)
{
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0)
        return 07777;
    return info.st_mode & 07777;
}

// Runs the call on a thread of its own; false when it did not return within the limit
// (the thread is then left behind: the test has failed anyway).
template <typename Call> bool ReturnsWithin(std::chrono::seconds limit, Call call)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread(
        [done, call]() mutable
        {
            call();
            done->set_value();
        })
        .detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

class SettingsFilesFixture : public SettingsFixture
{
  protected:
    SettingsFilesFixture() { fs::create_directories(install + ".quorix"); }

    // Starts as the program does; the console output (the initial password) is dropped.
    bool Start(Settings& settings)
    {
        ::testing::internal::CaptureStdout();
        const bool returned = ReturnsWithin(60s, [&settings] { settings.LoadAll(); });
        ::testing::internal::GetCapturedStdout();
        return returned;
    }
};

// --- Reading opens only regular files --------------------------------------------------------

struct PlantedCase
{
    const char* file;
    Planted kind;
};

class PlantedFileTest : public SettingsFilesFixture, public ::testing::WithParamInterface<PlantedCase>
{
};

// A folder, a FIFO or a link to /dev/zero in place of each kind of settings file: the
// error is logged, the defaults are used and written (the main file only on request),
// what stood there is kept aside.
TEST_P(PlantedFileTest, IsRefusedWithAnErrorAndTheDefaultsAreUsed)
{
    const PlantedCase& c = GetParam();
    const std::string path = SettingsPath(c.file);
    Plant(c.kind, path);
    auto settings = MakeSettings();
    ASSERT_TRUE(Start(*settings)) << "the start hangs";

    EXPECT_EQ(CountLog("Error parsing '" + path + "': not a regular file", LogType::Error), 1) << AllLogText();
    EXPECT_EQ(settings->webServicePort.Value(), 80);
    if (std::string(c.file) == Settings::BufferFileName)
    {
        // Only ever read: it stays as it is.
        EXPECT_EQ(settings->goodBufferCount.Value(), 10);
        return;
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".broken"))) << "what stood there is not kept";
    if (std::string(c.file) == "Quorix.ini")
    {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the start wrote the main file";
        return;
    }
    struct stat info
    {
    };
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(JsonValue(ReadSettingsFile(c.file)).isObject());
}

std::vector<PlantedCase> PlantedCases()
{
    std::vector<PlantedCase> cases;
    for (const char* file : {"Quorix.ini", "default.camset", "default.kvrset", "default.ioset", "default.opcset",
                             "process0.procset", "buffers.bufset"})
        for (Planted kind : {Planted::Folder, Planted::Fifo, Planted::LinkToDevZero})
            cases.push_back({file, kind});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedFileTest, ::testing::ValuesIn(PlantedCases()),
                         [](const auto& info)
                         {
                             std::string name = std::string(info.param.file) + "_" + PlantedName(info.param.kind);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST_F(SettingsFilesFixture, ReadFileRefusesWhatIsNoRegularFileOrTooLarge)
{
    const std::string folder = install + ".quorix/";
    Plant(Planted::Folder, folder + "folder.json");
    Plant(Planted::Fifo, folder + "fifo.json");
    Plant(Planted::LinkToDevZero, folder + "zero.json");
    ASSERT_TRUE(AtomicFile::Write(folder + "good.json", "{\"A\": 1}"));
    ASSERT_EQ(::symlink((folder + "good.json").c_str(), (folder + "link.json").c_str()), 0);
    {
        std::ofstream large(folder + "large.json");
        large << "[" << std::string(17 * 1024 * 1024, ' ') << "]";
    }
    for (const char* name : {"folder.json", "fifo.json", "zero.json", "large.json"})
    {
        JsonValue document;
        document["kept"] = 1;
        bool read = true;
        ASSERT_TRUE(ReturnsWithin(20s, [&] { read = document.ReadFile(folder + name); })) << name;
        EXPECT_FALSE(read) << name;
        EXPECT_TRUE(document.isNull()) << name;
        EXPECT_EQ(CountLog("Error parsing '" + folder + name + "'", LogType::Error), 1) << name;
    }
    JsonValue linked;
    EXPECT_TRUE(linked.ReadFile(folder + "link.json")) << "a link to a regular file is read";
    EXPECT_EQ(linked["A"].asInt(), 1);
}

// --- Nothing is overwritten without a copy -----------------------------------------------------

// A file that parses but whose section is refused: kept as it was before the defaults
// are written in its place (in place of the main file only on request).
TEST_F(SettingsFilesFixture, FileWithARefusedSectionIsKept)
{
    const std::pair<const char*, const char*> cases[] = {
        {"default.camset", "{\"Camera\": null}"},
        {"default.kvrset", "{\"KVR\": [1, 2]}"},
        {"default.opcset", "{\"OPC_UA\": 5}"},
        {"default.ioset", "{\"IO\": \"text\"}"},
        {"default.camset", "{\"Camera\": {\"Gain\": 3}, \"Camera\": {}}"},
        {"Quorix.ini", "{\"Settings\": 7}"},
        {"Quorix.ini", "{\"Settings\": {\"WebServicePort\": 81}, \"Settings\": {}}"},
        {"Quorix.ini", "null"},
    };
    for (const auto& [file, content] : cases)
    {
        std::error_code ignored;
        fs::remove_all(install + ".quorix", ignored);
        WriteSettingsFile(file, content);
        auto settings = MakeSettings();
        ASSERT_TRUE(Start(*settings));
        EXPECT_EQ(ReadSettingsFile(std::string(file) + ".broken"), content) << file << " " << content;
        if (std::string(file) == "Quorix.ini")
        {
            EXPECT_FALSE(SettingsFileExists(file)) << content;
            continue;
        }
        EXPECT_TRUE(JsonValue(ReadSettingsFile(file)).isObject()) << file << " " << content;
        EXPECT_NE(ReadSettingsFile(file), content) << file;
    }
}

TEST_F(SettingsFilesFixture, ASecondBrokenFileKeepsTheFirst)
{
    WriteSettingsFile("default.camset", "{ first");
    auto first = MakeSettings();
    ASSERT_TRUE(Start(*first));
    WriteSettingsFile("default.camset", "{ second");
    auto second = MakeSettings();
    ASSERT_TRUE(Start(*second));
    EXPECT_EQ(ReadSettingsFile("default.camset.broken"), "{ first");
    EXPECT_EQ(ReadSettingsFile("default.camset.broken.1"), "{ second");
}

// --- Modes and owners ------------------------------------------------------------------------------

// A start with saving at exit, in a folder an older version left open to everybody: no
// file and no folder stays writable for other users; files with a secret only for
// their owner.
TEST_F(SettingsFilesFixture, NoSettingsFileIsWritableByOthersAfterAStartWithSaveAtExit)
{
    WriteSettingsFile("Quorix.ini", "{\"Settings\": {\"SaveAtExit\": true}}");
    WriteSettingsFile("default.camset", "{\"Camera\": {}}");
    // Files the program only reads or keeps.
    WriteSettingsFile("buffers.bufset", "{\"Buffers\": {\"Good\": 5, \"Bad\": 5}}");
    WriteSettingsFile("default.ioset.broken", "{ old");
    for (const auto& entry : fs::directory_iterator(install + ".quorix"))
        ::chmod(entry.path().c_str(), 0666);
    ::chmod((install + ".quorix").c_str(), 0777);

    auto settings = MakeSettings();
    ASSERT_TRUE(Start(*settings));
    ASSERT_TRUE(settings->saveAtExit.value);
    ASSERT_TRUE(settings->SaveAll());

    EXPECT_EQ(ModeOf(install + ".quorix"), 0755u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(install + ".quorix"))
    {
        const std::string name = entry.path().filename().string();
        const mode_t mode = ModeOf(entry.path().string());
        ++files;
        EXPECT_EQ(mode & 0022, 0u) << name << " is writable by others: " << std::oct << mode;
        if (name == "Quorix.ini" || name == "default.opcset" || name == Settings::InitialPasswordFileName)
            EXPECT_EQ(mode, 0600u) << name;
        else
            EXPECT_EQ(mode, 0644u) << name;
    }
    EXPECT_GE(files, 8u);
}

// A link planted in place of a settings file: neither a start nor a save changes its
// target or the folder it lies in.
TEST_F(SettingsFilesFixture, PlantedLinkLeavesItsTargetUnchanged)
{
    sandbox.WriteFile("/elsewhere/target", "{\"Camera\": {}}", 0640);
    const std::string target = sandbox.Resolve("/elsewhere/target");
    ::chmod(sandbox.Resolve("/elsewhere").c_str(), 0700);
    auto settings = MakeSettings();
    ASSERT_TRUE(Start(*settings));
    // Planted while the program runs: one link to a file, one to a folder.
    for (const char* name : {"default.camset", "default.kvrset"})
        fs::remove(SettingsPath(name));
    ASSERT_EQ(::symlink(target.c_str(), SettingsPath("default.camset").c_str()), 0);
    ASSERT_EQ(::symlink(sandbox.Resolve("/elsewhere").c_str(), SettingsPath("default.kvrset").c_str()), 0);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    settings->SaveAll();

    struct stat after
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(sandbox.ReadFile("/elsewhere/target"), "{\"Camera\": {}}");
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(ModeOf(sandbox.Resolve("/elsewhere")), 0700u);
    struct stat folder
    {
    };
    ASSERT_EQ(::stat(sandbox.Resolve("/elsewhere").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, ::getuid());
}

// --- Saves cut short ----------------------------------------------------------------------------------

// kill -9 at any moment of a save: every settings file is afterwards the old or the new
// one and valid, and the next start leaves no temporary file.
TEST_F(SettingsFilesFixture, KilledSavesLeaveEveryFileOldOrNewAndNoTemporaryFileAfterTheNextStart)
{
    auto settings = MakeSettings();
    ASSERT_TRUE(Start(*settings));
    ASSERT_TRUE(settings->SaveAll());
    const std::vector<std::string> files = SettingsFolderNames();

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay(0, 3000);
    int interrupted = 0;
    for (int round = 0; round < 200; ++round)
    {
        const pid_t saver = fork();
        ASSERT_GE(saver, 0);
        if (saver == 0)
        {
            for (int port = 1000;; ++port)
            {
                settings->webServicePort.Set(1000 + port % 1000);
                settings->SaveAll();
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(saver, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const std::string& name : files)
        {
            const std::string text = ReadSettingsFile(name);
            if (name == Settings::InitialPasswordFileName)
                continue;
            ASSERT_TRUE(JsonValue(text).isObject()) << name << " after round " << round;
        }
        for (const std::string& name : SettingsFolderNames())
            interrupted += name.find(AtomicFile::TemporaryMarker) != std::string::npos;
    }
    EXPECT_GT(interrupted, 0) << "no save was cut short: the test shows nothing";

    Log::Instance().Clear();
    auto next = MakeSettings();
    ASSERT_TRUE(Start(*next));
    for (const std::string& name : SettingsFolderNames())
        EXPECT_EQ(name.find(AtomicFile::TemporaryMarker), std::string::npos) << name;
    EXPECT_EQ(CountLog("Error reading"), 0) << AllLogText();
}

// --- TLS files ------------------------------------------------------------------------------------------

TEST_F(SettingsFilesFixture, TlsFilesMustBeRegularFilesAndErrorsNeverQuoteThem)
{
    const std::string folder = install + ".quorix/";
    const std::string secret = "-----BEGIN PRIVATE KEY-----\nSECRETKEYMATERIAL\n-----END PRIVATE KEY-----\n";
    sandbox.WriteFile(std::string(SystemRoot::InstallFolder) + ".quorix/site.crt",
                      "-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n", 0644);
    sandbox.WriteFile(std::string(SystemRoot::InstallFolder) + ".quorix/site.key", secret, 0600);
    sandbox.WriteFile(std::string(SystemRoot::InstallFolder) + ".quorix/notpem.key", "SECRETKEYMATERIAL", 0600);
    Plant(Planted::Fifo, folder + "fifo.key");
    Plant(Planted::LinkToDevZero, folder + "zero.key");
    Plant(Planted::Folder, folder + "folder.key");

    auto settings = MakeSettings();
    settings->certificateFile.value = folder + "site.crt";
    settings->privateKeyFile.value = folder + "site.key";
    std::string certificate;
    std::string key;
    ASSERT_TRUE(settings->ReadTlsFiles(certificate, key));
    EXPECT_EQ(key, secret);

    for (const char* name : {"notpem.key", "fifo.key", "zero.key", "folder.key", "missing.key"})
    {
        settings->privateKeyFile.value = folder + name;
        bool read = true;
        ASSERT_TRUE(ReturnsWithin(20s, [&] { read = settings->ReadTlsFiles(certificate, key); })) << name;
        EXPECT_FALSE(read) << name;
        EXPECT_TRUE(certificate.empty() && key.empty()) << name;
        EXPECT_EQ(CountLog("Error reading '" + folder + name + "'", LogType::Error), 1) << name;
    }
    EXPECT_EQ(AllLogText().find("SECRETKEYMATERIAL"), std::string::npos) << "an error quotes the file";
}
} // namespace
