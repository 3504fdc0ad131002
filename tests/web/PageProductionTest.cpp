// The production view's routes.
#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "settings/Settings.h"
#include "web/pages/PageProduction.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
class PageProductionTest : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        page = std::make_unique<PageProduction>();
        Serve();
    }

    void TearDown() override
    {
        WebServerFixture::TearDown();
        page.reset();
    }

    ServiceReply Post(const std::string& target, const std::string& body, const std::string& token = {})
    {
        std::string head =
            "POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (!token.empty())
            head += "Cookie: " + std::string(AdminRight::CookieName) + "=" + token + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n" + body));
    }

    std::unique_ptr<PageProduction> page;
};

TEST_F(PageProductionTest, TheViewListsThreeStepsWithTheirIcons)
{
    Settings& settings = Settings::Instance();
    std::string first;
    {
        RecursiveMutexLock lock(settings.Mutex());
        first = settings.processing[0].procedureName.value;
    }
    const Json::Value reply = Post("/ProductionInput", "").BodyJson();
    EXPECT_EQ(reply["procedureName"].asString(), first);
    ASSERT_EQ(reply["procedures"].size(), 3u);
    ASSERT_EQ(reply["procedureNames"].size(), 3u);
    for (const Json::Value& procedure : reply["procedures"])
        EXPECT_EQ(procedure["icon"].asString(), "/fromres/Extension.svg");
    EXPECT_EQ(reply["procedures"][0]["text"].asString(), first);
    EXPECT_EQ(reply["procedures"][0]["disabled"].asBool(), !reply["procedureNames"][0]["enabled"].asBool());
    EXPECT_FALSE(reply["admin"].asBool());
    EXPECT_TRUE(reply["isGrabbing"].isBool());
    EXPECT_TRUE(reply["grabbingFps"].isNumeric());
}

TEST_F(PageProductionTest, AdminIsTheAskingClientsRight)
{
    const std::string token = AdminRight::Instance().Issue();
    EXPECT_TRUE(Post("/ProductionInput", R"({"index": 1})", token).BodyJson()["admin"].asBool());
    EXPECT_FALSE(Post("/ProductionInput", R"({"index": 1})", "forged").BodyJson()["admin"].asBool());
}

TEST_F(PageProductionTest, AStepOutsideTheThreeIsRefused)
{
    for (const char* body : {R"({"index": 3})", R"({"index": -1})", R"({"index": "x"})", R"({"index": 1e12})"})
    {
        SCOPED_TRACE(body);
        for (const char* route : {"/ProductionInput", "/ProductionSetValues"})
        {
            const ServiceReply reply = Post(route, body);
            EXPECT_EQ(reply.status, 200);
            EXPECT_FALSE(reply.BodyJson()["result"].asBool());
        }
    }
}

TEST_F(PageProductionTest, SetValuesWithoutInputsChangesNothing)
{
    EXPECT_EQ(Post("/ProductionSetValues", R"({"index": 0})").body, "{}");
    EXPECT_EQ(Post("/ProductionSetValues", R"({"index": 0, "input": "x"})").body, "{}");
}
} // namespace
