// The rectification dialog's list of calibration files: only files with a calibration,
// with their comments, named without the extension (compared in any case), and null for
// a folder without any.
#include "WebServerFixture.h"

#include "settings/Settings.h"
#include "web/pages/PageSetupRectify.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <fstream>

namespace
{

class PageSetupRectifyTest : public WebServerFixture
{
  protected:
    // The setting names the parent folder, while the calibrations lie in its opencv subfolder.
    // Both are set before SetUp creates the page and starts serving.
    PageSetupRectifyTest()
    {
        Settings::Instance().directoryRectification.value = sandbox.Path() + "rectifications";
        folder = sandbox.Path() + "rectifications/opencv/";
    }

    void SetUp() override
    {
        page = std::make_unique<PageSetupRectify>();
        Serve();
    }

    void Write(const std::string& name, const std::string& text) const
    {
        // The folder is created on the first write only, so a test that has not written yet sees a
        // missing folder. The temporary stream closes at the end of its statement, which puts the
        // text on disk before the next request.
        std::filesystem::create_directories(folder);
        std::ofstream(folder + name) << text;
    }

    Json::Value Files()
    {
        const std::string reply =
            Exchange("POST /RectificationGetFiles HTTP/1.1\r\nHost: d\r\nContent-Length: 2\r\n\r\n{}");
        // The body starts after the blank line that ends the headers; 4 is the length of its two
        // line breaks.
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        Json::Value value;
        EXPECT_TRUE(Json::Reader().parse(body, value)) << reply;
        return value;
    }

    std::string folder;
    std::unique_ptr<PageSetupRectify> page;
};

// Without a "Rectification" object (b) or without valid JSON (c) a file is skipped silently. A
// calibration without a comment (d) is listed with an empty one.
TEST_F(PageSetupRectifyTest, OnlyFilesWithACalibrationAreListedWithTheirComments)
{
    Write("a.calib", R"({"Rectification": {"Comment": "left lens", "CameraMatrix": [1]}})");
    Write("b.calib", R"({"Other": {}})");
    Write("c.calib", "not json");
    Write("d.calib", R"({"Rectification": {"CameraMatrix": [1]}})");
    const Json::Value reply = Files();
    const Json::Value& items = reply["itemsOpencv"];
    ASSERT_EQ(items.size(), 2u) << reply.toStyledString();
    EXPECT_EQ(items[0]["name"].asString(), "a");
    EXPECT_EQ(items[0]["comment"].asString(), "left lens");
    EXPECT_EQ(items[1]["name"].asString(), "d");
    EXPECT_EQ(items[1]["comment"].asString(), "");
}

// The listed name keeps its own case. The second file ends in .bak, so having .calib in the middle
// does not count. "Rectification" is enough for an entry, even without a camera matrix.
TEST_F(PageSetupRectifyTest, TheExtensionIsComparedInAnyCase)
{
    Write("X.CALIB", R"({"Rectification": {"Comment": "upper"}})");
    Write("x.calib.bak", R"({"Rectification": {"Comment": "kept aside"}})");
    const Json::Value items = Files()["itemsOpencv"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["name"].asString(), "X");
}

TEST_F(PageSetupRectifyTest, NoCalibrationAnswersNull)
{
    // Indexing a missing member also yields null, so isMember is needed to show that the key is
    // really sent.
    EXPECT_TRUE(Files().isMember("itemsOpencv"));
    EXPECT_TRUE(Files()["itemsOpencv"].isNull()) << "a missing folder";
    Write("notes.txt", "x");
    EXPECT_TRUE(Files()["itemsOpencv"].isNull()) << "a folder without calibrations";
}

} // namespace
