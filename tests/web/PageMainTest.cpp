// The main page's routes: start values, value store, login and password change with the
// per-client right, theme and the unload notice.
#include "PageFixture.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/Settings.h"
#include "web/pages/PageMain.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The two passwords differ so that a check against the wrong one of them shows up as a failure.
constexpr const char* AdminPassword = "admin-secret-1";
constexpr const char* WebPassword = "web-secret-2";

class PageMainTest : public PageFixture<PageMain>
{
  protected:
    // The passwords are stored before the base class's SetUp runs. A failing assertion returns
    // from here at once, and the test body is then not run.
    void SetUp() override
    {
        Settings& settings = Settings::Instance();
        ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Admin, AdminPassword));
        ASSERT_TRUE(settings.SetPassword(Settings::PasswordKind::Web, WebPassword));
        PageFixture::SetUp();
    }

    // The token of the cookie a successful login hands out; empty without one.
    static std::string TokenOf(const ServiceReply& reply)
    {
        const std::string cookie = reply.Header("Set-Cookie");
        const std::string prefix = std::string(AdminRight::CookieName) + "=";
        if (cookie.rfind(prefix, 0) != 0)
            return {};
        // From "name=abc; HttpOnly" this takes "abc". Without a semicolon the length stays very
        // large and substr takes the rest of the text.
        return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }

    // A login answer once the pause after an earlier failed check of this client is over
    // (the limit is generous; the pause is about a second).
    ServiceReply Login(const std::string& body, const std::string& token = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;)
        {
            ServiceReply reply = Post("/SetAdmin", body, token);
            if (reply.BodyJson()["valid"].asBool() || std::chrono::steady_clock::now() > deadline)
                return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Asks the server and does not look into AdminRight, so the token takes the same way as a
    // browser's cookie.
    bool IsAdmin(const std::string& token) { return Post("/GetAdmin", "", token).BodyJson()["isAdmin"].asBool(); }
};

TEST_F(PageMainTest, GetInitialAsksForTheHeartbeat)
{
    const Json::Value reply = Post("/GetInitial", "").BodyJson();
    EXPECT_TRUE(reply["checkHeartbeat"].asBool());
    EXPECT_FALSE(reply["isAdmin"].asBool());
    EXPECT_FALSE(reply.isMember("scadaFormat"));
    EXPECT_FALSE(reply["custom"]["enabled"].asBool());
    // One member means that "enabled" stands alone: no further custom values are sent while the
    // feature is off.
    EXPECT_EQ(reply["custom"].size(), 1u);
}

TEST_F(PageMainTest, TheValueStoreAnswersZeroForUnknownKeysAndNullForAnEmptyOne)
{
    // The member "Key" of the reply holds the stored value and not the name asked for, hence the
    // comparison with a number.
    EXPECT_EQ(Post("/GetValue", R"({"Key": "Quorix"})").BodyJson()["Key"], 0);
    EXPECT_EQ(Post("/GetValue", R"({"Key": ""})").body, "null");
    EXPECT_EQ(Post("/GetValue", "not json").body, "null");
    EXPECT_EQ(Post("/SetValue", R"({"Key": "Quorix", "Value": 1})").body, "{}");
    EXPECT_EQ(Post("/GetValue", R"({"Key": "Quorix"})").BodyJson()["Key"], 1);
    // Values that are no 32-bit integer store nothing, and no reply is an error page.
    for (const char* value : {R"("x")", "[1]", "{}", "1e20", "4294967296"})
    {
        // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits, and 1e20
        // exceeds even 64 bits. The 1 stored before must survive all of these, which the read
        // after the loop shows.
        const ServiceReply reply = Post("/SetValue", std::string(R"({"Key": "Quorix", "Value": )") + value + "}");
        EXPECT_EQ(reply.status, 200) << value;
        EXPECT_EQ(reply.body, "{}") << value;
    }
    EXPECT_EQ(Post("/GetValue", R"({"Key": "Quorix"})").BodyJson()["Key"], 1);
    EXPECT_EQ(Post("/GetValue", R"({"Key": ["Quorix"]})").body, "null");
}

TEST_F(PageMainTest, TheAdministratorPasswordGivesThatClientTheRight)
{
    // A plain Post is enough here, as no failed check of this client came before and there is no
    // pause to wait out.
    const ServiceReply login = Post("/SetAdmin", std::string(R"({"password": ")") + AdminPassword + "\"}");
    EXPECT_TRUE(login.BodyJson()["valid"].asBool());
    const std::string token = TokenOf(login);
    ASSERT_FALSE(token.empty()) << login.Header("Set-Cookie");
    // HttpOnly keeps the token from scripts in the page, and SameSite=Strict keeps the browser
    // from sending it with requests that other sites start.
    EXPECT_NE(login.Header("Set-Cookie").find("HttpOnly"), std::string::npos);
    EXPECT_NE(login.Header("Set-Cookie").find("SameSite=Strict"), std::string::npos);
    EXPECT_TRUE(IsAdmin(token));
    // The server must not remember the login for the address: the same client without the cookie,
    // or with an unknown token, has no right.
    EXPECT_FALSE(IsAdmin(""));
    EXPECT_FALSE(IsAdmin("forged"));
    EXPECT_TRUE(Post("/GetInitial", "", token).BodyJson()["isAdmin"].asBool());
    EXPECT_TRUE(Post("/GetInitValues", "", token).BodyJson()["admin"].asBool());
    // Nothing about the password is logged.
    EXPECT_EQ(CountLog(AdminPassword), 0);
}

TEST_F(PageMainTest, AFailedLoginEndsOnlyTheAskingClientsRight)
{
    const std::string body = std::string(R"({"password": ")") + AdminPassword + "\"}";
    // Two logins from the same address give two tokens that stand for two browsers, so the right
    // can end for one and stay for the other.
    const std::string mine = TokenOf(Login(body));
    const std::string other = TokenOf(Login(body));
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(other.empty());

    // A failed check with "noAdmin" changes no right.
    EXPECT_FALSE(Post("/SetAdmin", R"({"password": "wrong", "noAdmin": true})", mine).BodyJson()["valid"].asBool());
    EXPECT_TRUE(IsAdmin(mine));

    // This request may fall into the pause that the failure before it began. Its answer is invalid
    // whether the password is checked or not, and the right must end in both cases.
    EXPECT_FALSE(Post("/SetAdmin", R"({"password": "wrong"})", mine).BodyJson()["valid"].asBool());
    EXPECT_FALSE(IsAdmin(mine));
    EXPECT_TRUE(IsAdmin(other));
}

TEST_F(PageMainTest, RightAfterAFailedCheckTheSameClientIsNotChecked)
{
    EXPECT_FALSE(Post("/SetAdmin", R"({"password": "wrong"})").BodyJson()["valid"].asBool());
    const auto failed = std::chrono::steady_clock::now();
    const ServiceReply early = Post("/SetAdmin", std::string(R"({"password": ")") + AdminPassword + "\"}");
    // On a slow machine the second answer may arrive only after the pause, when the right password
    // is rightly accepted. The refusal is therefore expected only if the answer came within the
    // pause.
    if (std::chrono::steady_clock::now() - failed < PageMain::FailedCheckPause)
    {
        EXPECT_FALSE(early.BodyJson()["valid"].asBool());
        // A refused login must not hand out a cookie either, or the token would give the right
        // that the answer denies.
        EXPECT_TRUE(TokenOf(early).empty());
    }
    // Once the pause is over the right password logs in again.
    EXPECT_TRUE(Login(std::string(R"({"password": ")") + AdminPassword + "\"}").BodyJson()["valid"].asBool());
}

TEST_F(PageMainTest, PasswordChecksWaitOffTheServersThreads)
{
    // While the checks cannot read the stored password, logins from more clients than the
    // server has threads wait, and another client's request is answered meanwhile.
    const std::string body = R"({"password": "wrong"})";
    // The requests are written out by hand because RawClient can send from a chosen address and
    // leave the reply unread.
    const std::string request =
        "POST /SetAdmin HTTP/1.1\r\nHost: device\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<RawClient>> logins;
    Settings& settings = Settings::Instance();
    {
        // The test thread holds the settings mutex, so no password check can finish until this
        // block ends.
        RecursiveMutexLock lock(settings.Mutex());
        // Each login comes from its own loopback address and so counts as a client of its own; the
        // pause after a failed check of one does not affect the next.
        for (const char* from : {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"})
        {
            logins.push_back(std::make_unique<RawClient>(Port(), from));
            logins.back()->Send(request);
        }
        RawClient other(Port(), "127.0.0.2");
        other.Send("POST /GetAdmin HTTP/1.1\r\nHost: device\r\nContent-Length: 0\r\n\r\n");
        // If the waiting checks held the server's threads, no thread would be left for this
        // request and the read would run into its limit. It must be answered while the mutex is
        // still held.
        const ServiceReply admin = ServiceReply::Parse(other.ReadReply(std::chrono::seconds(60)));
        EXPECT_EQ(admin.status, 200);
        EXPECT_FALSE(admin.BodyJson()["isAdmin"].asBool());
    }
    // The replies may be read only here, after the block has released the mutex: inside it the
    // checks could not finish and each read would wait in vain.
    for (auto& login : logins)
        EXPECT_FALSE(ServiceReply::Parse(login->ReadReply(std::chrono::seconds(60))).BodyJson()["valid"].asBool());
}

TEST_F(PageMainTest, FailuresInARowLengthenTheClientsWait)
{
    const std::string right = std::string(R"({"password": ")") + AdminPassword + "\"}";
    // Two failures, each once the wait before has run out: the right password is then not
    // checked for two pauses.
    EXPECT_FALSE(Post("/SetAdmin", R"({"password": "wrong"})").BodyJson()["valid"].asBool());
    // Without this sleep the second wrong password would fall into the first pause and be refused
    // unchecked, so it would not count as a second failure.
    std::this_thread::sleep_for(PageMain::FailedCheckPause);
    // The time is taken before the request is sent, so the measured span is never shorter than the
    // time since the server's check.
    const auto failed = std::chrono::steady_clock::now();
    EXPECT_FALSE(Post("/SetAdmin", R"({"password": "wrong"})").BodyJson()["valid"].asBool());
    // The right password is offered about every 50 ms. The attempts refused on the way must not
    // lengthen the wait, or the loop would run into its limit of 30 seconds.
    for (;;)
    {
        const ServiceReply reply = Post("/SetAdmin", right);
        if (reply.BodyJson()["valid"].asBool())
            break;
        ASSERT_LT(std::chrono::steady_clock::now() - failed, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // With a pause of about a second, the login may succeed after about two seconds at the
    // earliest. Only the lower bound is checked, as a slow machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - failed, PageMain::FailedCheckPause * 2);
}

TEST_F(PageMainTest, ModeTwoChecksTheWebPasswordAndGivesNoRight)
{
    // Mode 2 compares with the web password. A match is reported as valid, but no cookie comes
    // with it, so it cannot be used to gain the administrator's right.
    const ServiceReply web = Login(std::string(R"({"mode": 2, "password": ")") + WebPassword + "\"}");
    EXPECT_TRUE(web.BodyJson()["valid"].asBool());
    EXPECT_TRUE(TokenOf(web).empty());
    // The check before this one succeeded, so no pause is running, and the refusal comes from the
    // password itself.
    EXPECT_FALSE(Post("/SetAdmin", std::string(R"({"mode": 2, "password": ")") + AdminPassword + "\"}")
                     .BodyJson()["valid"]
                     .asBool());
}

TEST_F(PageMainTest, ValuesOfTheWrongTypeFailTheLogin)
{
    // The bodies follow each other without waiting, so later ones may be answered within the pause
    // after the first. A proper reply with a false result is required in either case.
    for (const char* body : {R"({"password": 5})", R"({"password": ["x"]})", R"({"mode": "x"})", "not json"})
    {
        const ServiceReply reply = Post("/SetAdmin", body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_FALSE(reply.BodyJson()["valid"].asBool()) << body;
    }
}

TEST_F(PageMainTest, ThePasswordChangeNeedsTheRightTheOldPasswordAndTwoEqualNewTexts)
{
    const std::string token = TokenOf(Login(std::string(R"({"password": ")") + AdminPassword + "\"}"));
    ASSERT_FALSE(token.empty());
    const auto change =
        [&](const std::string& old, const std::string& first, const std::string& second, const std::string& cookie)
    {
        return Post("/ChangePassword",
                    R"({"password": ")" + old + R"(", "passwordNew": ")" + first + R"(", "passwordRepeat": ")" +
                        second + "\"}",
                    cookie)
            .BodyJson()["valid"]
            .asBool();
    };
    // The first call has the right password but no token, the second two different new texts, and
    // the third equal but empty ones. Each breaks one condition only.
    EXPECT_FALSE(change(AdminPassword, "new-one", "new-one", ""));
    EXPECT_FALSE(change(AdminPassword, "new-one", "new-two", token));
    EXPECT_FALSE(change(AdminPassword, "", "", token));
    // This follows the three refusals at once and succeeds, so those refusals did not make the
    // client wait.
    EXPECT_TRUE(change(AdminPassword, "new-one", "new-one", token));

    EXPECT_TRUE(Login(R"({"password": "new-one"})").BodyJson()["valid"].asBool());
    // The old password must no longer pass. With "noAdmin" the failed check leaves the rights as
    // they are.
    EXPECT_FALSE(Post("/SetAdmin", std::string(R"({"password": ")") + AdminPassword + R"(", "noAdmin": true})")
                     .BodyJson()["valid"]
                     .asBool());
    EXPECT_EQ(CountLog("new-one"), 0);
}

TEST_F(PageMainTest, UnloadRightAfterTheMainPageWasServedIsAReload)
{
    Settings& settings = Settings::Instance();
    {
        // The lock is confined to a block and released before any request: the page's handlers use
        // the settings on other threads and would wait for a mutex held here.
        RecursiveMutexLock lock(settings.Mutex());
        settings.webInterfaceOpen.value = true;
    }
    // A value is stored first so that the last line can show that the unload empties the store.
    Post("/SetValue", R"({"Key": "Quorix", "Value": 1})");
    // Setting the flag by hand stands for the server having just delivered the main page. An
    // unload that finds it set comes from the old page of a reload, so the notice uses up the flag
    // and leaves the interface open.
    Web().SetMainPageServed(true);
    EXPECT_EQ(Post("/Unload", "").body, "{}");
    EXPECT_FALSE(Web().IsMainPageServed());
    {
        RecursiveMutexLock lock(settings.Mutex());
        EXPECT_TRUE(settings.webInterfaceOpen.value);
    }
    EXPECT_EQ(CountLog(MessageTable::Get(MsgBrowserClosed)), 0);
    EXPECT_EQ(Post("/GetValue", R"({"Key": "Quorix"})").BodyJson()["Key"], 0);
}

TEST_F(PageMainTest, UnloadOfAClosedWindowGivesTheDeviceBack)
{
    Settings& settings = Settings::Instance();
    {
        RecursiveMutexLock lock(settings.Mutex());
        settings.webInterfaceOpen.value = true;
        settings.camera.showImage.value = true;
    }
    Web().SetMainPageServed(true);
    // The loaded page asks for its start values, and this clears the flag. The unload that follows
    // therefore means a closed window and not a reload.
    Post("/GetInitValues", "");
    EXPECT_FALSE(Web().IsMainPageServed());
    Post("/Unload", "");
    {
        RecursiveMutexLock lock(settings.Mutex());
        EXPECT_FALSE(settings.webInterfaceOpen.value);
        // The live image is switched off together with the interface, as no browser is left to
        // show it.
        EXPECT_FALSE(settings.camera.showImage.value);
    }
    EXPECT_EQ(CountLog(MessageTable::Get(MsgBrowserClosed)), 1) << AllLogText();
    // A second notice finds the interface closed: nothing more is logged.
    Post("/Unload", "");
    EXPECT_EQ(CountLog(MessageTable::Get(MsgBrowserClosed)), 1);
}

TEST_F(PageMainTest, AClosedInterfaceOpensOnceAfterLoadMain)
{
    Settings& settings = Settings::Instance();
    {
        RecursiveMutexLock lock(settings.Mutex());
        settings.appStart.Set(Settings::StartClosed);
    }
    EXPECT_EQ(Post("/GetInitValues", "").BodyJson()["startMode"], 4);
    // This allows one single start: the next request for the start values gets mode 0, and the one
    // after it again 4. The stored setting is not changed by it.
    EXPECT_EQ(Post("/LoadMain", "").body, "{}");
    EXPECT_EQ(Post("/GetInitValues", "").BodyJson()["startMode"], 0);
    EXPECT_EQ(Post("/GetInitValues", "").BodyJson()["startMode"], 4);
}

TEST_F(PageMainTest, NotFoundIsReportedOnce)
{
    Settings& settings = Settings::Instance();
    {
        RecursiveMutexLock lock(settings.Mutex());
        settings.notFound.value = true;
    }
    EXPECT_TRUE(Post("/GetInitValues", "").BodyJson()["notFound"].asBool());
    // The first answer has used up the flag, so the message appears once and not again with every
    // reload.
    EXPECT_FALSE(Post("/GetInitValues", "").BodyJson()["notFound"].asBool());
    EXPECT_EQ(Post("/GetInitValues", "").BodyJson()["procedureName"].size(), 3u);
}

TEST_F(PageMainTest, TheThemeSwitchIsKept)
{
    EXPECT_EQ(Post("/SetTheme", R"({"isDark": true})").body, "{}");
    EXPECT_TRUE(Post("/GetInitial", "").BodyJson()["isDark"].asBool());
    // A text is no valid value and leaves the dark theme on, while a request without the key, as
    // below, switches to the light one.
    Post("/SetTheme", R"({"isDark": "x"})");
    EXPECT_TRUE(Post("/GetInitial", "").BodyJson()["isDark"].asBool());
    Post("/SetTheme", "{}");
    EXPECT_FALSE(Post("/GetInitial", "").BodyJson()["isDark"].asBool());
    const Json::Value gigE = Post("/GetGigEInfo", "").BodyJson();
    EXPECT_FALSE(gigE["isGigEGrabber"].asBool());
    EXPECT_TRUE(gigE["gigEIPAddress"].isString());
}
} // namespace

namespace
{
// The log dialog's routes on the log and report folders of the sandbox.
class PageMainLogTest : public PageMainTest
{
  protected:
    // Returns a copy made under the lock, so callers can build paths from it without holding the
    // mutex during their requests.
    std::string LogFolder()
    {
        Settings& settings = Settings::Instance();
        RecursiveMutexLock lock(settings.Mutex());
        return settings.directoryLog.value;
    }

    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next request. It creates no folders and reports no failure, so the folder must
    // exist beforehand.
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(PageMainLogTest, ClearingTheLogKeepsTheErrorCount)
{
    Log::Instance().Add(LogType::Error, "first failure");
    const int errors = Post("/LogGetErrors", "").BodyJson()["logErrors"].asInt();
    // At least 1 and not exactly 1, because starting the fixture may have logged errors too. The
    // later checks compare with the number found here.
    EXPECT_GE(errors, 1);
    const std::string text = Post("/LogDelete", "").BodyJson()["logText"].asString();
    // After the clearing the log is not empty: it holds the entry that tells of it, while the
    // older failure is gone.
    EXPECT_NE(text.find("Log cleared"), std::string::npos) << text;
    EXPECT_EQ(text.find("first failure"), std::string::npos) << text;
    EXPECT_EQ(Post("/LogGetErrors", "").BodyJson()["logErrors"].asInt(), errors);
    EXPECT_EQ(Post("/LogResetErrors", "").body, "{}");
    EXPECT_EQ(Post("/LogGetErrors", "").BodyJson()["logErrors"].asInt(), 0);
    Log::Instance().Add(LogType::Error, "second failure");
    // Counting starts again from 0 after the reset, and the start values below report the same
    // number.
    EXPECT_EQ(Post("/LogGetErrors", "").BodyJson()["logErrors"].asInt(), 1);
    EXPECT_EQ(Post("/GetInitValues", "").BodyJson()["logErrors"].asInt(), 1);
}

TEST_F(PageMainLogTest, LogEntriesAreSentEscaped)
{
    Log::Instance().AddEscaped(LogType::Warning, "<script>alert(1)</script>");
    // All three kinds are asked for, so the entry cannot be missing merely because a filter left
    // it out.
    const std::string rows = Post("/LogGetAsTable", R"({"showError": true, "showWarning": true, "showInfo": true})")
                                 .BodyJson()["logText"]
                                 .asString();
    EXPECT_EQ(rows.find("<script>"), std::string::npos) << rows;
    // The entry must be there in escaped form. The check before it alone would also pass if the
    // entry were missing.
    EXPECT_NE(rows.find("&lt;script&gt;"), std::string::npos) << rows;
}

TEST_F(PageMainLogTest, ASavedCopyIsListedLoadedAndDeleted)
{
    std::filesystem::create_directories(LogFolder());
    const std::string path = Post("/LogSave", R"({"isLog": true})").BodyJson()["filename"].asString();
    // Saving answers with the full path, but the other routes take the bare file name, so the
    // folder part is cut off.
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(name.rfind("log_", 0), 0u) << name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;

    // 512 bytes are half of 1024, which the list must show as "0.50 KB".
    Write(LogFolder() + "/log_small.html", std::string(512, 'x'));
    // The extension is in capitals to show that the list ignores case. Of the content, loading
    // returns only the rows inside the two tables, joined without line breaks; the lines "a" and
    // "b" and the table tags are dropped.
    Write(LogFolder() + "/log_tables.HTM",
          "a\n<table class='tab'>\n<tr>1</tr>\n</table>\nb\n<table class='tab'>\n<tr>2</tr>\n</table>\n");
    Write(LogFolder() + "/notes.txt", "not listed");
    const Json::Value files = Post("/LogGetFileList", R"({"isLog": true})").BodyJson()["files"];
    std::map<std::string, std::string> sizes;
    for (const Json::Value& file : files)
        sizes[file["name"].asString()] = file["size"].asString();
    EXPECT_EQ(sizes.count(name), 1u);
    EXPECT_EQ(sizes["log_small.html"], "0.50 KB");
    EXPECT_EQ(sizes.count("log_tables.HTM"), 1u);
    EXPECT_EQ(sizes.count("notes.txt"), 0u);

    EXPECT_EQ(Post("/LogLoad", R"({"isLog": true, "name": "log_tables.HTM"})").BodyJson()["content"].asString(),
              "<tr>1</tr><tr>2</tr>");
    EXPECT_FALSE(
        Post("/LogLoad", R"({"isLog": true, "name": ")" + name + "\"}").BodyJson()["content"].asString().empty());
    EXPECT_TRUE(Post("/LogDeleteFile", R"({"isLog": true, "name": ")" + name + "\"}").BodyJson()["result"].asBool());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The second attempt finds no file and must say so with a false result.
    EXPECT_FALSE(Post("/LogDeleteFile", R"({"isLog": true, "name": ")" + name + "\"}").BodyJson()["result"].asBool());
}

TEST_F(PageMainLogTest, NamesOutsideTheCopiesTouchNothing)
{
    std::filesystem::create_directories(LogFolder());
    // The file has the same table form as a saved log, so an empty content means that the name was
    // refused and not that nothing could be extracted.
    const std::string outside = sandbox.Path() + "outside.html";
    Write(outside, "<table class='tab'>\n<tr>secret</tr>\n</table>\n");
    Write(LogFolder() + "/other.html", "<table class='tab'>\n<tr>other</tr>\n</table>\n");
    // The name of the link follows the rule for saved copies, but its target lies outside the
    // folder. It must be neither loaded nor deleted, so checking the name alone is not enough.
    std::filesystem::create_symlink(outside, LogFolder() + "/log_link.html");
    // The names cover relative and absolute paths, the empty name, a file in the folder without
    // the "log_" prefix, and the link.
    for (const std::string& name : {std::string("../x"), std::string("/etc/passwd"), std::string(""), outside,
                                    std::string("other.html"), std::string("log_link.html"), std::string("..")})
    {
        SCOPED_TRACE(name);
        const std::string body = R"({"isLog": true, "name": ")" + name + "\"}";
        EXPECT_EQ(Post("/LogLoad", body).BodyJson()["content"].asString(), "");
        EXPECT_FALSE(Post("/LogDeleteFile", body).BodyJson()["result"].asBool());
    }
    // Besides the answers, the files themselves are checked, so a deletion reported as failed but
    // carried out would be noticed.
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_TRUE(std::filesystem::exists(LogFolder() + "/other.html"));
    // A name that is a number is handled like one that matches no copy: the content is empty and
    // the reply is still valid JSON.
    EXPECT_EQ(Post("/LogLoad", R"({"isLog": true, "name": 5})").BodyJson()["content"].asString(), "");
}
} // namespace
