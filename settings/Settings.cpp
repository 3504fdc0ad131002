#include "settings/Settings.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/RootHelper.h"
#include "core/SafeFile.h"
#include "settings/AtomicFile.h"
#include "settings/PasswordHash.h"
#include "settings/SafeName.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <iostream>
#include <sys/stat.h>

namespace
{
void WarnType(const std::string& source, const char* key, const char* reason)
{
    Log::Instance().AddFormatted(LogType::Warning, MessageTable::Get(19), source.c_str(), key, reason);
}

// An integer member taken only when it converts and lies inside the limits; a value that
// does not convert logs message 19; a missing member changes nothing.
template <typename T>
void ReadInRange(const JsonValue& object, const char* key, const std::string& source, Property<T>& target)
{
    if (!object.isMember(key) || !object.IsInt(key, source))
        return;
    const int value = object[key].asInt();
    if (value >= static_cast<int>(target.Min()) && value <= static_cast<int>(target.Max()))
        target.Set(static_cast<T>(value));
}

// A text member: the current value when missing; anything but a text is refused.
void ReadText(const JsonValue& object, const char* key, const std::string& source, std::string& target)
{
    const Json::Value& value = object[key];
    if (value.isString())
        target = value.asString();
    else if (!value.isNull())
        WarnType(source, key, "not a text");
}

// A number taken without a range test; the current value when missing.
void ReadReal(const JsonValue& object, const char* key, const std::string& source, float& target)
{
    const Json::Value& value = object[key];
    if (value.isNumeric())
        target = value.asFloat();
    else if (!value.isNull())
        WarnType(source, key, "not a number");
}

JsonValue Member(const JsonValue& object, const char* key)
{
    if (!object.isObject() || !object.isMember(key))
        return JsonValue();
    return JsonValue(object[key]);
}

// The process-wide key of the password-check digests, made once from the random source.
const std::string& DigestKey()
{
    static const std::string key = []
    {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            return std::string();
        return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }();
    return key;
}

std::string Digest(const std::string& storedForm, const std::string& offered)
{
    const std::string& key = DigestKey();
    if (key.empty())
        return {};
    std::string message = storedForm;
    message += '\0';
    message += offered;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length) == nullptr)
        return {};
    OPENSSL_cleanse(message.data(), message.size());
    return std::string(reinterpret_cast<const char*>(out), length);
}

bool SameDigest(const std::string& a, const std::string& b)
{
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

Settings& Settings::Instance()
{
    static Settings settings;
    return settings;
}

Settings::Settings() : log(&Log::Instance())
{
    appVersion.value = std::string("V ") + VersionNumber + " - " + __DATE__ + " " + __TIME__;
    directoryLog.value = installFolder + "logs";
    directoryResult.value = installFolder + "results";
    directoryReport.value = installFolder + "reports";
    directoryRectification.value = installFolder + "rectifications";
    directoryRtcc.value = installFolder + "rtcc";
    for (int step = 0; step < 3; ++step)
        processing[step].settingsFile.value = "process" + std::to_string(step);
    appPackage.value = "quorix-light";
}

std::string Settings::GetLanguageCode() const
{
    switch (language.Value())
    {
    case German:
        return "de";
    case French:
        return "fr";
    case Italian:
        return "it";
    default:
        return "en";
    }
}

bool Settings::IsProcessingEnabled() const
{
    for (const SettingsProcessing& step : processing)
        if (step.active)
            return true;
    return false;
}

std::string Settings::GetModuleName(ModuleIndex index)
{
    switch (index)
    {
    case SettingsBase::ModuleCamera:
        return "Camera";
    case SettingsBase::ModuleKvr:
        return "KVR";
    case SettingsBase::ModuleIo:
        return "Io";
    case SettingsBase::ModuleOpcUa:
        return "OpcUa";
    case SettingsBase::ModuleProcessing0:
    case SettingsBase::ModuleProcessing1:
    case SettingsBase::ModuleProcessing2:
        return "Processing";
    default:
        return "Recipe";
    }
}

std::string Settings::GetMainFilePath() const
{
    return settingsFolder + "/" + productName + MainFileExtension;
}

// --- Passwords ---------------------------------------------------------------------------

StringSetting& Settings::PasswordMember(PasswordKind which)
{
    return which == PasswordKind::Admin ? adminPassword : password;
}

bool Settings::SetPassword(PasswordKind which, const std::string& newPassword)
{
    // The slow hashing runs without the whole-object lock; only the change takes it.
    std::string current;
    {
        std::lock_guard lock(mutex);
        current = PasswordMember(which).value;
    }
    if (PasswordHash::Verify(current, newPassword))
        return true; // the same password: nothing changes, nothing is recorded
    const std::string stored = PasswordHash::Make(newPassword);
    if (stored.empty())
        return false;
    changeHistory.SetSecret(PasswordMember(which), stored);
    return true;
}

bool Settings::CheckPassword(PasswordKind which, const std::string& offered)
{
    std::string stored;
    {
        std::lock_guard lock(mutex);
        stored = PasswordMember(which).value;
    }
    if (!PasswordHash::IsStoredForm(stored))
        return false;

    const std::string digest = Digest(stored, offered);
    VerifiedPassword& last = verified[which == PasswordKind::Admin ? 1 : 0];
    {
        std::lock_guard lock(verifiedMutex);
        if (last.storedForm == stored && SameDigest(last.digest, digest))
            return true;
    }
    if (!PasswordHash::Verify(stored, offered))
        return false;
    std::lock_guard lock(verifiedMutex);
    last.storedForm = stored;
    last.digest = digest;
    return true;
}

void Settings::ReadStoredPassword(const JsonValue& main, const char* key, const std::string& source,
                                  StringSetting& target)
{
    const Json::Value& value = main[key];
    if (value.isNull())
        return;
    if (!value.isString())
    {
        WarnType(source, key, "not a text");
        return;
    }
    const std::string text = value.asString();
    if (PasswordHash::IsStoredForm(text))
        target.value = text;
    else if (!text.empty())
    {
        // A password in plain from an older file: from now on only its stored form is kept.
        const std::string stored = PasswordHash::Make(text);
        if (!stored.empty())
            target.value = stored;
    }
}

// A new random password: letters and digits that cannot be mistaken for one another,
// drawn from the random source (32 signs, 5 bits each). Empty when the source fails.
static std::string MakeRandomPassword(size_t length)
{
    static constexpr char Signs[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static_assert(sizeof Signs - 1 == 32);
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        return {};
    std::string password;
    for (const char byte : bytes)
        password += Signs[static_cast<unsigned char>(byte) & 31];
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return password;
}

void Settings::ApplyInitialPassword()
{
    if (PasswordHash::IsStoredForm(password.value) && PasswordHash::IsStoredForm(adminPassword.value))
        return;
    const std::string path = settingsFolder + "/" + InitialPasswordFileName;
    std::string text;
    std::string error;
    std::string initial;
    const SafeFile::ReadResult read = SafeFile::Read(path, text, error, 4096);
    if (read == SafeFile::ReadResult::Read)
    {
        initial = text.substr(0, text.find_first_of("\r\n"));
        OPENSSL_cleanse(text.data(), text.size());
        if (initial.empty())
            log->AddFormatted(LogType::Error, MessageTable::Get(20), path.c_str(), "no password");
    }
    else if (read == SafeFile::ReadResult::Refused)
        log->AddFormatted(LogType::Error, MessageTable::Get(20), path.c_str(), error.c_str());

    if (initial.empty())
    {
        // First start: a password of this device alone. Only the owner may read the file.
        initial = MakeRandomPassword(InitialPasswordLength);
        if (initial.empty())
        {
            log->Add(LogType::Error, "Cannot make an initial password: the random source failed.");
            return;
        }
        if (AtomicFile::Write(path, initial + "\n", SettingsBase::SecretFileMode))
            RootHelper::SetFilePermissions(path, SettingsBase::SecretFileMode);
        else
            log->AddFormatted(LogType::Error, MessageTable::Get(24), path.c_str());
        std::cout << "Initial password of the web and administrator logins: " << initial << "\n(kept in '" << path
                  << "'; change it in the settings)" << std::endl;
    }
    const std::string stored = PasswordHash::Make(initial);
    OPENSSL_cleanse(initial.data(), initial.size());
    if (stored.empty())
        return;
    if (!PasswordHash::IsStoredForm(password.value))
        password.value = stored;
    if (!PasswordHash::IsStoredForm(adminPassword.value))
        adminPassword.value = stored;
}

// --- TLS files ---------------------------------------------------------------------------

bool Settings::ReadTlsFiles(std::string& certificate, std::string& privateKey)
{
    std::string certificatePath;
    std::string keyPath;
    {
        std::lock_guard lock(mutex);
        certificatePath = certificateFile.value;
        keyPath = privateKeyFile.value;
    }
    auto read = [this](const std::string& path, std::string& text)
    {
        std::string reason;
        if (path.empty())
            reason = "no file named";
        else if (SafeFile::Read(path, text, reason, TlsFileLimit) == SafeFile::ReadResult::Read &&
                 text.find("-----BEGIN ") == std::string::npos)
            reason = "no PEM text";
        if (reason.empty())
            return true;
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        log->AddFormatted(LogType::Error, "Error reading '%s': %s", path.c_str(), reason.c_str());
        return false;
    };
    const bool complete = read(certificatePath, certificate) && read(keyPath, privateKey);
    if (!complete)
    {
        OPENSSL_cleanse(certificate.data(), certificate.size());
        OPENSSL_cleanse(privateKey.data(), privateKey.size());
        certificate.clear();
        privateKey.clear();
    }
    return complete;
}

// --- Main settings file ------------------------------------------------------------------

void Settings::ReadDirectory(const JsonValue& directory, const char* key, const std::string& source,
                             StringSetting& target)
{
    // The folder lives in the install folder under the stored name; a name that would lead
    // elsewhere is refused and the current folder's name kept.
    std::string name = Helpers::GetFileName(target.value);
    const Json::Value& value = directory.isObject() ? directory[key] : Json::Value::nullSingleton();
    if (value.isString())
    {
        const std::string stored = value.asString();
        if (SafeName::IsPlainName(stored))
            name = stored;
        else
            SafeName::LogRefused(source, key, stored);
    }
    else if (!value.isNull())
        WarnType(source, key, "not a text");
    target.value = installFolder + name;
    Helpers::CreateDirectory(target.value);
}

bool Settings::FromJson(const JsonValue& document, const std::string& source)
{
    std::lock_guard lock(mutex);
    const JsonValue main = Member(document, "Settings");
    if (!main.isObject())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(17), source.c_str());
        return false;
    }

    main.ReadInt("WebServicePort", source, webServicePort);
    ReadInRange(main, "WebServicePortHttps", source, httpsServicePort);
    ReadInRange(main, "Language", source, language);
    main.ReadBool("Authentication", source, authentication.value);
    ReadText(main, "Username", source, username.value);
    ReadStoredPassword(main, "Password", source, password);
    ReadStoredPassword(main, "AdminPassword", source, adminPassword);
    ReadReal(main, "ScaleFactor", source, scaleFactor.Value());
    ReadInRange(main, "AppStart", source, appStart);
    if (!themeForced)
        main.ReadBool("DarkTheme", source, darkTheme.value);
    ReadText(main, "SystemName", source, systemName.value);
    ReadInRange(main, "VideoFormat", source, videoFormat);
    main.ReadBool("Watermark", source, watermark.value);
    main.ReadBool("AllowExit", source, allowExit.value);
    main.ReadBool("AllowStartOfJupyterLab", source, allowStartOfJupyterLab.value);
    main.ReadBool("NavigationMini", source, navigationMini.value);
    main.ReadBool("NavigationRight", source, navigationRight.value);
    main.ReadBool("Glossy", source, glossy.value);
    main.ReadBool("SaveAtExit", source, saveAtExit.value);
    main.ReadInt("ActiveWebInterface", source, activeWebInterface);
    main.ReadBool("UnmodifiedImages", source, unmodifiedImages.value);
    main.ReadBool("CustomTheme", source, useCustomTheme.value);
    ReadInRange(main, "DefaultPage", source, defaultPage);

    // Module file names: plain names inside the settings folder only.
    const JsonValue files = Member(main, "File");
    const auto readFileName = [&](const char* key, SettingsBase& section) -> bool
    {
        if (!files.isObject() || !files.isMember(key))
            return false;
        const Json::Value& value = files[key];
        if (!value.isString())
        {
            WarnType(source, key, "not a text");
            return true;
        }
        section.SetFileName(value.asString(), source, std::string("File.") + key);
        return true;
    };
    readFileName("Camera", camera);
    readFileName("KVR", kvr);
    readFileName("Io", io);
    readFileName("OpcUa", opcUa);
    for (int n = 0; n < 3; ++n)
    {
        const std::string key = "Process" + std::to_string(n);
        if (!readFileName(key.c_str(), processing[n]))
        {
            processing[n].settingsFile.value = key;
            processing[n].procedurePath.value = installFolder + "procedures";
        }
    }
    if (files.isObject() && files.isMember("Process"))
    {
        // Older form of the file: one processing step, switched on.
        readFileName("Process", processing[0]);
        processing[0].active = true;
    }

    const JsonValue steps = Member(main, "Processing");
    if (!steps.isNull())
    {
        for (int n = 0; n < 3; ++n)
        {
            bool active = false;
            if (steps.isObject())
                steps.ReadBool(("Process" + std::to_string(n)).c_str(), source, active);
            processing[n].active = active;
        }
    }

    const JsonValue ssl = Member(main, "SSL");
    if (!ssl.isNull())
    {
        certificateFile.value = settingsFolder + "/certificate.crt";
        privateKeyFile.value = settingsFolder + "/certificate.key";
        if (ssl.isObject())
        {
            ReadText(ssl, "Certificate", source, certificateFile.value);
            ReadText(ssl, "PrivateKey", source, privateKeyFile.value);
        }
    }

    const JsonValue halcon = Member(main, "Halcon");
    if (halcon.isObject())
    {
        std::string storedPassword;
        ReadText(halcon, "Password", source, storedPassword);
        halconPassword.value = storedPassword.empty() ? std::string() : Helpers::DecodeBase64(storedPassword);
        halcon.ReadBool("UsePassword", source, halconUsePassword.value);
        halcon.ReadBool("ImageByReference", source, halconImageByReference.value);
        halcon.ReadBool("UseDebugServer", source, halconUseDebugServer.value);
        // A sub-folder name of the procedure folders; anything else is refused.
        std::string path;
        ReadText(halcon, "Path", source, path);
        if (path.empty() || SafeName::IsPlainName(path))
            halconPath.value = path;
        else
            SafeName::LogRefused(source, "Path", path);
    }

    const JsonValue overlay = Member(main, "Overlay");
    if (overlay.isObject())
    {
        overlay.ReadBool("Results", source, overlayResults.value);
        overlay.ReadBool("PaintRegion", source, overlayPaintRegion.value);
        overlay.ReadBool("Fill", source, overlayFill.value);
        overlay.ReadBool("Shadow", source, overlayUseShadow.value);
        overlay.ReadBool("Antialias", source, overlayAntialias.value);
        overlay.ReadBool("Index", source, overlayIndex.value);
        overlay.ReadBool("Time", source, overlayTime.value);
        overlay.ReadBool("Histogram", source, overlayHistogram.value);
        overlay.ReadInt("HistoSize", source, overlayHistogramSize);
        overlay.ReadInt("HistoPos", source, overlayHistogramPosition);
        overlay.ReadInt("LineWidth", source, overlayLineWidth);
        overlay.ReadInt("TextHeight", source, overlayTextHeight);
        overlay.ReadInt("Thickness", source, overlayThickness);
        overlay.ReadInt("Red", source, overlayRed);
        overlay.ReadInt("Green", source, overlayGreen);
        overlay.ReadInt("Blue", source, overlayBlue);
        overlay.ReadInt("TextRed", source, overlayTextRed);
        overlay.ReadInt("TextGreen", source, overlayTextGreen);
        overlay.ReadInt("TextBlue", source, overlayTextBlue);
        // The three enumerations last.
        ReadInRange(overlay, "Colorization", source, overlayColorMode);
        ReadInRange(overlay, "FontFace", source, overlayFont);
        ReadInRange(overlay, "LineStyle", source, overlayHistogramStyle);
    }

    const JsonValue directory = Member(main, "Directory");
    ReadDirectory(directory, "Image", source, directoryImage);
    ReadDirectory(directory, "Video", source, directoryVideo);
    return true;
}

JsonValue Settings::ToJson()
{
    std::lock_guard lock(mutex);
    JsonValue document;
    Json::Value& main = document["Settings"] = Json::Value(Json::objectValue);
    main["WebServicePort"] = webServicePort.Value();
    main["WebServicePortHttps"] = httpsServicePort.Value();
    main["Language"] = static_cast<int>(language.Value());
    main["Authentication"] = authentication.value;
    main["Username"] = username.value;
    main["Password"] = password.value;
    main["AdminPassword"] = adminPassword.value;
    main["DarkTheme"] = darkTheme.value;
    main["Glossy"] = glossy.value;
    main["SaveAtExit"] = saveAtExit.value;
    main["DefaultPage"] = static_cast<int>(defaultPage.Value());
    main["SystemName"] = systemName.value;
    main["VideoFormat"] = static_cast<int>(videoFormat.Value());
    main["Watermark"] = watermark.value;
    main["AllowExit"] = allowExit.value;
    main["AllowStartOfJupyterLab"] = allowStartOfJupyterLab.value;
    main["NavigationMini"] = navigationMini.value;
    main["NavigationRight"] = navigationRight.value;
    main["ScaleFactor"] = static_cast<double>(scaleFactor.Value());
    main["AppStart"] = static_cast<int>(appStart.Value());
    main["ActiveWebInterface"] = activeWebInterface.Value();
    main["UnmodifiedImages"] = unmodifiedImages.value;
    main["CustomTheme"] = useCustomTheme.value;

    Json::Value& directory = main["Directory"] = Json::Value(Json::objectValue);
    directory["Image"] = Helpers::GetFileName(directoryImage.value);
    directory["Video"] = Helpers::GetFileName(directoryVideo.value);

    Json::Value& files = main["File"] = Json::Value(Json::objectValue);
    files["Camera"] = camera.settingsFile.value;
    files["KVR"] = kvr.settingsFile.value;
    files["Io"] = io.settingsFile.value;
    files["OpcUa"] = opcUa.settingsFile.value;
    Json::Value& steps = main["Processing"] = Json::Value(Json::objectValue);
    for (int n = 0; n < 3; ++n)
    {
        const std::string key = "Process" + std::to_string(n);
        files[key] = processing[n].settingsFile.value;
        steps[key] = processing[n].active;
    }

    if (!certificateFile.value.empty() && !privateKeyFile.value.empty())
    {
        Json::Value& ssl = main["SSL"] = Json::Value(Json::objectValue);
        ssl["Certificate"] = certificateFile.value;
        ssl["PrivateKey"] = privateKeyFile.value;
    }

    Json::Value& halcon = main["Halcon"] = Json::Value(Json::objectValue);
    halcon["UseDebugServer"] = halconUseDebugServer.value;
    halcon["UsePassword"] = halconUsePassword.value;
    halcon["Password"] = Helpers::EncodeBase64(halconPassword.value);
    halcon["Path"] = halconPath.value;
    halcon["ImageByReference"] = halconImageByReference.value;

    Json::Value& overlay = main["Overlay"] = Json::Value(Json::objectValue);
    overlay["Results"] = overlayResults.value;
    overlay["PaintRegion"] = overlayPaintRegion.value;
    overlay["Fill"] = overlayFill.value;
    overlay["Shadow"] = overlayUseShadow.value;
    overlay["Antialias"] = overlayAntialias.value;
    overlay["Index"] = overlayIndex.value;
    overlay["Time"] = overlayTime.value;
    overlay["Histogram"] = overlayHistogram.value;
    overlay["HistoSize"] = overlayHistogramSize.Value();
    overlay["HistoPos"] = overlayHistogramPosition.Value();
    overlay["LineWidth"] = overlayLineWidth.Value();
    overlay["TextHeight"] = overlayTextHeight.Value();
    overlay["Thickness"] = overlayThickness.Value();
    overlay["Red"] = overlayRed.Value();
    overlay["Green"] = overlayGreen.Value();
    overlay["Blue"] = overlayBlue.Value();
    overlay["TextRed"] = overlayTextRed.Value();
    overlay["TextGreen"] = overlayTextGreen.Value();
    overlay["TextBlue"] = overlayTextBlue.Value();
    overlay["Colorization"] = static_cast<int>(overlayColorMode.Value());
    overlay["FontFace"] = static_cast<int>(overlayFont.Value());
    overlay["LineStyle"] = static_cast<int>(overlayHistogramStyle.Value());
    return document;
}

bool Settings::LoadMainFile(bool& readable)
{
    const std::string path = GetMainFilePath();
    JsonValue document;
    readable = document.ReadFile(path);
    bool result = false;
    if (readable)
        result = FromJson(document, path);
    else
        log->AddFormatted(LogType::Error, MessageTable::Get(21), path.c_str());

    if (firstMainLoad)
    {
        firstMainLoad = false;
        if (useCustomTheme.value)
        {
            customize.Load();
            if (!customize.active.value)
                useCustomTheme.value = false;
        }
    }
    return result;
}

bool Settings::LoadMain()
{
    std::lock_guard lock(mutex);
    bool readable = false;
    return LoadMainFile(readable);
}

bool Settings::LoadBufferSettings()
{
    std::lock_guard lock(mutex);
    const std::string path = settingsFolder + "/" + BufferFileName;
    JsonValue document;
    if (!document.ReadFile(path))
    {
        buffersFromFile.value = false;
        queueFromFile.value = false;
        return false;
    }

    bool tookBuffers = false;
    const JsonValue buffers = Member(document, "Buffers");
    if (buffers.isObject() && buffers.isMember("Good") && buffers.isMember("Bad"))
    {
        buffersFromFile.value = true;
        buffers.ReadInt("Good", path, goodBufferCount);
        buffers.ReadInt("Bad", path, badBufferCount);
        tookBuffers = true;
    }
    const JsonValue queue = Member(document, "Queue");
    if (queue.isObject() && queue.isMember("Length"))
    {
        queueFromFile.value = true;
        queue.ReadInt("Length", path, queueLength);
        return true;
    }
    if (tookBuffers)
        return true;

    log->AddFormatted(LogType::Error, MessageTable::Get(17), path.c_str());
    buffersFromFile.value = false;
    queueFromFile.value = false;
    return false;
}

void Settings::LoadAll()
{
    std::lock_guard lock(mutex);
    if (skipNextLoad)
    {
        skipNextLoad = false;
        ApplyInitialPassword();
        return;
    }

    // The settings folder itself (the sections write their files of defaults into it).
    // It belongs to the unprivileged user and no other user may write into it, so that
    // every later save can replace its file atomically and nobody can plant files in it.
    struct stat info
    {
    };
    if (::stat(settingsFolder.c_str(), &info) != 0)
        Helpers::CreateDirectory(settingsFolder);
    if (::lstat(settingsFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        RootHelper::SetFolderPermissions(settingsFolder);
        // Temporary files of a save that was cut short (a killed program).
        AtomicFile::RemoveLeftovers(settingsFolder);
        AtomicFile::RestrictWriteAccess(settingsFolder);
    }

    bool readable = false;
    const bool applied = LoadMainFile(readable);
    ApplyInitialPassword();
    const std::string path = GetMainFilePath();
    // A main file whose "Settings" member is there but no object counts as unreadable.
    bool refused = false;
    if (readable && !applied)
    {
        JsonValue stored;
        refused = stored.ReadFile(path) &&
                  (!stored.isObject() || (stored.isMember("Settings") && !stored["Settings"].isObject()));
    }
    if (!readable || refused)
    {
        // First start, or a main file that cannot be read: keep what stands there and
        // write the current values, as the module sections do with their files.
        std::string broken;
        if (::lstat(path.c_str(), &info) != 0)
            SaveMain();
        else if (AtomicFile::KeepBroken(path, broken))
        {
            log->AddFormatted(LogType::Warning, "'%s' kept as '%s'", path.c_str(), broken.c_str());
            SaveMain();
        }
        else
            log->AddFormatted(LogType::Error, MessageTable::Get(24), AtomicFile::BrokenPath(path).c_str());
    }

    LoadBufferSettings();
    camera.Load();
    log->Add(LogType::InfoHeading, "=== Plug-In Info ===");
    io.Load();
    for (SettingsProcessing& step : processing)
        step.Load();
    opcUa.Load();
    kvr.Load();
}

bool Settings::SaveMain()
{
    std::lock_guard lock(mutex);
    return SettingsBase::WriteDocument(ToJson(), GetMainFilePath());
}

bool Settings::SaveAll()
{
    std::lock_guard lock(mutex);
    bool ok = SaveMain();
    ok = camera.Save() && ok;
    ok = kvr.Save() && ok;
    ok = io.Save() && ok;
    ok = opcUa.Save() && ok;
    for (SettingsProcessing& step : processing)
        ok = step.Save() && ok;
    return ok;
}
