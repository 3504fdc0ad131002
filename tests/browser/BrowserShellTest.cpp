#include "web/WebServerFixture.h"

#include "core/ProgramRunner.h"
#include "web/server/PageList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace
{

constexpr const char* Node = "/usr/bin/node";
const std::string Script = std::string(QUORIX_SOURCE_DIR) + "/tests/browser/shell.test.mjs";
// The browser waits for conditions (shell.test.mjs); this only ends a run that hangs.
constexpr auto BrowserLimit = 900s;

// The web server's own routes and every page on a free loopback port, and the browser
// test (tests/browser/shell.test.mjs) run against them. (The program test runs the same
// browser test against the whole program.)
class BrowserShell : public WebServerFixture
{
  protected:
    void TearDown() override
    {
        WebServerFixture::TearDown();
        pages.reset();
    }

    std::unique_ptr<PageList> pages;
};

TEST_F(BrowserShell, TheInterfaceOpensInChromiumWithoutErrors)
{
    Web().RegisterBuiltInRoutes();
    pages = std::make_unique<PageList>();
    Serve();
    ProgramResult result = ProgramRunner::RunFile(Node, {Script, Url("/")}, BrowserLimit);
    EXPECT_TRUE(result.Succeeded()) << result.output;
    // The runner's summary: every test passed.
    EXPECT_NE(result.output.find("# fail 0"), std::string::npos) << result.output;
}

} // namespace
