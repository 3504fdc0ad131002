#pragma once

#include "ServiceReply.h"
#include "WebServerFixture.h"

#include "web/server/AdminRight.h"

#include <memory>
#include <string>

// One page on a fresh web server, served once it is made; Post sends a JSON body, with
// the administrator cookie of `token` beside another cookie when one is given.
template <typename Page> class PageFixture : public WebServerFixture
{
  protected:
    void SetUp() override
    {
        page = std::make_unique<Page>();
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
            head += "Cookie: theme=dark; " + std::string(AdminRight::CookieName) + "=" + token + "\r\n";
        return ServiceReply::Parse(Exchange(head + "\r\n" + body));
    }

    std::unique_ptr<Page> page;
};
