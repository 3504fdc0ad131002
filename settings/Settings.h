#pragma once

#include "core/MessageTable.h"
#include "core/Mutex.h"
#include "core/NtpSettings.h"
#include "core/SystemRoot.h"
#include "settings/ChangeHistory.h"
#include "settings/NetworkSettings.h"
#include "settings/Property.h"
#include "settings/SettingBinding.h"
#include "settings/SettingsCamera.h"
#include "settings/SettingsCustomize.h"
#include "settings/SettingsIo.h"
#include "settings/SettingsKvr.h"
#include "settings/SettingsOpcUa.h"
#include "settings/SettingsProcessing.h"
#include "settings/SettingsRecipe.h"

#include <atomic>
#include <string>

class Log;

// The one settings object of the process: every configurable value with its default and
// limits, the runtime switches shared by pages, camera threads and industrial interfaces,
// the module sections, the change history and the network and NTP records.
//
// Locking. The object's values are plain fields read and written by many threads; single
// flags read in the image path are read without waiting. What must not interleave is
// serialised by the one recursive mutex Mutex():
//   - whole-object operations: LoadAll, LoadMain, LoadBufferSettings, SaveMain, SaveAll,
//     FromJson, ToJson, the sections' Load and Save, module changes and the SCADA import;
//   - the recording setters of changeHistory (ChangeHistory takes it before its own lock).
// Lock order: Settings::Mutex() first, then ChangeHistory's own mutex, then the Log's.
// Code holding Mutex() must not wait for a thread that may itself call a recording setter:
// the plug-in hosts' step and call locks and the Python interpreter are held while
// plug-ins run, and plug-ins call recording camera setters. So the sections reach the
// plug-in hosts only through PeerCall, which lets go of this thread's holds of Mutex()
// (those taken through HeldLock: the loads, saves and module changes) for the call: a
// section takes what it needs under one lock and acts under the other.
class Settings
{
    // Declared first so that it exists before the change history that uses it.
    RecursiveMutex mutex;
    // The HeldLock holds of this thread and the object they are on.
    static inline thread_local int heldCount = 0;
    static inline thread_local const Settings* heldBy = nullptr;

  public:
    enum Language : int
    {
        German = 1,
        English = 2,
        French = 3,
        Italian = 4,
    };
    enum VideoCodec : int
    {
        VideoH264 = 1,
        VideoH265 = 2,
    };
    enum StartPage : int
    {
        PageMain = 1,
        PageProduction = 2,
        PageProcedure = 3, // web interface of a processing procedure
        PageEventVideo = 4,
    };
    enum StartMode : int
    {
        StartDirect = 0,
        StartAcknowledge = 1,
        StartUserPassword = 2,
        StartAdminPassword = 3,
        StartClosed = 4, // web interface closed
    };
    enum Colorization : int
    {
        ColorFixed = 1,
        ColorByResult = 2,
    };
    enum FontFace : int
    {
        FontSimplex = 1,
        FontDuplex = 2,
        FontComplex = 3,
        FontTriplex = 4,
        FontScriptSimplex = 5,
        FontScriptComplex = 6,
    };
    enum DrawStyle : int
    {
        DrawLine = 1,
        DrawBar = 2,
        DrawArea = 3,
    };
    // Which password a check or change concerns.
    enum class PasswordKind : int
    {
        Web = 1,   // HTTP Basic authentication
        Admin = 2, // administrator level of the web interface
    };

    static constexpr const char* ProductName = "Quorix";
    static constexpr const char* VersionNumber = QUORIX_VERSION;
    static constexpr const char* MainFileExtension = ".ini";
    static constexpr const char* BufferFileName = "buffers.bufset";

    // No password is shipped with the program: the first start makes a random one for
    // the web and administrator logins, keeps only its stored form (see PasswordHash) and
    // writes it in clear only to this file in the settings folder (mode 0600), printing it
    // once on the console. Every check goes through CheckPassword against the members
    // below, and a user changes them through SetPassword.
    static constexpr const char* InitialPasswordFileName = "initial-password";
    static constexpr size_t InitialPasswordLength = 16;

    static Settings& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();
    // Run once when Instance() makes the object: the program's settings push the message
    // language and save at exit; other objects of the class (tests) do neither.
    void StartUp();

    Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The whole-object lock (see the class comment).
    RecursiveMutex& Mutex() RETURN_CAPABILITY(mutex) { return mutex; }

    // Mutex() held for the scope and counted for this thread, so that PeerCall can let go
    // of it.
    class SCOPED_CAPABILITY HeldLock
    {
      public:
        explicit HeldLock(Settings& settings) ACQUIRE(settings.mutex) : settings(settings)
        {
            settings.mutex.Lock();
            if (heldCount == 0)
                heldBy = &settings;
            if (heldBy == &settings)
                ++heldCount;
            else
                counted = false;
        }
        ~HeldLock() RELEASE()
        {
            if (counted && --heldCount == 0)
                heldBy = nullptr;
            settings.mutex.Unlock();
        }
        HeldLock(const HeldLock&) = delete;
        HeldLock& operator=(const HeldLock&) = delete;

      private:
        Settings& settings;
        bool counted = true;
    };

    // Runs a call into a subsystem that takes locks of its own with this thread's HeldLock
    // holds of Mutex() let go for the call and taken again afterwards, so that nothing
    // waits for the plug-in hosts' locks while holding Mutex().
    template <typename Call> decltype(auto) PeerCall(Call&& call) NO_THREAD_SAFETY_ANALYSIS
    {
        const int released = heldBy == this ? heldCount : 0;
        for (int i = 0; i < released; ++i)
            mutex.Unlock();
        // Not held during the call: a PeerCall inside it must not let go of them again.
        if (released > 0)
        {
            heldCount = 0;
            heldBy = nullptr;
        }
        struct Retake
        {
            Settings& settings;
            int count;
            ~Retake() NO_THREAD_SAFETY_ANALYSIS
            {
                for (int i = 0; i < count; ++i)
                    settings.mutex.Lock();
                if (count > 0)
                {
                    heldCount = count;
                    heldBy = &settings;
                }
            }
        } retake{*this, released};
        return call();
    }

    // "de", "fr", "it", else "en".
    std::string GetLanguageCode() const;
    // Whether at least one processing step is active.
    bool IsProcessingEnabled() const;
    // "Camera", "KVR", "Io", "OpcUa", "Processing" (4..6), "Recipe" (any other value).
    static std::string GetModuleName(ModuleIndex index);

    // --- Main settings file and loading ------------------------------------------------

    // settings folder + "/Quorix.ini".
    std::string GetMainFilePath() const;
    // {"Settings": {...}} from the current members.
    JsonValue ToJson();
    // Applies a document of the main file's form; false only when "Settings" is missing.
    bool FromJson(const JsonValue& document, const std::string& source);
    // The keys of the main file bound to their members, in reading order. Reading or
    // writing members through the table needs Mutex(), as for the members themselves.
    SettingBindings Bindings();
    // Reads and applies the main file; whether it was read and applied.
    bool LoadMain();
    // Reads the ring sizes and queue length from "buffers.bufset"; whether it gave any.
    bool LoadBufferSettings();
    // Loads every file at start (nothing once after --override). The main file is not
    // written here: a missing one leaves the defaults, an unreadable one is kept as
    // ".broken". Missing module files are written from the defaults.
    void LoadAll();
    // Writes the main file; false when it could not be written. The first write after a
    // password change removes the initial password's file, which no longer tells it.
    bool SaveMain();
    // Writes the main file and the camera, event-video, I/O, OPC UA and step files; false
    // when any of them could not be written.
    bool SaveAll();
    // With saving at exit on: the log and the change report as HTML files of the same time
    // stamp in their folders, then SaveAll (a file that cannot be opened is skipped).
    void SaveAtExit();

    // --- Passwords -----------------------------------------------------------------------

    // Replaces the stored form by that of the new password and records the change as
    // "***". False (and nothing changed) when the stored form cannot be made.
    bool SetPassword(PasswordKind which, const std::string& newPassword);
    // Whether the offered password matches the stored form. The one check of passwords.
    bool CheckPassword(PasswordKind which, const std::string& offered);

    // --- TLS files -----------------------------------------------------------------------

    // Reads the certificate and private key files of the SSL settings: regular files only
    // (the target of a link too), at most TlsFileLimit bytes, holding PEM text. False
    // (both texts empty) with an error entry that names the file and the reason, never
    // any of its content.
    bool ReadTlsFiles(std::string& certificate, std::string& privateKey);
    static constexpr size_t TlsFileLimit = 1024 * 1024;

    // --- Members, in declaration order ---------------------------------------------------

    Property<int> webServicePort{80, 26, 65535, SettingGroup::Data, "webServicePort"};
    Property<int> httpsServicePort{443, 26, 65535, SettingGroup::Data, "httpsServicePort"};
    Property<int> goodBufferCount{10, 1, 999, SettingGroup::None, ""};
    Property<int> badBufferCount{10, 1, 999, SettingGroup::None, ""};
    Property<int> queueLength{6, 4, 32, SettingGroup::None, ""};
    Property<int> activeWebInterface{0, 0, 2, SettingGroup::Data, "activeWebInterface"};
    BoolSetting darkTheme{false, SettingGroup::Data, "darkTheme"};
    BoolSetting glossy{false, SettingGroup::Data, "glossy"};
    BoolSetting saveAtExit{false, SettingGroup::Data, "saveAtExit"};
    BoolSetting checkEnterKey{true, SettingGroup::None, ""};
    BoolSetting authentication{false, SettingGroup::None, ""};
    BoolSetting notFound{false, SettingGroup::None, ""};
    BoolSetting isAdmin{false, SettingGroup::None, ""};
    BoolSetting watermark{true, SettingGroup::Data, "watermark"};
    BoolSetting allowExit{true, SettingGroup::Data, "allowExit"};
    BoolSetting allowStartOfJupyterLab{false, SettingGroup::Data, "allowStartOfJupyterLab"};
    BoolSetting navigationMini{false, SettingGroup::None, ""};
    BoolSetting navigationRight{true, SettingGroup::None, ""};
    BoolSetting webInterfaceOpen{false, SettingGroup::Data, "webInterfaceOpen"};
    BoolSetting buffersFromFile{false, SettingGroup::None, ""};
    BoolSetting useProcessing{true, SettingGroup::Processing, "useProcessing"};
    BoolSetting queueFromFile{false, SettingGroup::None, ""};
    BoolSetting unmodifiedImages{false, SettingGroup::Data, "unmodifiedImages"};
    BoolSetting calledFromScada{false, SettingGroup::Data, "calledFromScada"};
    BoolSetting CalledFromRemote{false, SettingGroup::Data, "CalledFromRemote"};
    BoolSetting useCustomTheme{false, SettingGroup::Data, "useCustomTheme"};
    Property<float> scaleFactor{1.0f, 0.0f, 8.0f, SettingGroup::None, ""};
    // The language setting. The program's settings (Instance) hand every change on to the
    // message table, so that its texts follow the setting.
    class LanguageProperty : public Property<Language>
    {
      public:
        using Property<Language>::Property;
        void SetUnchecked(const Language& v) override
        {
            Property<Language>::SetUnchecked(v);
            Announce();
        }
        void Set(const Language& v) override
        {
            Property<Language>::Set(v);
            Announce();
        }
        void SetLimits(const Language& lo, const Language& hi) override
        {
            Property<Language>::SetLimits(lo, hi);
            Announce();
        }
        // From now on every change reaches the message table, the current value first.
        void AnnounceChanges()
        {
            announcing = true;
            Announce();
        }

      private:
        void Announce()
        {
            if (announcing)
                MessageTable::SetLanguage(value);
        }
        bool announcing = false;
    };
    LanguageProperty language{English, German, Italian, SettingGroup::Data, "language"};
    Property<VideoCodec> videoFormat{VideoH264, VideoH264, VideoH265, SettingGroup::Data, "videoFormat"};
    Property<StartPage> defaultPage{PageMain, PageMain, PageEventVideo, SettingGroup::Data, "defaultPage"};
    StringSetting directoryLog{"logs", "directoryLog", SettingGroup::Data};
    StringSetting directoryReport{"reports", "directoryReport", SettingGroup::Data};
    StringSetting directoryResult{"results", "directoryResult", SettingGroup::Data};
    StringSetting directoryRectification{"rectifications", "directoryRectification", SettingGroup::Data};
    StringSetting directoryHalconRectification{"", "directoryHalconRectification", SettingGroup::Data};
    StringSetting directoryRtcc{"rtcc", "directoryRtcc", SettingGroup::Data};
    StringSetting directoryImage{"images", "directoryImage", SettingGroup::Data};
    StringSetting directoryVideo{"videos", "directoryVideo", SettingGroup::Data};
    StringSetting appVersion{"", "appVersion", SettingGroup::Data};
    StringSetting versionNumber{VersionNumber, "", SettingGroup::None};
    StringSetting appPackage{"", "appPackage", SettingGroup::Data};
    StringSetting systemName{"Vision Device", "systemName", SettingGroup::Data};
    StringSetting username{"username", "username", SettingGroup::Data};
    // Stored forms (salted one-way hashes) of the passwords, never the passwords.
    // Empty (no login) until LoadAll gives them the stored or the initial password.
    StringSetting password{"", "password", SettingGroup::Data};
    StringSetting adminPassword{"", "adminPassword", SettingGroup::Data};
    StringSetting certificateFile{"", "", SettingGroup::None};
    StringSetting privateKeyFile{"", "", SettingGroup::None};
    StringSetting scadaFormatName{"", "", SettingGroup::None};
    Property<StartMode> appStart{StartDirect, StartDirect, StartClosed, SettingGroup::Data, "appStart"};

    ChangeHistory changeHistory{&mutex};

    // HALCON processing back end.
    BoolSetting halconUseDebugServer{false, SettingGroup::Processing, "halconUseDebugServer"};
    BoolSetting halconImageByReference{false, SettingGroup::Processing, "halconImageByReference"};
    BoolSetting halconUsePassword{false, SettingGroup::Processing, "halconUsePassword"};
    StringSetting halconPassword{"", "halconPassword", SettingGroup::Processing};
    StringSetting halconPath{"", "halconPath", SettingGroup::Processing};

    // How processing results are drawn on images.
    BoolSetting overlayResults{true, SettingGroup::Processing, "overlayResults"};
    BoolSetting overlayPaintRegion{true, SettingGroup::Processing, "overlayPaintRegion"};
    BoolSetting overlayFill{false, SettingGroup::Processing, "overlayFill"};
    BoolSetting overlayUseShadow{false, SettingGroup::Processing, "overlayUseShadow"};
    BoolSetting overlayAntialias{true, SettingGroup::Processing, "overlayAntialias"};
    BoolSetting overlayIndex{false, SettingGroup::Processing, "overlayIndex"};
    BoolSetting overlayTime{false, SettingGroup::Processing, "overlayTime"};
    BoolSetting overlayHistogram{false, SettingGroup::Processing, "overlayHistogram"};
    Property<int> overlayHistogramPosition{0, 0, 3, SettingGroup::Processing, "overlayHistogramPosition"};
    Property<int> overlayHistogramSize{0, 0, 2, SettingGroup::Processing, "overlayHistogramSize"};
    Property<int> overlayLineWidth{1, 1, 10, SettingGroup::Processing, "overlayLineWidth"};
    Property<int> overlayTextHeight{20, 10, 100, SettingGroup::Processing, "overlayTextHeight"};
    Property<int> overlayThickness{1, 1, 10, SettingGroup::Processing, "overlayThickness"};
    Property<int> overlayRed{255, 0, 255, SettingGroup::Processing, "overlayRed"};
    Property<int> overlayGreen{255, 0, 255, SettingGroup::Processing, "overlayGreen"};
    Property<int> overlayBlue{255, 0, 255, SettingGroup::Processing, "overlayBlue"};
    Property<int> overlayTextRed{255, 0, 255, SettingGroup::Processing, "overlayTextRed"};
    Property<int> overlayTextGreen{255, 0, 255, SettingGroup::Processing, "overlayTextGreen"};
    Property<int> overlayTextBlue{255, 0, 255, SettingGroup::Processing, "overlayTextBlue"};
    Property<Colorization> overlayColorMode{ColorFixed, ColorFixed, ColorByResult, SettingGroup::Processing,
                                            "overlayColorMode"};
    Property<FontFace> overlayFont{FontSimplex, FontSimplex, FontScriptComplex, SettingGroup::Processing,
                                   "overlayFont"};
    Property<DrawStyle> overlayHistogramStyle{DrawLine, DrawLine, DrawArea, SettingGroup::Processing,
                                              "overlayHistogramStyle"};

    const char* productName = ProductName;
    // Install folder (with a trailing "/") and settings folder (without), both through the
    // system root.
    std::string installFolder = SystemRoot::Resolve(SystemRoot::InstallFolder);
    std::string settingsFolder = installFolder + ".quorix";
    Log* log;

    SettingsCamera camera{this};
    SettingsKvr kvr{this};
    SettingsIo io{this};
    SettingsOpcUa opcUa{this};
    SettingsProcessing processing[3]{{this, 0}, {this, 1}, {this, 2}};
    SettingsCustomize customize{this};
    SettingsRecipe recipe{this};

    NetworkSettings network;
    NtpSettings ntp;

    bool skipNextLoad = false; // --override: the next LoadAll loads nothing
    bool themeForced = false;  // --light / --dark: the main file's "DarkTheme" is ignored

  private:
    // Reads the main file; readable tells whether a file could be read and parsed at all.
    bool LoadMainFile(bool& readable);
    // The stored-form member of a password.
    StringSetting& PasswordMember(PasswordKind which);
    // Applies "Password" / "AdminPassword" of the main file: a stored form as it is, a
    // plain password of an older file converted to its stored form (no change record).
    void ReadStoredPassword(const JsonValue& main, const char* key, const std::string& source, StringSetting& target);
    // Gives every password member without a stored form the device's initial password:
    // the one of InitialPasswordFileName, or a new random one written there.
    void ApplyInitialPassword();
    // "Directory"."Image" / "Video": a plain folder name inside the install folder.
    void ReadDirectory(const JsonValue& directory, const char* key, const std::string& source, StringSetting& target);

    // The first LoadMain of this object loads the customisation when the custom theme is on.
    bool firstMainLoad = true;

    // Last successful password check per kind: the stored form it was made against and a
    // keyed digest of the offered password (never the password), so that a browser's
    // repeated Basic authentication does not run the slow hash on every request.
    struct VerifiedPassword
    {
        std::string storedForm;
        std::string digest;
    };
    ::Mutex verifiedMutex; // taken alone, never with another lock
    VerifiedPassword verified[2] GUARDED_BY(verifiedMutex);
    // A password was changed since the main file was last written: once it is written the
    // initial password's file is stale and goes.
    std::atomic<bool> passwordChanged{false};

  public:
    // --- Module selection, backup and factory reset (SettingsModules.cpp) ---------------

    // The section addressed by a module index (7 and any other value: the recipe).
    SettingsBase& GetModule(ModuleIndex index);
    // Switches the section of the index to the stored file `name` and loads it; for a
    // recipe, every module file it names follows. fileName is the section's settingsFile
    // value; status receives "?", "Web interface open", "Grabber active", "No module name",
    // "Module file not found", "Error reading module" or "OK".
    bool SetModule(ModuleIndex index, const std::string& name, std::string& fileName, std::string& status);
    // Moves the standard settings files into "<settings folder>/.backup"; nothing in
    // memory changes.
    void ResetToFactory();

    // --- SCADA settings exchange (ScadaExchange.cpp) -------------------------------------

    // Writes the complete configuration and the main settings into ScadaExchange, without
    // passwords or their stored forms; nothing without an initialised SCADA interface.
    void ExportToScada();
    // Applies the configuration received in ScadaExchange::formatData, with grabbing
    // paused; authentication, TLS files and passwords are not switched by it.
    void ImportFromScada(const std::string& formatName);
};
