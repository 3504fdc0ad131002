#pragma once

#include "settings/SettingBinding.h"
#include "settings/SettingsBase.h"

#include <string>

// Module section ".ioset": the communication plug-in, the RTCC script and the I/O-box
// outputs that signal readiness and missed images. The plug-in's parameter values live in
// the communication manager's init, pre and post lists; the section writes them into its
// file and restores them when a file is applied.
class SettingsIo : public SettingsBase
{
  public:
    explicit SettingsIo(Settings* owner);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;
    // The keys of the I/O file bound to their members, in reading order.
    SettingBindings Bindings();

    // Apply the "IO" object's "init", "pre" or "post" array to the manager's list.
    void SetInitParameters(const JsonValue& io);
    void SetPreParameters(const JsonValue& io);
    void SetPostParameters(const JsonValue& io);

    // The communication folder named by the section's current file, created when missing;
    // empty when the file cannot be read or names no usable folder.
    std::string ReadProcedurePath();

    Property<SettingsBase::Mode> mode{Cpp, Cpp, Python, SettingGroup::Io, "mode"};
    BoolSetting clearBeforeProcessing{true, SettingGroup::Io, "clearBeforeProcessing"};
    BoolSetting useCommunication{false, SettingGroup::Io, "useCommunication"};
    // Run-time facts, never stored: the plug-in was loaded by the last apply, and the RTCC
    // script defines ConfigGrabber and FinalizeGrabber.
    BoolSetting enabled{false, SettingGroup::Io, "enabled"};
    BoolSetting signalMissedImage{false, SettingGroup::Io, "signalMissedImage"};
    BoolSetting signalReady{false, SettingGroup::Io, "signalReady"};
    BoolSetting rtccUse{false, SettingGroup::Io, "rtccUse"};
    BoolSetting rtccConfigGrabber{false, SettingGroup::Io, "rtccConfigGrabber"};
    BoolSetting rtccFinalizeGrabber{false, SettingGroup::Io, "rtccFinalizeGrabber"};
    Property<int> clearMissedCount{10, 1, 100, SettingGroup::Io, "clearMissedCount"};
    Property<int> outputMissedImage{3, 0, 7, SettingGroup::Io, "outputMissedImage"};
    Property<int> outputReady{0, 0, 7, SettingGroup::Io, "outputReady"};
    StringSetting procedureName{"communication", "procedureName", SettingGroup::Io};
    // Always the install folder followed by one folder name; the file keeps only that name.
    StringSetting procedurePath{"", "procedurePath", SettingGroup::Io};
    StringSetting rtccFile{"", "rtccFile", SettingGroup::Io};
};
