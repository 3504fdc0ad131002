// The production view's routes.
#include "PageFixture.h"

#include "settings/Settings.h"
#include "web/pages/PageProduction.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
using PageProductionTest = PageFixture<PageProduction>;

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
