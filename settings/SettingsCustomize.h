#pragma once

#include "core/Registered.h"
#include "settings/SettingsBase.h"

#include <string>

// Where the company logo and symbol go when the customisation changes them: the web
// server, which serves them in place of its built-in images. The web server sits above
// the settings and registers itself; until then the images stay with the section alone.
class CompanyImages : public Registered<CompanyImages>
{
  public:
    virtual ~CompanyImages() = default;
    // The bytes replace the built-in image; empty bytes bring it back.
    virtual void SetCompanyLogo(const std::string& bytes) {}
    virtual void SetCompanySymbol(const std::string& bytes) {}
};

// Branding of the web interface: colour themes, fonts, footer, link, documentation switch
// and the two images that replace the built-in logo and symbol. The file "Quorix.custom"
// is prepared outside the program: the section reads it and never writes it. None of its
// values is recorded in the change history.
class SettingsCustomize : public SettingsBase
{
  public:
    static constexpr const char* DefaultPrimaryColor = "#00708f";
    static constexpr const char* DefaultFooterText = "Quorix";
    static constexpr const char* DefaultCompanyWebPage = "";

    explicit SettingsCustomize(Settings* owner);

    // Reads and applies the file while the customisation is available (true without
    // reading otherwise). active becomes the result. No message for a missing file, and
    // no file of defaults is written.
    bool Load() override;
    // The section shows no information rows: a null document.
    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    // The section has no file form of its own: a null document.
    JsonValue ToJson() override;

    // Back to the default themes, fonts, texts and the built-in images; active unchanged.
    void Reset();
    // The light theme's primary colour while active, else the default.
    std::string GetPrimaryColor() const;

    // Image bytes that replace the built-in logo and symbol; empty: the built-in image.
    // The web server serves them.
    const std::string& GetCompanyLogo() const { return companyLogo; }
    const std::string& GetCompanySymbol() const { return companySymbol; }

    BoolSetting active{false, SettingGroup::None, ""};
    BoolSetting showDocumentation{true, SettingGroup::None, ""};
    StringSetting fontFamily{"Roboto"};
    StringSetting fontFamilyMono{"Roboto Mono"};
    StringSetting fontUrl{""};
    StringSetting fontUrlBold{""};
    StringSetting fontUrlMono{""};
    StringSetting footerText{DefaultFooterText};
    StringSetting companyWebPage{DefaultCompanyWebPage};
    JsonValue themes;
    // Availability switch: on when the file "Quorix.custom" stands in the settings folder
    // at start (DetectAvailability, at the first reading of the main file); a build that
    // ships a customisation may also set it before.
    bool available = false;

    // Turns the availability on when the section's file is there (a regular file or a link
    // to one); never turns it off.
    void DetectAvailability();

  private:
    // The colour table of a theme with its defaults ("light" or "dark").
    static Json::Value DefaultTheme(bool dark);
    // Reads "<settings folder>/<name>" for a logo or symbol; empty when name is empty,
    // not a plain name, or the file cannot be read.
    std::string ReadImage(const Json::Value& document, const char* key, const std::string& source) const;

    std::string companyLogo;
    std::string companySymbol;
};
