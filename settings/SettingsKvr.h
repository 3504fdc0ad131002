#pragma once

#include "settings/SettingBinding.h"
#include "settings/SettingsBase.h"

#include <string>

// Module section ".kvrset" of the event-video recorder. The running number of recorded
// videos is kept apart in "kvr_index.json", so that changing the module file does not
// restart the numbering.
class SettingsKvr : public SettingsBase
{
  public:
    static constexpr const char* IndexFileName = "kvr_index.json";

    explicit SettingsKvr(Settings* owner);

    JsonValue GetInfo(const std::string& name) override;
    bool FromJson(const JsonValue& document, const std::string& source) override;
    JsonValue ToJson() override;
    // The keys of the event-video file bound to their members, in reading order.
    SettingBindings Bindings();

    // Sets the event AOI inside the camera AOI; right and bottom keep at least the
    // encoder's minimum size from left and top. With record every changed edge is entered
    // in the change history.
    void SetEventAoi(int left, int right, int top, int bottom, bool record);

    // Loads videoCount from the counter file (unchanged when it cannot be read).
    void ReadVideoIndex();
    // Advances videoCount and writes it to the counter file.
    void WriteVideoIndex();
    std::string GetIndexFilePath() const;

    BoolSetting enabled{true, SettingGroup::Kvr, "enabled"};
    BoolSetting overlay{true, SettingGroup::Kvr, "overlay"};
    BoolSetting limitFpsInVideo{false, SettingGroup::Kvr, "limitFpsInVideo"};
    BoolSetting eventExternal{false, SettingGroup::Kvr, "eventExternal"};
    BoolSetting eventMode{false, SettingGroup::Kvr, "eventMode"};
    BoolSetting eventAuto{false, SettingGroup::Kvr, "eventAuto"};
    BoolSetting unprocessedImages{false, SettingGroup::Kvr, "unprocessedImages"};
    BoolSetting allowQuorix{false, SettingGroup::Kvr, "allowQuorix"};
    Property<int> videoHistoryTime{10, 0, 20, SettingGroup::Kvr, "videoHistoryTime"};
    Property<int> videoFutureTime{0, 0, 20, SettingGroup::Kvr, "videoFutureTime"};
    Property<int> videoCount{0, 0, 99999, SettingGroup::Kvr, "videoCount"};
    Property<int> bitrate{24000, 10, 40000, SettingGroup::Kvr, "bitrate"};
    Property<int> fps{60, 1, 115, SettingGroup::Kvr, "fps"};
    Property<int> gopSize{10, 1, 240, SettingGroup::Kvr, "gopSize"};
    Property<int> eventPin{0, 0, 1, SettingGroup::Kvr, "eventPin"};
    Property<int> eventBias{80, 0, 255, SettingGroup::Kvr, "eventBias"};
    Property<int> eventMinChanges{20, 0, 100, SettingGroup::Kvr, "eventMinChanges"};
    Property<int> eventAoiLeft{0, 0, 1, SettingGroup::Kvr, "eventAoiLeft"};
    Property<int> eventAoiRight{0, 0, 1, SettingGroup::Kvr, "eventAoiRight"};
    Property<int> eventAoiTop{0, 0, 1, SettingGroup::Kvr, "eventAoiTop"};
    Property<int> eventAoiBottom{0, 0, 1, SettingGroup::Kvr, "eventAoiBottom"};
    Property<int> eventTimeout{1000, 0, 60000, SettingGroup::Kvr, "eventTimeout"};
    Property<int> codec{0, 0, 0, SettingGroup::Kvr, "codec"};
    // 0 recording off, 1 recording, 2 configured or stopped while enabled, 3 saving.
    int recorderState = 0;
};
