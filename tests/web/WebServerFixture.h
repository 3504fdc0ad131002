#pragma once

#include "HttpClient.h"

#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A fresh web server in a sandbox whose HTTP server runs on a free loopback port once
// Serve is called. Pages made after Serve are not seen by open connections' earlier
// lookups, so register first, then serve.
class WebServerFixture : public testing::Test, protected LogProbe
{
  protected:
    WebServer& Web() { return WebServer::Instance(); }

    void Serve()
    {
        // A free port, whatever the settings' port is.
        Web().GetHttpServer().config.port = 0;
        serving = std::make_unique<ServingThread<Http::Plain>>(Web().GetHttpServer());
        ASSERT_TRUE(serving->Start()) << serving->error;
    }

    unsigned short Port() const { return serving ? serving->port : 0; }
    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(Port()) + target; }

    // One request on a fresh connection; the whole reply, head and body.
    std::string Exchange(const std::string& request)
    {
        RawClient client(Port());
        client.Send(request);
        return client.ReadReply();
    }

    void TearDown() override { serving.reset(); }

    SandboxRoot sandbox;
    FreshProcessObjects fresh;
    std::unique_ptr<ServingThread<Http::Plain>> serving;
};
