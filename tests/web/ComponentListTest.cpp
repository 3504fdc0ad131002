// The one list of the interface's components and pages (web/resources/Resources.cmake):
// the resource table, the browser's registration of the components and its list of page
// paths all come from it, and the entry pages share one head and one set of scripts.
#include "web/server/Resource.h"
#include "web/server/ResourceTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// The trailing slash matters: callers append a bare file name straight to this string. The tests
// read the source tree through it and compare that with what the program has embedded.
const std::string ResourceFolder = std::string(QUORIX_SOURCE_DIR) + "/web/resources/";

// An unreadable file gives an empty string instead of an error, so a comparison with it fails at
// the caller. Binary mode keeps line endings as they are on disk, which the byte-for-byte
// comparisons need.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The length comes from the size field, not from a terminator, so zero bytes inside a resource
// survive the copy.
std::string Text(const EmbeddedResource& resource)
{
    return std::string(reinterpret_cast<const char*>(resource.data), resource.size);
}

std::string Text(const ResourceBytes& page)
{
    return std::string(reinterpret_cast<const char*>(page.data), page.size);
}

// The tag-to-file pairs the served components.js registers.
std::map<std::string, std::string> RegisteredComponents()
{
    const std::string script = Text(GetResource("components.js"));
    const size_t begin = script.find("var QuorixComponents = {");
    // If the opening text is not found, begin is npos and this search gives npos as well, so the
    // one check below covers both failures and the result is an empty map.
    const size_t end = script.find("};", begin);
    std::map<std::string, std::string> registered;
    if (begin == std::string::npos || end == std::string::npos)
        return registered;
    const std::string list = script.substr(begin, end - begin);
    const std::regex pair("'([a-z][a-z0-9-]*)': '([A-Za-z0-9]+\\.vue)'");
    // The iterator keeps positions inside list, so list has to be a named string that outlives the
    // loop. An entry of another shape is skipped here and shows up later as a component missing
    // from the registration.
    for (auto match = std::sregex_iterator(list.begin(), list.end(), pair); match != std::sregex_iterator(); ++match)
        registered[(*match)[1]] = (*match)[2];
    return registered;
}

// The paths the served components.js counts as pages.
std::vector<std::string> PagePaths()
{
    const std::string script = Text(GetResource("components.js"));
    // The returned match still points into script, which therefore must stay alive and unchanged
    // until the path list has been copied out of it.
    const std::smatch found = [&]
    {
        std::smatch match;
        std::regex_search(script, match, std::regex("var QuorixPages = \\[([^\\]]*)\\];"));
        return match;
    }();
    std::vector<std::string> paths;
    if (found.empty())
        return paths;
    const std::string list = found[1];
    const std::regex path("'([^']*)'");
    for (auto match = std::sregex_iterator(list.begin(), list.end(), path); match != std::sregex_iterator(); ++match)
        paths.push_back((*match)[1]);
    return paths;
}

TEST(ComponentList, EveryComponentFileIsInTheTableWithItsBytes)
{
    // Counting the files keeps the test from passing on a folder that holds no component at all.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(ResourceFolder))
    {
        if (entry.path().extension() != ".vue")
            continue;
        ++files;
        const std::string name = entry.path().filename().string();
        const EmbeddedResource resource = GetResource(name);
        // A size of 0 is taken as "not in the table"; stopping here gives a clearer message than a
        // failed comparison of contents.
        ASSERT_GT(resource.size, 0u) << name << " is missing from the component list";
        EXPECT_EQ(Text(resource), ReadFile(entry.path().string())) << name;
        EXPECT_EQ(resource.contentType, "text/html; charset=utf-8") << name;
    }
    EXPECT_GT(files, 0);
}

TEST(ComponentList, TheBrowserRegistersExactlyTheTablesComponentsUnderTheirTags)
{
    std::set<std::string> tableComponents;
    for (size_t i = 0; i < ResourceRowCount; ++i)
    {
        const std::string name = ResourceRows[i].name;
        // The length check comes first because size() - 4 would wrap for shorter names. With
        // "a.vue", five characters, the comparison starts at position 1.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vue") == 0)
            tableComponents.insert(name);
    }
    const std::map<std::string, std::string> registered = RegisteredComponents();
    std::set<std::string> registeredFiles;
    for (const auto& [tag, file] : registered)
    {
        // The map already makes tags unique, so a failed insert means that one file is registered
        // under two different tags.
        EXPECT_TRUE(registeredFiles.insert(file).second) << file << " is registered twice under " << tag;
    }
    EXPECT_EQ(registeredFiles, tableComponents);
    EXPECT_EQ(registered.count("dlg-frame"), 1u);
}

TEST(ComponentList, TheBrowsersPagesAreTheEntryPagesPaths)
{
    const std::vector<std::string> paths = PagePaths();
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/main", "/production", "/dashcam"}));
    // The script the build puts in front, then the file itself.
    const std::string script = Text(GetResource("components.js"));
    const std::string own = ReadFile(ResourceFolder + "components.js");
    // Without this check the unsigned subtraction below would wrap and substr would throw.
    ASSERT_GE(script.size(), own.size());
    EXPECT_EQ(script.substr(script.size() - own.size()), own);
}

struct EntryPage
{
    const char* file;
    ResourceBytes (*get)();
};

class EntryPages : public testing::TestWithParam<EntryPage>
{
};

TEST_P(EntryPages, HoldTheCommonHeadAndScriptsInPlaceOfTheirMarkers)
{
    const std::string source = ReadFile(ResourceFolder + GetParam().file);
    const std::string page = Text(GetParam().get());
    std::string head = ReadFile(ResourceFolder + "PageHead.html");
    std::string scripts = ReadFile(ResourceFolder + "PageScripts.html");
    // Trims blanks and newlines at both ends. A text of nothing else becomes empty: the first
    // erase removes all of it, and npos + 1 is 0 for the second.
    const auto strip = [](std::string& text)
    {
        text.erase(0, text.find_first_not_of(" \n"));
        text.erase(text.find_last_not_of(" \n") + 1);
    };
    strip(head);
    strip(scripts);

    std::string expected = source;
    for (const auto& [marker, text] :
         {std::pair{std::string("<!-- page head -->"), head}, std::pair{std::string("<!-- page scripts -->"), scripts}})
    {
        const size_t at = expected.find(marker);
        ASSERT_NE(at, std::string::npos) << GetParam().file << ": " << marker;
        expected.replace(at, marker.size(), text);
    }
    EXPECT_EQ(page, expected);
    // Only the first occurrence of each marker is replaced in expected, so a marker repeated in
    // the source would be caught here.
    EXPECT_EQ(page.find("<!-- page "), std::string::npos);
    // Each library once, before the page's own script.
    const size_t vue = page.find("fromres/vue.js");
    ASSERT_NE(vue, std::string::npos);
    EXPECT_EQ(page.find("fromres/vue.js", vue + 1), std::string::npos);
    // The last script tag is taken as the page's own. A missing components.js gives npos, the
    // largest size_t, and fails the comparison too.
    EXPECT_LT(page.find("fromres/components.js"), page.rfind("<script"));
    EXPECT_LT(page.find("<meta charset=\"utf-8\">"), page.find("<title>"));
}

INSTANTIATE_TEST_SUITE_P(All, EntryPages,
                         testing::Values(EntryPage{"index.html", &GetIndexHtml},
                                         EntryPage{"production.html", &GetProductionHtml},
                                         EntryPage{"dashcam.html", &GetDashcamHtml}),
                         [](const testing::TestParamInfo<EntryPage>& info)
                         {
                             // GoogleTest accepts no dot in a parameter name, so "index.html"
                             // becomes "index".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

} // namespace
