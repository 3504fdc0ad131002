// Every route the program registers is described in web/resources/rest-api.yaml.
//
// The test constructs the pages (PageList) and the web server's built-in routes, lists the
// route texts of the HTTP server's route table and maps each text to the path under which
// the document describes it, by these rules:
//
//   1. "^" at the start and "$" at the end are dropped.
//   2. A data family's JSON form "/(Json|json|JSON)/N|(/N.json)" (also with the extra
//      parentheses "/((Json|json|JSON)/N)|(/N.json)") is documented as "/json/N"; the XML
//      form likewise as "/xml/N". The description names the other spellings.
//   3. A number group "([0-9]+)" is documented as "{number}", a following extension
//      ".[^/]+" as ".{extension}".
//   4. A "." left over stands for itself ("/results.csv").
//   5. The file and resource routes, whose expressions read badly, are documented under
//      the paths of the table PatternRoutes below.
//   6. Whatever still holds a character of an expression ("(", ")", "|", "[", "]", "*",
//      "+", "?", "\", "{" before the rules above) has no rule yet: the test fails and names
//      the route, so that a rule (here) and a path (in the document) are added with it.
//
// Each registered method must appear under its path in the document, and the document
// must pass a real OpenAPI 3 validator (tests/web/ValidateOpenApi.js).

#include "support/LogProbe.h"
#include "support/ProcessObjects.h"
#include "support/TestSupport.h"
#include "web/server/PageList.h"
#include "web/server/WebServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{

// Route texts with their documented paths: a sub-path of any depth is "{path}", a file
// name with extension "{name}"; alternative spellings are named in the description.
const std::map<std::string, std::string> PatternRoutes = {
    {R"(^(/processing)?/fromres/([\w-]+\.[\w]+)$)", "/fromres/{name}"},
    {R"(^/rest-api/([\w-]+\.[\w]+)$)", "/rest-api/{name}"},
    {R"(^/(image|images)/(([^\/]*[\/])*)([^\/]+)$)", "/image/{path}"},
    {R"(^/(video|videos)/(([^\/]*[\/])*)([^\/]+)$)", "/video/{path}"},
    {R"(^/(videoinfo|videoinfos)/([^\/]+)/([^\/]+)$)", "/videoinfo/{kind}/{value}"},
    {R"(^/(resultfile|resultfiles)/(([^\/]*[\/])*)([^\/]+)$)", "/resultfile/{path}"},
    {R"(^/(log|logs)/(([^\/]*[\/])*)([^\/]+)$)", "/log/{path}"},
    {R"(^/(report|reports)/(([^\/]*[\/])*)([^\/]+)$)", "/report/{path}"},
    {R"(^/(procedure|procedures)/(([^\/]*[\/])*)([^\/]+)$)", "/procedure/{path}"},
    {R"(^/(communication|communications)/(([^\/]*[\/])*)([^\/]+)$)", "/communication/{path}"},
    {R"(^/(PKR_Interface|Lentix|Linux_SDK)/(([^\/]*[\/])*)([^\/]+)$)", "/PKR_Interface/{path}"},
    {R"(^/processing/(([^\/]*[\/])*)([^\/]+)$)", "/processing/{path}"},
    {R"(^(/processing)?/fromfile/([\w-]+\.[\w]+)$)", "/fromfile/{name}"},
    {R"(^/rtcc/(([^\/]*[\/])*)([^\/]+)$)", "/rtcc/{path}"},
    {R"(^/modules/(camera|kvr|io|opcUa|processing|recipe)/[^\/]+$)", "/modules/{module}/{name}"},
    {R"(^/doc/(manual|rest-api|plugin-api|dashcam)\.pdf$)", "/doc/{name}.pdf"},
    {R"(^\/Neuvo(Get|Add|Delete|Is|Process).*$)", "/Neuvo{operation}"},
    {R"(^/neuvo/(([^\/]*[\/])*)([^\/]+)$)", "/neuvo/{path}"},
    {R"(^/zip/neuvo/([^\/]+)$)", "/zip/neuvo/{name}"},
    {R"(^/zip/neuvo/([^\/]+)/([^\/]+)$)", "/zip/neuvo/{folder}/{name}"},
};

// The documented path of a route text, or none when no rule applies.
std::optional<std::string> DocumentedPath(const std::string& route)
{
    if (auto listed = PatternRoutes.find(route); listed != PatternRoutes.end())
        return listed->second;
    std::string text = route;
    if (!text.empty() && text.front() == '^')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '$')
        text.pop_back();
    if (text.find_first_of("{}") != std::string::npos)
        return std::nullopt;
    static const std::regex family(
        R"(^/\(?\((Json|Xml)\|(json|xml)\|(JSON|XML)\)/([a-z0-9]+)\)?\|\(/([a-z0-9]+)\.(json|xml)\)$)");
    std::smatch match;
    if (std::regex_match(text, match, family) && match[4] == match[5])
        return "/" + match[2].str() + "/" + match[4].str();
    static const std::regex number(R"(\(\[0-9\]\+\))");
    text = std::regex_replace(text, number, "{number}");
    static const std::regex extension(R"(\}\.\[\^/\]\+$)");
    text = std::regex_replace(text, extension, "}.{extension}");
    const std::string withoutPlaceholders = std::regex_replace(text, std::regex(R"(\{(number|extension)\})"), "");
    if (withoutPlaceholders.find_first_of("()|[]*+?\\{}") != std::string::npos)
        return std::nullopt;
    return text;
}

// The document's paths with their methods: keys two blanks deep under "paths:", methods
// four blanks deep under a path.
std::map<std::string, std::set<std::string>> DocumentedOperations(const std::string& file)
{
    std::ifstream in(file);
    std::map<std::string, std::set<std::string>> operations;
    std::string line;
    bool inPaths = false;
    std::string path;
    static const std::regex pathLine(R"(^  ([^ #][^:]*|"[^"]*"|'[^']*'):\s*$)");
    static const std::regex methodLine(R"(^    (get|put|post|delete|options|head|patch|trace):\s*$)");
    while (std::getline(in, line))
    {
        if (line.rfind("paths:", 0) == 0)
        {
            inPaths = true;
            continue;
        }
        if (!line.empty() && line[0] != ' ' && line[0] != '#')
            inPaths = false;
        if (!inPaths)
            continue;
        std::smatch match;
        if (std::regex_match(line, match, pathLine))
        {
            path = match[1].str();
            if (path.size() > 1 && (path.front() == '"' || path.front() == '\''))
                path = path.substr(1, path.size() - 2);
            operations[path];
        }
        else if (!path.empty() && std::regex_match(line, match, methodLine))
            operations[path].insert(match[1].str());
    }
    return operations;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class RestApiDocument : public testing::Test, protected LogProbe
{
  protected:
    SandboxRoot sandbox;
    FreshProcessObjects fresh;
};

// The command that runs the OpenAPI validator (the one web/package.json pins) on `file`.
std::string ValidatorCommand(const std::string& file)
{
    const std::string source = QUORIX_SOURCE_DIR;
    return "NODE_PATH='" + source + "/web/node_modules' node '" + source + "/tests/web/ValidateOpenApi.js' '" + file +
           "'";
}

// The validator's exit status for a document whose paths are `paths` (the text under
// "paths:").
int ValidateDocument(const SandboxRoot& sandbox, const std::string& paths)
{
    const std::string file = "/validate/probe.yaml";
    sandbox.WriteFile(file, "openapi: 3.0.3\ninfo: {title: probe, version: \"1\"}\npaths:\n" + paths);
    const std::string validate = ValidatorCommand(sandbox.Resolve(file)) + " >/dev/null 2>&1";
    return std::system(validate.c_str());
}

// The paths text of one operation, POST /Probe, whose lines are `operation`.
std::string PostProbe(const std::string& operation)
{
    return "  /Probe:\n    post:\n" + operation;
}

TEST(RestApiPathRules, MapRouteTextsToReadablePaths)
{
    EXPECT_EQ(DocumentedPath("^/(Json|json|JSON)/status|(/status.json)$"), "/json/status");
    EXPECT_EQ(DocumentedPath("^/((Xml|xml|XML)/images)|(/images.xml)$"), "/xml/images");
    EXPECT_EQ(DocumentedPath("^/buffers/good/([0-9]+).[^/]+$"), "/buffers/good/{number}.{extension}");
    EXPECT_EQ(DocumentedPath("^/results.csv$"), "/results.csv");
    EXPECT_EQ(DocumentedPath("^/help$"), "/help");
    EXPECT_EQ(DocumentedPath(R"(^/(image|images)/(([^\/]*[\/])*)([^\/]+)$)"), "/image/{path}");
    EXPECT_EQ(DocumentedPath("^(/processing)?/fromres/(.+)$"), std::nullopt);
    EXPECT_EQ(DocumentedPath("^/(Json|json|JSON)/a|(/b.json)$"), std::nullopt);
}

// What the validator holds against a document beyond the OpenAPI schema: each case is an
// operation with one fault; the sound form of it passes.
TEST(RestApiValidator, RefusesOperationsAReaderCannotUse)
{
    SandboxRoot sandbox;
    const std::string answer = "      responses:\n"
                               "        \"200\":\n"
                               "          description: answer\n"
                               "          content:\n"
                               "            application/json:\n"
                               "              schema: {type: object, properties: {valid: {type: boolean}}}\n";
    const std::string body = "      requestBody:\n"
                             "        content:\n"
                             "          application/json:\n"
                             "            schema: {type: object, properties: {mode: {type: integer}}}\n";
    EXPECT_EQ(
        ValidateDocument(sandbox, PostProbe("      summary: sound\n" + body + "            example: {\"mode\": 4}\n" +
                                            answer + "              example: {\"valid\": true}\n")),
        0);
    const struct
    {
        const char* fault;
        std::string paths;
    } cases[] = {
        {"no summary", PostProbe(body + answer)},
        {"a success answer without content",
         PostProbe("      summary: s\n      responses:\n        \"200\": {description: d}\n")},
        {"no success answer", PostProbe("      summary: s\n      responses:\n        \"500\": {description: d}\n")},
        {"a request body whose schema names no fields",
         PostProbe("      summary: s\n      requestBody:\n        content:\n          application/json:\n"
                   "            schema: {type: object}\n" +
                   answer)},
        {"a request body without a schema",
         PostProbe("      summary: s\n      requestBody:\n        content:\n          application/json: {}\n" +
                   answer)},
        {"a request example that does not fit its schema",
         PostProbe("      summary: s\n" + body + "            example: {\"mode\": \"four\"}\n" + answer)},
        {"an answer example that does not fit its schema",
         PostProbe("      summary: s\n" + answer + "              example: {\"valid\": 1}\n")},
        {"a path parameter no operation declares",
         "  /image/{path}:\n    get:\n      summary: s\n      responses:\n        \"404\": {description: d}\n"},
    };
    for (const auto& probe : cases)
        EXPECT_NE(ValidateDocument(sandbox, probe.paths), 0) << probe.fault;
}

TEST_F(RestApiDocument, DescribesEveryRegisteredRouteAndMethod)
{
    WebServer& web = WebServer::Instance();
    web.RegisterBuiltInRoutes();
    PageList pages;
    const auto documented = DocumentedOperations(std::string(QUORIX_SOURCE_DIR) + "/web/resources/rest-api.yaml");
    ASSERT_FALSE(documented.empty());
    const auto routes = web.GetHttpServer().Routes().List();
    ASSERT_FALSE(routes.empty());
    for (const auto& [route, methods] : routes)
    {
        const std::optional<std::string> path = DocumentedPath(route);
        if (!path)
        {
            ADD_FAILURE() << "no rule maps the route " << route << " to a documented path";
            continue;
        }
        const auto found = documented.find(*path);
        if (found == documented.end())
        {
            ADD_FAILURE() << route << " is not documented as " << *path;
            continue;
        }
        for (const std::string& method : methods)
            EXPECT_EQ(found->second.count(Lower(method)), 1u) << Lower(method) << " " << *path << " (" << route << ")";
    }
    // The document loads in a YAML reader as an OpenAPI 3 description whose operations all
    // name their answers.
    const std::string check = "python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
                              "assert str(d[\"openapi\"]).startswith(\"3.\"); "
                              "assert all(\"responses\" in o for p in d[\"paths\"].values() for o in p.values())' " +
                              std::string(QUORIX_SOURCE_DIR) + "/web/resources/rest-api.yaml";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // A real OpenAPI validator (the one web/package.json pins) accepts the document, and
    // every templated path declares its path parameters.
    const std::string validate = ValidatorCommand(std::string(QUORIX_SOURCE_DIR) + "/web/resources/rest-api.yaml");
    EXPECT_EQ(std::system(validate.c_str()), 0) << validate;
    // Both servers carry the same routes.
    EXPECT_EQ(web.GetHttpsServer().Routes().List(), routes);
}

} // namespace
