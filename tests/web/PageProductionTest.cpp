// The production view's routes.
#include "PageFixture.h"

#include "core/MessageTable.h"
#include "plugins/Processing.h"
#include "plugins/ProcessingBase.h"
#include "settings/Settings.h"
#include "support/ParameterBuilders.h"
#include "web/pages/PageProduction.h"
#include "web/server/AdminRight.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using PageProductionTest = PageFixture<PageProduction>;

// An empty body is answered for the first step: the expected name is that of processing[0], and
// the first entry of the step list has to carry the same text.
TEST_F(PageProductionTest, TheViewListsThreeStepsWithTheirIcons)
{
    Settings& settings = Settings::Instance();
    std::string first;
    {
        // The name is copied under the settings lock, and the scope ends before the request goes
        // out. Held any longer, it would stall a handler that needs the same lock on another
        // thread.
        RecursiveMutexLock lock(settings.Mutex());
        first = settings.processing[0].procedureName.value;
    }
    const Json::Value reply = Post("/ProductionInput", "").BodyJson();
    EXPECT_EQ(reply["procedureName"].asString(), first);
    // The size is asserted before the loop, because a loop over an empty list would pass without
    // checking a single icon.
    ASSERT_EQ(reply["procedures"].size(), 3u);
    ASSERT_EQ(reply["procedureNames"].size(), 3u);
    for (const Json::Value& procedure : reply["procedures"])
        EXPECT_EQ(procedure["icon"].asString(), "/fromres/Extension.svg");
    EXPECT_EQ(reply["procedures"][0]["text"].asString(), first);
    // The view sends the opposite of the name entry's flag: a step whose "enabled" is false must
    // show up here with "disabled" true.
    EXPECT_EQ(reply["procedures"][0]["disabled"].asBool(), !reply["procedureNames"][0]["enabled"].asBool());
    EXPECT_FALSE(reply["admin"].asBool());
    EXPECT_TRUE(reply["isGrabbing"].isBool());
    EXPECT_TRUE(reply["grabbingFps"].isNumeric());
}

TEST_F(PageProductionTest, AdminIsTheAskingClientsRight)
{
    // The token goes along as the third argument of Post. The request after it repeats the same
    // body with a token that was not issued, so a right granted to one request must not carry over
    // to the next.
    const std::string token = AdminRight::Instance().Issue();
    EXPECT_TRUE(Post("/ProductionInput", R"({"index": 1})", token).BodyJson()["admin"].asBool());
    EXPECT_FALSE(Post("/ProductionInput", R"({"index": 1})", "forged").BodyJson()["admin"].asBool());
}

TEST_F(PageProductionTest, AStepOutsideTheThreeIsRefused)
{
    // 3 is the first index past the steps 0 to 2 and -1 lies just below them. The string is no
    // number at all, and 1e12 does not fit a 32-bit integer, so it must not be cut down to some
    // valid step.
    for (const char* body : {R"({"index": 3})", R"({"index": -1})", R"({"index": "x"})", R"({"index": 1e12})"})
    {
        SCOPED_TRACE(body);
        for (const char* route : {"/ProductionInput", "/ProductionSetValues"})
        {
            const ServiceReply reply = Post(route, body);
            // A refusal is still a normal HTTP answer with status 200. The page learns of it from
            // "result" in the body.
            EXPECT_EQ(reply.status, 200);
            EXPECT_FALSE(reply.BodyJson()["result"].asBool());
        }
    }
}

TEST_F(PageProductionTest, SetValuesWithoutInputsChangesNothing)
{
    // A missing "input" and one that is a string instead of a list are both answered with an empty
    // object, not with an error.
    EXPECT_EQ(Post("/ProductionSetValues", R"({"index": 0})").body, "{}");
    EXPECT_EQ(Post("/ProductionSetValues", R"({"index": 0, "input": "x"})").body, "{}");
}

// A step whose procedure has the inputs "Threshold" and "Width".
class TwoInputStep : public ProcessingBase
{
  public:
    TwoInputStep() { available = true; }
    bool Init(int, std::vector<ProcessParameter>&) override { return true; }
    // The procedure name is ignored, so any name is accepted. The numbers are the value, the
    // minimum and the maximum: Threshold starts at 10 within 0 to 255, Width at 3 within 1 to 50.
    bool SetProcedure(int, const std::string&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>& inputs,
                      std::vector<ProcessParameter>&, std::string&) override
    {
        inputs = {IntParameter("Threshold", 10, 0, 255), IntParameter("Width", 3, 1, 50)};
        return true;
    }
    bool Process(int, cv::Mat&, std::vector<ProcessParameter>&, std::vector<ProcessParameter>&) override
    {
        return true;
    }
};

TEST_F(PageProductionTest, AnInputOfAnotherNameStopsTheValuesWithAWarning)
{
    // The test never deletes the step, so the pointer handed to the Processing singleton does not
    // dangle once the test body returns.
    static TwoInputStep* step = new TwoInputStep;
    Processing& processing = Processing::Instance();
    processing.SetBackEnd(SettingsBase::Cpp, step);
    Settings& settings = Settings::Instance();
    {
        RecursiveMutexLock lock(settings.Mutex());
        // The mode has to name the back end the step was registered for, or SetProcedure below
        // would not reach it.
        settings.processing[0].mode.SetUnchecked(SettingsBase::Cpp);
        settings.processing[0].active = true;
        settings.processing[0].procedureName.value = "Two";
    }
    ASSERT_TRUE(processing.SetProcedure(0, "Two", true));

    // Entries are matched with the step's inputs by position. Threshold fits the first and is set
    // to 20; Height meets Width in second place, which ends the run.
    EXPECT_EQ(Post("/ProductionSetValues",
                   R"({"index": 0, "input": [{"name": "Threshold", "value": 20}, {"name": "Height", "value": 9}]})")
                  .body,
              "{}");
    const Json::Value inputs = Post("/ProductionInput", R"({"index": 0})").BodyJson()["input"];
    ASSERT_EQ(inputs.size(), 2u);
    // Values taken before the wrong name stay, as nothing is rolled back.
    EXPECT_EQ(inputs[0]["value"].asInt(), 20);
    EXPECT_EQ(inputs[1]["value"].asInt(), 3) << "the entry of the wrong name is not applied";
    EXPECT_EQ(CountLog("Wrong name of parameter 'Height', expected 'Width'!"), 1) << AllLogText();

    // Named right, both are taken; a value outside the input's limits is ignored.
    Post("/ProductionSetValues",
         R"({"index": 0, "input": [{"name": "Threshold", "value": 300}, {"name": "Width", "value": 7}]})");
    const Json::Value changed = Post("/ProductionInput", R"({"index": 0})").BodyJson()["input"];
    // 300 is above the maximum of 255, so the 20 from the first request remains. Unlike a wrong
    // name, a value out of range does not stop the entries after it: Width still goes from 3 to 7.
    EXPECT_EQ(changed[0]["value"].asInt(), 20);
    EXPECT_EQ(changed[1]["value"].asInt(), 7);
}
} // namespace
