#include "web/WebServerFixture.h"

#include "core/ProgramRunner.h"
#include "web/pages/PageIndex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace
{

constexpr const char* Node = "/usr/bin/node";
const std::string Script = std::string(QUORIX_SOURCE_DIR) + "/tests/browser/shell.test.mjs";

// The web server's own routes and the index page on a free loopback port, and the browser
// test (tests/browser/shell.test.mjs) run against them.
class BrowserShell : public WebServerFixture
{
  protected:
    void TearDown() override
    {
        WebServerFixture::TearDown();
        index.reset();
    }

    std::unique_ptr<PageIndex> index;
};

TEST_F(BrowserShell, TheInterfaceOpensInChromiumWithoutErrors)
{
    Web().RegisterBuiltInRoutes();
    index = std::make_unique<PageIndex>(Web().GetHttpServer(), Web().GetHttpsServer());
    Serve();
    ProgramResult result = ProgramRunner::RunFile(Node, {Script, Url("/")}, 180s);
    EXPECT_TRUE(result.Succeeded()) << result.output;
    // The runner's summary: every test passed.
    EXPECT_NE(result.output.find("# fail 0"), std::string::npos) << result.output;
}

} // namespace
