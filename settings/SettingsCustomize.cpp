/*
 * Reads the branding file and passes its two images on to the web server through CompanyImages.
 * DetectAvailability decides whether there is a file worth reading; Load then holds the settings
 * mutex while FromJson fills the values, and stores the outcome in active. GetPrimaryColor
 * consults active before it looks at the themes. One colour table supplies the defaults both for
 * gaps in a loaded theme and for the full themes that Reset builds.
 */
#include "settings/SettingsCustomize.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"

#include <filesystem>

namespace
{
struct Colour
{
    const char* key;
    const char* light;
    const char* dark;
};

// A colour added here gets its default in FromJson and in Reset alike, since both walk this table.
// GetPrimaryColor falls back to DefaultPrimaryColor instead, so that constant and the light
// "primary" entry have to be changed together.
constexpr Colour Colours[] = {
    {"primary", "#00708f", "#00708f"}, {"secondary", "#1090af", "#1090af"}, {"accent", "#1090af", "#1090af"},
    {"error", "#ff5252", "#ff5252"},   {"warning", "#fb8c00", "#fb8c00"},   {"info", "#2196f3", "#2196F3"},
    {"success", "#4caf50", "#4caf50"},
};
} // namespace

SettingsCustomize::SettingsCustomize(Settings* owner) : SettingsBase(".custom", owner)
{
    settingsFile.value = "Quorix";
}

Json::Value SettingsCustomize::DefaultTheme(bool dark)
{
    Json::Value theme(Json::objectValue);
    for (const Colour& colour : Colours)
        theme[colour.key] = dark ? colour.dark : colour.light;
    return theme;
}

bool SettingsCustomize::Load()
{
    RecursiveMutexLock lock(owner->Mutex());
    // Leaves before active is touched, so a section without a file keeps the state it had.
    if (!available)
        return true;
    const std::string path = GetFilePath();
    JsonValue document;
    bool result = false;
    // An unreadable file leaves result false: active goes off, while themes, texts and images stay
    // as they were.
    if (document.ReadFile(path))
        result = FromJson(document, path);
    active.value = result;
    return result;
}

void SettingsCustomize::DetectAvailability()
{
    RecursiveMutexLock lock(owner->Mutex());
    // With an error code, a missing folder or denied access yields false instead of an exception.
    std::error_code error;
    if (std::filesystem::is_regular_file(GetFilePath(), error))
        available = true;
}

JsonValue SettingsCustomize::GetInfo(const std::string&)
{
    return JsonValue();
}

JsonValue SettingsCustomize::ToJson()
{
    return JsonValue();
}

std::string SettingsCustomize::ReadImage(const Json::Value& document, const char* key, const std::string& source) const
{
    const std::string name = document.get(key, "").asString();
    if (name.empty())
        return {};
    // The name is appended to the settings folder, so one that is not plain is logged and then
    // treated like a missing image.
    if (!SafeName::IsPlainName(name))
    {
        SafeName::LogRefused(source, key, name);
        return {};
    }
    return Helpers::ReadTextFile(owner->settingsFolder + "/" + name);
}

bool SettingsCustomize::FromJson(const JsonValue& document, const std::string& source)
{
    try
    {
        // Gaps are filled from the table: a file with only a light "primary" of "#112233" keeps
        // that colour and gets the six other light colours and all seven dark ones as defaults.
        themes = document.get("themes", Json::Value());
        for (const bool dark : {false, true})
        {
            Json::Value& theme = themes[dark ? "dark" : "light"];
            if (theme.isNull())
                theme = Json::Value(Json::objectValue);
            for (const Colour& colour : Colours)
                if (!theme.isMember(colour.key) || theme[colour.key].isNull())
                    theme[colour.key] = dark ? colour.dark : colour.light;
        }
        // A missing key has two meanings here: font family, footer, web page and documentation
        // switch keep their current value, while the mono font and the font URLs become empty.
        fontFamily.value = document.get("fontFamily", fontFamily.value).asString();
        fontFamilyMono.value = document.get("fontFamilyMono", "").asString();
        fontUrl.value = document.get("fontUrl", "").asString();
        fontUrlBold.value = document.get("fontUrlBold", "").asString();
        fontUrlMono.value = document.get("fontUrlMono", "").asString();
        footerText.value = document.get("copyright", footerText.value).asString();
        companyWebPage.value = document.get("companyWebPage", companyWebPage.value).asString();
        showDocumentation.value = document.get("showDocumentation", showDocumentation.value).asBool();

        // Empty covers an absent, refused or unreadable image alike; the previous image then stays
        // and the web server is not told.
        std::string image = ReadImage(document, "companyLogo", source);
        if (!image.empty())
        {
            companyLogo = std::move(image);
            CompanyImages::Get().SetCompanyLogo(companyLogo);
        }
        image = ReadImage(document, "companySymbol", source);
        if (!image.empty())
        {
            companySymbol = std::move(image);
            CompanyImages::Get().SetCompanySymbol(companySymbol);
        }
        return true;
    }
    catch (const Json::Exception& e)
    {
        // Values assigned before the exception stay in place; only active goes off.
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), source.c_str(), e.what());
        active.value = false;
        return false;
    }
}

void SettingsCustomize::Reset()
{
    RecursiveMutexLock lock(owner->Mutex());
    // A file whose "themes" is a text leaves that text behind when FromJson fails, and indexing it
    // by name would throw.
    if (!themes.isObject())
        themes = Json::Value(Json::objectValue);
    themes["light"] = DefaultTheme(false);
    themes["dark"] = DefaultTheme(true);
    showDocumentation.value = true;
    fontFamily.value = "Roboto";
    fontFamilyMono.value = "Roboto Mono";
    fontUrl.value.clear();
    fontUrlBold.value.clear();
    fontUrlMono.value.clear();
    footerText.value = DefaultFooterText;
    companyWebPage.value = DefaultCompanyWebPage;
    companyLogo.clear();
    companySymbol.clear();
    CompanyImages::Get().SetCompanyLogo(companyLogo);
    CompanyImages::Get().SetCompanySymbol(companySymbol);
}

std::string SettingsCustomize::GetPrimaryColor() const
{
    if (!active.value || !themes.isObject() || !themes.isMember("light"))
        return DefaultPrimaryColor;
    const Json::Value& light = themes["light"];
    // FromJson replaces only missing or null colours, so a number given as "primary" gets this far
    // and has to be caught here.
    if (!light.isObject() || !light.isMember("primary") || !light["primary"].isString())
        return DefaultPrimaryColor;
    return light["primary"].asString();
}
