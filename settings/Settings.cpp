/*
 * Loads, keeps and saves the program's main settings and checks its two login passwords. FromJson
 * and ToJson move the values between the members and the "Settings" object of the main file, most
 * of them through the table from Bindings and the rest by hand. LoadAll reads the main file before
 * the module sections, because it names their files, and gives a login without a stored password
 * the initial one. The load and save methods hold the object's lock and call one another under it,
 * so that lock has to be re-entrant. Password checks copy the stored form under the lock and do
 * the slow hashing outside it.
 */
#include "settings/Settings.h"

#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "core/RootHelper.h"
#include "core/SafeFile.h"
#include "settings/PasswordHash.h"
#include "settings/SafeName.h"
#include "settings/SectionJson.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <filesystem>
#include <iostream>
#include <sys/stat.h>

namespace
{
// Reports a value that is read by hand with source, key and reason, like the readers of
// SectionJson. It is only a warning: the callers go on with the value they have.
void WarnType(const std::string& source, const char* key, const char* reason)
{
    ProgramLog().AddFormatted(LogType::Warning, MessageTable::Get(MsgErrorParsingKey), source.c_str(), key, reason);
}

// Gives null both for a missing member and for a parent that is no object, so callers test isNull
// for "not there" and isObject for "usable". The kind is checked first because JsonCpp raises an
// error when a text or number is asked for members.
JsonValue Member(const JsonValue& object, const char* key)
{
    if (!object.isObject() || !object.isMember(key))
        return JsonValue();
    return JsonValue(object[key]);
}

// The process-wide key of the password-check digests, made once from the random source.
const std::string& DigestKey()
{
    // Made at the first use, and C++ lets only one thread do it. If the random source fails, the
    // key stays empty until the program ends; Digest then gives nothing and each password check
    // takes the slow way.
    static const std::string key = []
    {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            return std::string();
        return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }();
    return key;
}

// Binds an offered password to the stored form it was checked against, so that a success can be
// remembered without keeping the password. Empty when there is no key or the HMAC fails.
std::string Digest(const std::string& storedForm, const std::string& offered)
{
    const std::string& key = DigestKey();
    if (key.empty())
        return {};
    std::string message = storedForm;
    // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // give the same message.
    message += '\0';
    message += offered;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length) == nullptr)
        return {};
    // The message contains the offered password in plain. OPENSSL_cleanse is used because a
    // compiler may drop an ordinary overwrite of memory that is not read again.
    OPENSSL_cleanse(message.data(), message.size());
    return std::string(reinterpret_cast<const char*>(out), length);
}

// An empty digest matches nothing, not even another empty one, so a failed Digest cannot count as
// a verified password. The sizes are compared first because CRYPTO_memcmp reads the same number of
// bytes from both; its time does not depend on where they differ.
bool SameDigest(const std::string& a, const std::string& b)
{
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

Settings& Settings::Instance()
{
    return ProcessWide<Settings>::Get();
}

void Settings::StartUp()
{
    // Only the program's settings choose the message language and save at exit.
    language.AnnounceChanges();
    // Looks the object up when the saver runs instead of capturing this, so the saver holds no
    // pointer of its own.
    Helpers::SetExitSaver([] { Instance().SaveAtExit(); });
}

void Settings::ResetInstance()
{
    ProcessWide<Settings>::Reset();
}

Settings::Settings() : log(&ProgramLog())
{
    // The date and time are those of compiling this source file, so they change only when it is
    // compiled again.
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

// The three processing modules share one name, so the result does not tell them apart. An index
// without a case gives "Recipe".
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

// Gives false only when no stored form could be made, and the old password then stays in force.
bool Settings::SetPassword(PasswordKind which, const std::string& newPassword)
{
    // The slow hashing runs without the whole-object lock; only the change takes it.
    std::string current;
    {
        HeldLock lock(*this);
        current = PasswordMember(which).value;
    }
    if (PasswordHash::Verify(current, newPassword))
        return true; // the same password: nothing changes, nothing is recorded
    const std::string stored = PasswordHash::Make(newPassword);
    if (stored.empty())
        return false;
    changeHistory.SetSecret(PasswordMember(which), stored);
    // Tells SaveMain to delete the file with the initial password once the new stored form is on
    // disk.
    passwordChanged = true;
    return true;
}

// Compares a digest of the offer with the last success first and runs the slow hash only when that
// does not match. Repeated logins with the same password are therefore cheap.
bool Settings::CheckPassword(PasswordKind which, const std::string& offered)
{
    std::string stored;
    {
        HeldLock lock(*this);
        stored = PasswordMember(which).value;
    }
    // Without a stored form nothing can match, so an empty member lets no password through, not
    // even an empty one.
    if (!PasswordHash::IsStoredForm(stored))
        return false;

    const std::string digest = Digest(stored, offered);
    // Each kind of password remembers one success: place 1 for the administrator, place 0 for the
    // other login.
    VerifiedPassword& last = verified[which == PasswordKind::Admin ? 1 : 0];
    {
        MutexLock lock(verifiedMutex);
        // A changed password has another stored form, so a success remembered for the old one no
        // longer counts.
        if (last.storedForm == stored && SameDigest(last.digest, digest))
            return true;
    }
    if (!PasswordHash::Verify(stored, offered))
        return false;
    // Only a success gets here, so a wrong offer does not push out the remembered one. The mutex
    // is taken a second time rather than held, so that other checks need not wait for the slow
    // hash.
    MutexLock lock(verifiedMutex);
    last.storedForm = stored;
    last.digest = digest;
    return true;
}

// Takes a stored form as it is and turns a plain text into one. A missing, null or empty value
// keeps the current password, and so does another kind, which is also reported. The argument main
// has to be an object.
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
        // When hashing fails the member keeps what it had; the plain text is never put there.
        if (!stored.empty())
            target.value = stored;
    }
}

// A new random password: letters and digits that cannot be mistaken for one another,
// drawn from the random source (32 signs, 5 bits each). Empty when the source fails.
static std::string MakeRandomPassword(size_t length)
{
    // I, O, 0 and 1 are left out.
    static constexpr char Signs[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // sizeof also counts the closing zero byte, hence the minus one.
    static_assert(sizeof Signs - 1 == 32);
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1)
        return {};
    std::string password;
    // The low five bits choose the sign: byte 200 gives 200 & 31 = 8, which is 'J'. As 256 is a
    // multiple of 32, eight byte values lead to each sign and none is more likely than another.
    for (const char byte : bytes)
        password += Signs[static_cast<unsigned char>(byte) & 31];
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return password;
}

// Gives a stored form to each login that lacks one, from the first line of the initial password
// file or from a new random password. It changes only the members. Until the main file is saved,
// the next start finds the password in that file again, so the file has to stay until then.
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
        // Only the first line counts, with either kind of line end: "ABC\r\n" gives "ABC". Without
        // a line end the whole text is taken.
        initial = text.substr(0, text.find_first_of("\r\n"));
        OPENSSL_cleanse(text.data(), text.size());
        if (initial.empty())
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), path.c_str(), "no password");
    }
    else if (read == SafeFile::ReadResult::Refused)
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsingReason), path.c_str(), error.c_str());

    // Also reached after a refused file or an empty first line, both logged above. Any other
    // failed read, such as at a first start, passes without a message.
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
            log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
        std::cout << "Initial password of the web and administrator logins: " << initial << "\n(kept in '" << path
                  << "'; change it in the settings)" << std::endl;
    }
    const std::string stored = PasswordHash::Make(initial);
    OPENSSL_cleanse(initial.data(), initial.size());
    if (stored.empty())
        return;
    // The logins are tested one by one, so a password that is already set stays when only the
    // other is missing.
    if (!PasswordHash::IsStoredForm(password.value))
        password.value = stored;
    if (!PasswordHash::IsStoredForm(adminPassword.value))
        adminPassword.value = stored;
}

// --- TLS files ---------------------------------------------------------------------------

bool Settings::ReadTlsFiles(std::string& certificate, std::string& privateKey)
{
    // Both paths are copied under the lock, so they belong together, and the files are then read
    // without holding it.
    std::string certificatePath;
    std::string keyPath;
    {
        HeldLock lock(*this);
        certificatePath = certificateFile.value;
        keyPath = privateKeyFile.value;
    }
    // Reads one file and asks for a PEM marker in it. The reason decides the result: any text
    // there fails the file, wipes what was read and is logged.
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
    // The key file is not opened when the certificate has already failed.
    const bool complete = read(certificatePath, certificate) && read(keyPath, privateKey);
    // The caller gets both texts or neither: a good certificate is dropped as well when its key
    // cannot be used.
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

SettingBindings Settings::Bindings()
{
    // In reading order. By hand: the passwords (stored forms), "DarkTheme" (skipped while
    // the theme is forced), the folders of "Directory", the module files of "File", the
    // step switches of "Processing", "SSL" and the HALCON password and folder.
    // Texts of this file take strings only, its real only numbers.
    using B = SettingBinding;
    using TextRule = SectionJson::TextRule;
    using RealRule = SectionJson::RealRule;
    // The table is built anew at each call and points at the members of this object. A new
    // top-level entry is read and written without further code. An entry in a new nested object is
    // written by itself too, but FromJson needs another ReadAll call for that object, as it has
    // for "Halcon" and "Overlay".
    return {
        B("WebServicePort", webServicePort),
        B("WebServicePortHttps", httpsServicePort),
        B("Language", language),
        B("Authentication", authentication),
        B("Username", username, TextRule::Strict),
        B("ScaleFactor", scaleFactor, RealRule::Strict),
        B("AppStart", appStart),
        B("DarkTheme", darkTheme).By(B::ReadByHand),
        B("SystemName", systemName, TextRule::Strict),
        B("VideoFormat", videoFormat),
        B("Watermark", watermark),
        B("AllowExit", allowExit),
        B("AllowStartOfJupyterLab", allowStartOfJupyterLab),
        B("NavigationMini", navigationMini),
        B("NavigationRight", navigationRight),
        B("Glossy", glossy),
        B("SaveAtExit", saveAtExit),
        B("ActiveWebInterface", activeWebInterface),
        B("UnmodifiedImages", unmodifiedImages),
        B("CustomTheme", useCustomTheme),
        B("DefaultPage", defaultPage),

        B("UseDebugServer", halconUseDebugServer).In("Halcon"),
        B("UsePassword", halconUsePassword).In("Halcon"),
        B("ImageByReference", halconImageByReference).In("Halcon"),
        B("Path", halconPath, TextRule::Strict).In("Halcon").By(B::ReadByHand),

        B("Results", overlayResults).In("Overlay"),
        B("PaintRegion", overlayPaintRegion).In("Overlay"),
        B("Fill", overlayFill).In("Overlay"),
        B("Shadow", overlayUseShadow).In("Overlay"),
        B("Antialias", overlayAntialias).In("Overlay"),
        B("Index", overlayIndex).In("Overlay"),
        B("Time", overlayTime).In("Overlay"),
        B("Histogram", overlayHistogram).In("Overlay"),
        B("HistoSize", overlayHistogramSize).In("Overlay"),
        B("HistoPos", overlayHistogramPosition).In("Overlay"),
        B("LineWidth", overlayLineWidth).In("Overlay"),
        B("TextHeight", overlayTextHeight).In("Overlay"),
        B("Thickness", overlayThickness).In("Overlay"),
        B("Red", overlayRed).In("Overlay"),
        B("Green", overlayGreen).In("Overlay"),
        B("Blue", overlayBlue).In("Overlay"),
        B("TextRed", overlayTextRed).In("Overlay"),
        B("TextGreen", overlayTextGreen).In("Overlay"),
        B("TextBlue", overlayTextBlue).In("Overlay"),
        B("Colorization", overlayColorMode).In("Overlay"),
        B("FontFace", overlayFont).In("Overlay"),
        B("LineStyle", overlayHistogramStyle).In("Overlay"),
    };
}

// Works without a stored name as well: the last part of the current path is then placed under the
// install folder again. A stored "pics" gives the install folder followed by "pics". The folder is
// created in either case.
void Settings::ReadDirectory(const JsonValue& directory, const char* key, const std::string& source,
                             StringSetting& target)
{
    // The folder lives in the install folder under the stored name; a name that would lead
    // elsewhere is refused and the current folder's name kept.
    std::string name = Helpers::GetFileName(target.value);
    // The shared null value lets the reference stay valid when there is no object to look into,
    // and a text or number is not asked for a member.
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

// Gives false only when there is no "Settings" object, and no member has been changed by then. A
// single bad value is passed over and the result is still true.
bool Settings::FromJson(const JsonValue& document, const std::string& source)
{
    HeldLock lock(*this);
    const JsonValue main = Member(document, "Settings");
    if (!main.isObject())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
        return false;
    }

    SettingBinding::ReadAll(Bindings(), main, nullptr, 0, source);
    ReadStoredPassword(main, "Password", source, password);
    ReadStoredPassword(main, "AdminPassword", source, adminPassword);
    if (!themeForced)
        SectionJson::ReadBool(main, "DarkTheme", source, darkTheme.value);

    // Module file names: plain names inside the settings folder only.
    const JsonValue files = Member(main, "File");
    // Tells whether the key is there, not whether its value was accepted. A value of the wrong
    // kind thus gives true, which stops the loop below from replacing the current name with the
    // default.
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
        // A step without an entry takes its key as file name, such as "Process1", and the common
        // procedures folder.
        const std::string key = "Process" + std::to_string(n);
        if (!readFileName(key.c_str(), processing[n]))
        {
            processing[n].settingsFile.value = key;
            processing[n].procedurePath.value = installFolder + "procedures";
        }
    }
    // Has to follow the loop, which gives the first step its default name when "Process0" is
    // missing and would undo this one.
    if (files.isObject() && files.isMember("Process"))
    {
        // Older form of the file: one processing step, switched on.
        readFileName("Process", processing[0]);
        processing[0].active = true;
    }

    const JsonValue steps = Member(main, "Processing");
    // Without the member the switches stay as they are. Once it is there, a switch it does not
    // name is off: {"Process1": true} turns steps 0 and 2 off, and a value that is no object turns
    // off all three.
    if (!steps.isNull())
    {
        for (int n = 0; n < 3; ++n)
        {
            bool active = false;
            if (steps.isObject())
                SectionJson::ReadBool(steps, ("Process" + std::to_string(n)).c_str(), source, active);
            processing[n].active = active;
        }
    }

    const JsonValue ssl = Member(main, "SSL");
    if (!ssl.isNull())
    {
        // The default paths are set first because ReadText keeps its target for a missing key. An
        // "SSL" object with only "Certificate" therefore uses the default key file and not the
        // path from before.
        certificateFile.value = settingsFolder + "/certificate.crt";
        privateKeyFile.value = settingsFolder + "/certificate.key";
        if (ssl.isObject())
        {
            SectionJson::ReadText(ssl, "Certificate", source, certificateFile.value, SectionJson::TextRule::Strict);
            SectionJson::ReadText(ssl, "PrivateKey", source, privateKeyFile.value, SectionJson::TextRule::Strict);
        }
    }

    const JsonValue halcon = Member(main, "Halcon");
    if (halcon.isObject())
    {
        std::string storedPassword;
        SectionJson::ReadText(halcon, "Password", source, storedPassword, SectionJson::TextRule::Strict);
        // A missing or empty text clears the password here, while a missing key of the table keeps
        // its member. Base64 is only an encoding, so the file holds this password in readable
        // form.
        halconPassword.value = storedPassword.empty() ? std::string() : Helpers::DecodeBase64(storedPassword);
        SettingBinding::ReadAll(Bindings(), halcon, "Halcon", 0, source);
        // A sub-folder name of the procedure folders; anything else is refused.
        std::string path;
        // The path starts out empty, so a missing key clears the folder; only a refused name keeps
        // the current one.
        SectionJson::ReadText(halcon, "Path", source, path, SectionJson::TextRule::Strict);
        if (path.empty() || SafeName::IsPlainName(path))
            halconPath.value = path;
        else
            SafeName::LogRefused(source, "Path", path);
    }

    const JsonValue overlay = Member(main, "Overlay");
    if (overlay.isObject())
    {
        // The three enumerations come last in the table.
        SettingBinding::ReadAll(Bindings(), overlay, "Overlay", 0, source);
    }

    const JsonValue directory = Member(main, "Directory");
    // Called without a "Directory" object too, so that both folders are set and exist after every
    // successful read.
    ReadDirectory(directory, "Image", source, directoryImage);
    ReadDirectory(directory, "Video", source, directoryVideo);
    return true;
}

// Builds the document that FromJson reads. What the table does not cover is added by hand under
// the same keys, so a change to one method needs its match in the other.
JsonValue Settings::ToJson()
{
    HeldLock lock(*this);
    JsonValue document;
    // The references into the document stay valid while members are added, because JsonCpp keeps
    // the members of an object in a map.
    Json::Value& main = document["Settings"] = Json::Value(Json::objectValue);
    // "DarkTheme" and the HALCON "Path" are written here as well: they are marked as read by hand,
    // not as written by hand.
    SettingBinding::WriteAll(Bindings(), main);
    main["Password"] = password.value;
    main["AdminPassword"] = adminPassword.value;

    Json::Value& directory = main["Directory"] = Json::Value(Json::objectValue);
    // Only the folder's name is stored; ReadDirectory puts the install folder in front of it
    // again.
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

    // With one path empty the whole "SSL" member is left out, and reading such a file leaves the
    // paths alone.
    if (!certificateFile.value.empty() && !privateKeyFile.value.empty())
    {
        Json::Value& ssl = main["SSL"] = Json::Value(Json::objectValue);
        ssl["Certificate"] = certificateFile.value;
        ssl["PrivateKey"] = privateKeyFile.value;
    }

    // Added to the object that WriteAll has filled. Assigning a new object first, as for "File",
    // would lose the other HALCON keys.
    main["Halcon"]["Password"] = Helpers::EncodeBase64(halconPassword.value);
    return document;
}

// Two results: readable tells whether the file could be read as a document, the return value
// whether its settings were applied. Readable with false means that it has no "Settings" object.
// The caller holds the lock.
bool Settings::LoadMainFile(bool& readable)
{
    const std::string path = GetMainFilePath();
    JsonValue document;
    readable = document.ReadFile(path);
    bool result = false;
    if (readable)
        result = FromJson(document, path);
    else
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorReading), path.c_str());

    // Done once for this object, even when the file could not be read, and after FromJson because
    // that sets useCustomTheme.
    if (firstMainLoad)
    {
        firstMainLoad = false;
        customize.DetectAvailability();
        if (useCustomTheme.value)
        {
            customize.Load();
            // A custom theme that did not become active is switched off, so the setting does not
            // promise one.
            if (!customize.active.value)
                useCustomTheme.value = false;
        }
    }
    return result;
}

bool Settings::LoadMain()
{
    HeldLock lock(*this);
    bool readable = false;
    return LoadMainFile(readable);
}

// True when the file gives the buffer counts, the queue length or both. The counts need both keys:
// {"Buffers": {"Good": 5}} is passed over and, without a queue length, ends in the error at the
// bottom.
bool Settings::LoadBufferSettings()
{
    HeldLock lock(*this);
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
        // Says that the keys are there. ReadInt may still keep the current count, for example for
        // a number outside the limits.
        buffersFromFile.value = true;
        SectionJson::ReadInt(buffers, "Good", path, goodBufferCount);
        SectionJson::ReadInt(buffers, "Bad", path, badBufferCount);
        tookBuffers = true;
    }
    const JsonValue queue = Member(document, "Queue");
    if (queue.isObject() && queue.isMember("Length"))
    {
        queueFromFile.value = true;
        SectionJson::ReadInt(queue, "Length", path, queueLength);
        return true;
    }
    if (tookBuffers)
        return true;

    log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), path.c_str());
    buffersFromFile.value = false;
    queueFromFile.value = false;
    return false;
}

void Settings::LoadAll()
{
    HeldLock lock(*this);
    // Works for one call only. The files are not read then, but the logins still get their
    // passwords.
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
    // stat above follows a link and lstat does not. A settings folder that is a link is therefore
    // not created again, but its permissions and content are left alone here.
    if (::lstat(settingsFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        RootHelper::SetFolderPermissions(settingsFolder);
        // Temporary files of a save that was cut short (a killed program).
        AtomicFile::RemoveLeftovers(settingsFolder);
        AtomicFile::RestrictWriteAccess(settingsFolder);
    }

    // The main file is written only on request (SaveMain, SaveAll, saving at exit): a
    // first start leaves it missing and runs on the defaults. One that stands there but
    // cannot be used is kept aside, so that no later save replaces it without a copy.
    bool readable = false;
    // Goes before the module sections below, which load the files it names. ApplyInitialPassword
    // comes after it, so that passwords from the file count as set.
    const bool applied = LoadMainFile(readable);
    ApplyInitialPassword();
    const std::string path = GetMainFilePath();
    // A main file whose "Settings" member is there but no object counts as unreadable.
    bool refused = false;
    if (readable && !applied)
    {
        JsonValue stored;
        // The file is read again because LoadMainFile does not hand out its document. {"Settings":
        // 5} and a bare list are refused; an object without "Settings" is not and stays where it
        // is.
        refused = stored.ReadFile(path) &&
                  (!stored.isObject() || (stored.isMember("Settings") && !stored["Settings"].isObject()));
    }
    // At a first start nothing stands at the path, so there is nothing to keep.
    if ((!readable || refused) && ::lstat(path.c_str(), &info) == 0)
        SettingsBase::KeepBrokenFile(path);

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
    HeldLock lock(*this);
    // The flag is read and cleared in one step before writing, so a change that sets it during the
    // save is left for the next one.
    const bool changed = passwordChanged.exchange(false);
    if (!SettingsBase::WriteDocument(ToJson(), GetMainFilePath()))
    {
        // Nothing was saved, so the flag is set again and a later save removes the initial
        // password file.
        if (changed)
            passwordChanged = true;
        return false;
    }
    if (changed)
    {
        // The saved file holds the changed password; the initial one must not stay readable.
        const std::string path = settingsFolder + "/" + InitialPasswordFileName;
        std::error_code error;
        // remove gives false without an error when the file is already gone, and that needs no
        // message.
        if (!std::filesystem::remove(path, error) && error)
            log->AddFormatted(LogType::Error, "Cannot remove '%s': %s", path.c_str(), error.message().c_str());
    }
    return true;
}

bool Settings::SaveAll()
{
    HeldLock lock(*this);
    bool ok = SaveMain();
    // The call stands before "&& ok" on purpose: the other way round, one failed save would skip
    // all the sections after it.
    ok = camera.Save() && ok;
    ok = kvr.Save() && ok;
    ok = io.Save() && ok;
    ok = opcUa.Save() && ok;
    for (SettingsProcessing& step : processing)
        ok = step.Save() && ok;
    return ok;
}
