#pragma once

#include "core/JsonText.h"
#include "web/server/http/CaseInsensitiveMultimap.h"

#include <json/json.h>

#include <string>

// One HTTP reply taken apart: status, header fields and body.
struct ServiceReply
{
    int status = 0;
    Http::CaseInsensitiveMultimap header;
    std::string body;

    std::string Header(const std::string& name) const
    {
        auto found = header.find(name);
        return found == header.end() ? std::string() : found->second;
    }

    // The body as JSON; null when it does not parse.
    Json::Value BodyJson() const
    {
        Json::Value value;
        std::string errors;
        if (!JsonText::Parse(body.data(), body.data() + body.size(), value, errors))
            return Json::Value();
        return value;
    }

    static ServiceReply Parse(const std::string& raw)
    {
        ServiceReply reply;
        const size_t end = raw.find("\r\n\r\n");
        if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
            return reply;
        reply.status = std::stoi(raw.substr(9, 3));
        size_t line = raw.find("\r\n") + 2;
        while (line < end)
        {
            size_t next = raw.find("\r\n", line);
            const std::string field = raw.substr(line, next - line);
            const size_t colon = field.find(':');
            if (colon != std::string::npos)
                reply.header.emplace(field.substr(0, colon), field.substr(field.find_first_not_of(' ', colon + 1)));
            line = next + 2;
        }
        reply.body = raw.substr(end + 4);
        return reply;
    }
};
