#pragma once

// A data-API page on a fresh web server whose HTTP server runs on a free loopback port,
// on top of the camera fixture (virtual camera, test step), with helpers that send one
// request and split the reply, and that hand a text to an outside reader.

#include "HttpClient.h"
#include "acquisition/CameraFixture.h"

#include "core/JsonText.h"

#include "plugins/Communication.h"
#include "plugins/CommunicationBase.h"
#include "plugins/CommunicationCpp.h"
#include "web/pages/PageHttpAccess.h"
#include "web/server/WebServer.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

struct HttpReply
{
    int status = 0;
    std::string head;
    std::string body;

    // The value of a header field of the head ("" when missing).
    std::string Field(const std::string& name) const
    {
        const std::string key = "\r\n" + name + ": ";
        const size_t at = head.find(key);
        if (at == std::string::npos)
            return {};
        const size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

class DataApiFixture : public CameraFixture
{
  protected:
    // Paths no route takes answer 404 (GET) and 400 (POST), as the program's defaults do.
    void Serve()
    {
        HttpServer& server = WebServer::Instance().GetHttpServer();
        server.config.port = 0;
        server.Routes().SetDefault("GET", [](ResponsePtr response, RequestPtr) { response->Write(404, "none"); });
        server.Routes().SetDefault("POST", [](ResponsePtr response, RequestPtr) { response->Write(400, "none"); });
        if (!page)
            page = std::make_unique<PageHttpAccess>(WebServer::Instance().GetReplyMutex());
        serving = std::make_unique<ServingThread<Http::Plain>>(server);
        ASSERT_TRUE(serving->Start()) << serving->error;
    }

    HttpReply Exchange(const std::string& request)
    {
        RawClient client(serving->port);
        client.Send(request);
        const std::string raw = client.ReadReply();
        HttpReply reply;
        const size_t end = raw.find("\r\n\r\n");
        if (raw.size() < 12 || end == std::string::npos)
            return reply;
        reply.status = std::stoi(raw.substr(9, 3));
        reply.head = raw.substr(0, end + 2);
        reply.body = raw.substr(end + 4);
        return reply;
    }

    HttpReply Get(const std::string& target) { return Exchange("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"); }

    HttpReply Post(const std::string& target, const std::string& body)
    {
        return Exchange("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    }

    // The change records of the setting with that history name, oldest first.
    std::vector<ChangeRecord> Records(const std::string& name) const
    {
        std::vector<ChangeRecord> found;
        for (const ChangeRecord& record : settings.changeHistory.GetRecords())
            if (record.name == name)
                found.push_back(record);
        return found;
    }

    // A page route's reply, which answers status 200 with a JSON body.
    Json::Value PostJson(const std::string& target, const std::string& body)
    {
        const HttpReply reply = Post(target, body);
        EXPECT_EQ(reply.status, 200) << target;
        Json::Value value;
        std::string errors;
        if (!JsonText::Parse(reply.body.data(), reply.body.data() + reply.body.size(), value, errors))
            ADD_FAILURE() << target << " answered no JSON: " << reply.body;
        return value;
    }

    // Writes the text into the sandbox and runs the command with "{}" replaced by the
    // file's path; the command's exit code and standard output.
    int RunReader(const std::string& text, std::string command, std::string* output = nullptr)
    {
        const std::string path = sandbox.Path() + "reader-input-" + std::to_string(++readerFiles);
        std::ofstream(path, std::ios::binary) << text;
        for (size_t at; (at = command.find("{}")) != std::string::npos;)
            command.replace(at, 2, "'" + path + "'");
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (!pipe)
            return -1;
        std::string out;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        const int status = pclose(pipe);
        if (output)
            *output = out;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Parses the text with Python's json module and prints the expression of `document`.
    std::string PythonJson(const std::string& text, const std::string& expression)
    {
        std::string out;
        const int code = RunReader(
            text, "python3 -c 'import json,sys; document=json.load(open(sys.argv[1])); print(" + expression + ")' {}",
            &out);
        return code == 0 ? out : "failed: " + out;
    }

    std::unique_ptr<PageHttpAccess> page;
    std::unique_ptr<ServingThread<Http::Plain>> serving;
    int readerFiles = 0;
};
