// The RTCC script routes: device classes, the script list with icons, uploads with the
// case-sensitive ".py" rule and the two-step overwrite, deletes and the check, which runs
// the script and so needs the administrator right.
#include "PageFixture.h"

#include "settings/Settings.h"
#include "web/pages/PageSetupRtcc.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
class PageSetupRtccTest : public PageFixture<PageSetupRtcc>
{
  protected:
    void SetUp() override
    {
        // Holds no trailing slash, so the tests add one before a file name, and it is the exact
        // text the route must answer as its path.
        folder = sandbox.Path() + "rtcc";
        fs::create_directories(folder);
        Settings::Instance().directoryRtcc.value = folder;
        PageFixture::SetUp();
        token = AdminRight::Instance().Issue();
    }
    // Builds the request by hand because the script travels as the raw body and its name in the
    // Content-Disposition header. The name is inserted as it stands, which lets a test send a path
    // or an empty name. The cookie carries the administrator token.
    ServiceReply Upload(const std::string& name, const std::string& body)
    {
        const std::string head =
            "POST /RtccUpload HTTP/1.1\r\nHost: device\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\nCookie: " + AdminRight::CookieName +
            "=" + token + "\r\n\r\n";
        return ServiceReply::Parse(Exchange(head + body));
    }
    // Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string folder, token;
};

// Holds with or without schedulers on the test machine: every name starting with "I/O Scheduler"
// is counted, but only the bare name, which stands for their absence, must be disabled. With no
// scripts, "files" is null and "selected" is -1.
TEST_F(PageSetupRtccTest, WithoutSchedulersTheDeviceListHoldsOneDisabledScheduler)
{
    const Json::Value reply = Post("/RtccGet", R"({"filename": "none"})").BodyJson();
    int schedulers = 0;
    for (const Json::Value& device : reply["devices"])
        if (device["name"].asString().rfind("I/O Scheduler", 0) == 0)
        {
            ++schedulers;
            if (device["name"].asString() == "I/O Scheduler")
                EXPECT_FALSE(device["enabled"].asBool());
        }
    EXPECT_GE(schedulers, 1);
    EXPECT_EQ(reply["devices"][0]["name"].asString(), "Digital Input");
    EXPECT_EQ(reply["devices"][reply["devices"].size() - 1]["name"].asString(), "Trigger Generator");
    EXPECT_TRUE(reply["files"].isNull());
    EXPECT_EQ(reply["selected"].asInt(), -1);
    EXPECT_EQ(reply["path"].asString(), folder);
}

// Just a.py and b.py count as scripts: c.PY fails the case-sensitive rule and b.png serves as the
// icon of the script with the same stem, while a.py gets the default icon. "selected" is an index
// into the list, so "b" gives 1.
TEST_F(PageSetupRtccTest, ScriptsAreListedWithTheirIconAndTheSelectedId)
{
    std::ofstream(folder + "/a.py") << "";
    std::ofstream(folder + "/b.py") << "";
    std::ofstream(folder + "/b.png") << "";
    std::ofstream(folder + "/c.PY") << "";
    const Json::Value reply = Post("/RtccGet", R"({"filename": "b"})").BodyJson();
    ASSERT_EQ(reply["files"].size(), 2u);
    EXPECT_EQ(reply["files"][0]["image"].asString(), PageSetupRtcc::DefaultIcon);
    EXPECT_EQ(reply["files"][1]["image"].asString(), "/image/rtcc/b.png");
    EXPECT_EQ(reply["selected"].asInt(), 1);
}

TEST_F(PageSetupRtccTest, UploadAcceptsOnlyPyAndReplacesAScriptOnlyOnConfirmation)
{
    // Upper case, a path out of the folder, another extension and an empty name are refused
    // outright: overwrite is false too, so the user is not asked to confirm.
    for (const char* refused : {"x.PY", "../x.py", "x.txt", ""})
    {
        SCOPED_TRACE(refused);
        const Json::Value reply = Upload(refused, "code").BodyJson();
        EXPECT_FALSE(reply["result"].asBool());
        EXPECT_FALSE(reply["overwrite"].asBool());
    }
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(Upload("x.py", "first").BodyJson()["result"].asBool());
    // The name exists now, so the new text is held back and the file keeps "first" until the
    // overwrite route confirms it.
    const Json::Value again = Upload("x.py", "second").BodyJson();
    EXPECT_TRUE(again["overwrite"].asBool());
    EXPECT_EQ(again["files"].size(), 1u);
    EXPECT_EQ(Read(folder + "/x.py"), "first");
    EXPECT_TRUE(Post("/RtccOverwrite", "", token).BodyJson()["result"].asBool());
    EXPECT_EQ(Read(folder + "/x.py"), "second");
    // The first confirmation used up the held upload; another one finds nothing to write and
    // leaves the file alone.
    EXPECT_FALSE(Post("/RtccOverwrite", "", token).BodyJson()["result"].asBool());
    EXPECT_EQ(Read(folder + "/x.py"), "second");
}

TEST_F(PageSetupRtccTest, TheCheckRunsNothingWithoutTheRightOrForANameOutsideTheFolder)
{
    const std::string marker = sandbox.Path() + "ran";
    // The open call stands at the top level of the script, so merely loading it, even without
    // calling Init, would create the marker file.
    std::ofstream(folder + "/s.py") << "open(" << '"' << marker << '"' << ", 'w').close()\ndef Init(*a):\n    pass\n";
    EXPECT_EQ(Post("/RtccGetInfo", R"({"filename": "s"})").BodyJson()["message"].asString(), AdminRight::RefusedText);
    // This path leads back to the very script that exists, so the refusal is due to the form of
    // the name and not to a file that was not found.
    const Json::Value outside = Post("/RtccGetInfo", R"({"filename": "../rtcc/s"})", token).BodyJson();
    EXPECT_FALSE(outside["result"].asBool());
    EXPECT_EQ(outside["comment"].asString(), "");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PageSetupRtccTest, DeleteRemovesTheScriptAndNothingOutsideTheFolder)
{
    std::ofstream(folder + "/x.py") << "";
    // Lies beside the script folder, exactly where "../keep" plus the extension would lead.
    std::ofstream(sandbox.Path() + "keep.py") << "";
    EXPECT_EQ(Post("/RtccDeleteFile", R"({"filename": "x"})").BodyJson()["message"].asString(),
              AdminRight::RefusedText);
    // Sent with the token, so that the name check and not the administrator right has to protect
    // the file. The reply does not matter here, only that the file is still there.
    Post("/RtccDeleteFile", R"({"filename": "../keep"})", token);
    EXPECT_TRUE(fs::exists(sandbox.Path() + "keep.py"));
    const Json::Value reply = Post("/RtccDeleteFile", R"({"filename": "x"})", token).BodyJson();
    EXPECT_TRUE(reply["files"].isNull());
    EXPECT_EQ(reply["selected"].asInt(), -1);
    EXPECT_FALSE(fs::exists(folder + "/x.py"));
}
} // namespace
