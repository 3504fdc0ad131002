#include "web/server/http/RouteTable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Http::Handler;
using Http::RouteTable;

class RouteTableTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        table.Add(R"(^(/processing)?/fromres/([\w-]+\.[\w]+)$)", "GET", Record("fromres"));
        table.Add(R"(^/processing/(([^\/]*[\/])*)([^\/]+)$)", "GET", Record("processing"));
        table.Add(R"(^/(image|images)/(([^\/]*[\/])*)([^\/]+)$)", "GET", Record("image"));
        table.Add("^/(Json|json|JSON)/status|(/status.json)$", "GET", Record("status"));
        table.Add("^/main$", "GET", Record("main"));
        table.Add("^/main$", "POST", Record("main-post"));
        table.Add("^/favicon.ico$", "GET", Record("favicon"));
        table.SetDefault("GET", Record("default-get"));
        table.SetDefault("POST", Record("default-post"));
    }

    Handler Record(std::string name)
    {
        return [this, name](std::shared_ptr<Http::Response>, std::shared_ptr<Http::Request>) { chosen = name; };
    }

    std::string Take(const std::string& method, const std::string& path, std::vector<std::string>* groups = nullptr)
    {
        chosen = "none";
        std::vector<std::string> found;
        Handler handler = table.Find(method, path, found);
        if (handler)
            handler(nullptr, nullptr);
        if (groups)
            *groups = found;
        return chosen;
    }

    RouteTable table;
    std::string chosen;
};

struct DispatchCase
{
    const char* method;
    const char* path;
    const char* expected;
};

class RouteDispatchTest : public RouteTableTest, public testing::WithParamInterface<DispatchCase>
{
};

TEST_P(RouteDispatchTest, TheFirstRouteInTextOrderThatMatchesTheWholePathWins)
{
    const DispatchCase& c = GetParam();
    EXPECT_EQ(Take(c.method, c.path), c.expected) << c.method << " " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RouteDispatchTest,
    testing::Values(
        // "(" sorts before "/": the resource route is tried before the processing files.
        DispatchCase{"GET", "/processing/fromres/extra.css", "fromres"},
        DispatchCase{"GET", "/fromres/extra.css", "fromres"}, DispatchCase{"GET", "/processing/a/b.txt", "processing"},
        DispatchCase{"GET", "/status.json", "status"}, DispatchCase{"GET", "/Json/status", "status"},
        DispatchCase{"GET", "/Json/statusX", "default-get"}, DispatchCase{"GET", "/main/", "default-get"},
        DispatchCase{"GET", "/xmain", "default-get"}, DispatchCase{"POST", "/main", "main-post"},
        // The path is matched as sent, not percent-decoded.
        DispatchCase{"GET", "/ma%69n", "default-get"},
        // A point is a wildcard in a route text.
        DispatchCase{"GET", "/faviconXico", "favicon"}, DispatchCase{"POST", "/NoSuchRoute", "default-post"},
        DispatchCase{"PUT", "/main", "none"}, DispatchCase{"HEAD", "/main", "none"}));

TEST_F(RouteTableTest, TheGroupsOfTheMatchComeWithTheHandler)
{
    std::vector<std::string> groups;
    ASSERT_EQ(Take("GET", "/processing/fromres/extra.css", &groups), "fromres");
    EXPECT_EQ(groups, (std::vector<std::string>{"/processing/fromres/extra.css", "/processing", "extra.css"}));
    ASSERT_EQ(Take("GET", "/fromres/vue.js", &groups), "fromres");
    EXPECT_EQ(groups, (std::vector<std::string>{"/fromres/vue.js", "", "vue.js"}));
    ASSERT_EQ(Take("GET", "/main/", &groups), "default-get");
    EXPECT_TRUE(groups.empty());
}

TEST_F(RouteTableTest, RegisteringATextAndMethodAgainReplacesOnlyThatHandler)
{
    table.Add("^/main$", "GET", Record("main-again"));
    EXPECT_EQ(Take("GET", "/main"), "main-again");
    EXPECT_EQ(Take("POST", "/main"), "main-post");
}

TEST_F(RouteTableTest, ClearingEmptiesTheRoutesButKeepsTheDefaults)
{
    table.Clear();
    EXPECT_EQ(Take("GET", "/main"), "default-get");
    EXPECT_EQ(Take("POST", "/main"), "default-post");
    EXPECT_EQ(Take("PUT", "/main"), "none");
}

TEST_F(RouteTableTest, AVeryLongPathIsMatchedWithoutExhaustingTheStack)
{
    std::string path = "/image/";
    while (path.size() < 40000)
        path += "folder/";
    path += "Live.jpg";
    std::vector<std::string> groups;
    EXPECT_EQ(Take("GET", path, &groups), "image");
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[4], "Live.jpg");
}

TEST_F(RouteTableTest, AnInvalidExpressionIsRefusedAndRegistersNothing)
{
    EXPECT_FALSE(table.Add("^/(broken$", "GET", Record("broken")));
    EXPECT_EQ(Take("GET", "/(broken"), "default-get");
}

} // namespace
