/*
 * Applies and stores the video recorder settings, keeps the event AOI within the camera AOI and
 * counts recorded videos. FromJson reads the bound values in two passes with the camera's frame
 * rate set in between, then places the event AOI and configures the recorder last. SetEventAoi
 * serves both a file being applied and a change that belongs in the history. The video number is
 * separate from the section: it lives in its own index file, which ReadVideoIndex and
 * WriteVideoIndex handle.
 */
#include "settings/SettingsKvr.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"

#include <algorithm>

SettingsKvr::SettingsKvr(Settings* owner) : SettingsBase(".kvrset", owner) {}

SettingBindings SettingsKvr::Bindings()
{
    // In reading order: step 0 before the frame rate goes to the camera, step 1 after it.
    // By hand: "IsEnabled" (only with the encoder library), the event AOI (set last, against
    // the camera AOI) and "AllowQuorix" (written only when set).
    using B = SettingBinding;
    // The four AOI edges are read by hand but still written by WriteAll, so ToJson needs no extra
    // code for them.
    return {
        B("IsEnabled", enabled).By(B::ReadByHand),
        B("UseOverlay", overlay),
        B("LimitFpsInVideo", limitFpsInVideo),
        B("VideoHistoryTime", videoHistoryTime),
        B("VideoFutureTime", videoFutureTime),
        B("FPS", fps),
        B("GopSize", gopSize).Step(1),
        B("BitrateKbps", bitrate).Step(1),
        B("Codec", codec).Step(1),
        B("UnprocessedImages", unprocessedImages).Step(1),
        B("AllowQuorix", allowQuorix).Step(1).By(B::WrittenByHand),
        B("EventAuto", eventAuto).Step(1),
        B("EventBias", eventBias).Step(1),
        B("EventExternal", eventExternal).Step(1),
        B("EventMinChanges", eventMinChanges).Step(1),
        B("EventMode", eventMode).Step(1),
        B("EventPin", eventPin).Step(1),
        B("EventTimeout", eventTimeout).Step(1),
        B("EventAoiLeft", eventAoiLeft).By(B::ReadByHand),
        B("EventAoiRight", eventAoiRight).By(B::ReadByHand),
        B("EventAoiTop", eventAoiTop).By(B::ReadByHand),
        B("EventAoiBottom", eventAoiBottom).By(B::ReadByHand),
    };
}

JsonValue SettingsKvr::ToJson()
{
    Json::Value kvr(Json::objectValue);
    SettingBinding::WriteAll(Bindings(), kvr);
    if (allowQuorix.value)
        kvr["AllowQuorix"] = true;
    JsonValue document;
    document["KVR"] = kvr;
    return document;
}

bool SettingsKvr::FromJson(const JsonValue& document, const std::string& source)
{
    const JsonValue kvr = SectionJson::Member(document, "KVR");
    if (kvr.isNull())
    {
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorParsing), source.c_str());
        return false;
    }
    // Like the missing section above, this returns before a member or the recorder has been
    // touched.
    if (!SectionJson::CheckObject(kvr, source))
        return false;

    // The event AOI is set last, against the camera AOI; a missing edge reads as 0.
    auto edge = [&](const char* key, int current)
    {
        if (!SectionJson::HasMember(kvr, key))
            return 0;
        // An edge that is present but gives no usable number keeps its current value, unlike a
        // missing one.
        return SectionJson::IntValue(kvr, key, source).value_or(current);
    };
    const int left = edge("EventAoiLeft", eventAoiLeft.Value());
    const int right = edge("EventAoiRight", eventAoiRight.Value());
    const int top = edge("EventAoiTop", eventAoiTop.Value());
    const int bottom = edge("EventAoiBottom", eventAoiBottom.Value());

    // First use loads the encoder library, which sets the encoder's limits before any
    // value is read.
    SettingsPeers& recorder = SettingsPeers::Get();
    // Without the library the file's "IsEnabled" is ignored and recording goes off, so
    // ConfigureRecorder is not reached.
    if (recorder.IsRecorderLibraryAvailable())
        SectionJson::ReadBool(kvr, "IsEnabled", source, enabled.value);
    else
        enabled.value = false;

    const SettingBindings table = Bindings();
    SettingBinding::ReadAll(table, kvr, nullptr, 0, source);
    // Takes the rate from the member the first pass has just filled, not straight from the file.
    // With recording off the camera keeps its own rate.
    if (enabled.value)
        owner->camera.frameRate.Set(fps.Value());

    SettingBinding::ReadAll(table, kvr, nullptr, 1, source);

    // The false keeps the edges out of the change history while a file is applied.
    SetEventAoi(left, right, top, bottom, false);

    // Recording being off is no failure: the values read stay in the section, and only the
    // recorder's configuration is skipped.
    if (!enabled.value)
    {
        recorderState = 0;
        return true;
    }
    // Comes after both passes and the AOI, so the recorder is configured from the final values.
    recorder.ConfigureRecorder();
    recorderState = 2;
    return true;
}

// Fits the requested edges to the camera AOI and the recorder's minimum size. With record set, the
// fitted edges are then applied once more through the change history, starting from the old ones.
void SettingsKvr::SetEventAoi(int left, int right, int top, int bottom, bool record)
{
    const SettingsCamera& camera = owner->camera;
    SettingsPeers& recorder = SettingsPeers::Get();
    const int keptLeft = eventAoiLeft.Value();
    const int keptRight = eventAoiRight.Value();
    const int keptTop = eventAoiTop.Value();
    const int keptBottom = eventAoiBottom.Value();

    // Limits come from the camera AOI as it is now and have to be in place before the new edges
    // are set, or these would be held against the previous area.
    eventAoiLeft.SetLimits(camera.aoiLeft.Value(), camera.aoiRight.Value());
    eventAoiRight.SetLimits(camera.aoiLeft.Value(), camera.aoiRight.Value());
    eventAoiTop.SetLimits(camera.aoiTop.Value(), camera.aoiBottom.Value());
    eventAoiBottom.SetLimits(camera.aoiTop.Value(), camera.aoiBottom.Value());

    // Left and top go first because right and bottom are worked out from the values these two end
    // up with, not from the arguments.
    eventAoiLeft.Set(left);
    eventAoiTop.Set(top);
    // Pushes the right edge out when the width is too small: with a minimum width of 160, left
    // 1000 and right 1050 ask for 1160, while right 1300 stays 1300. The bottom edge follows the
    // same rule.
    eventAoiRight.Set(std::max(eventAoiLeft.Value() + recorder.GetRecorderMinimumWidth(), right));
    eventAoiBottom.Set(std::max(eventAoiTop.Value() + recorder.GetRecorderMinimumHeight(), bottom));

    if (!record)
        return;
    // The edges are read back after fitting, so the history gets what really applies and not what
    // was asked for.
    const int newLeft = eventAoiLeft.Value();
    const int newRight = eventAoiRight.Value();
    const int newTop = eventAoiTop.Value();
    const int newBottom = eventAoiBottom.Value();
    // The old edges return first so that the history sees the step from old to new. They are set
    // unchecked because they may lie outside the limits just taken from the camera.
    eventAoiLeft.SetUnchecked(keptLeft);
    eventAoiRight.SetUnchecked(keptRight);
    eventAoiTop.SetUnchecked(keptTop);
    eventAoiBottom.SetUnchecked(keptBottom);
    ChangeHistory& history = owner->changeHistory;
    history.Set(eventAoiLeft, newLeft);
    history.Set(eventAoiRight, newRight);
    history.Set(eventAoiTop, newTop);
    history.Set(eventAoiBottom, newBottom);
}

std::string SettingsKvr::GetIndexFilePath() const
{
    return owner->settingsFolder + "/" + IndexFileName;
}

// A missing file, a missing "Index" or an unusable number leaves the counter as it is, with no
// error returned to the caller.
void SettingsKvr::ReadVideoIndex()
{
    const std::string path = GetIndexFilePath();
    JsonValue document;
    if (!document.ReadFile(path))
        return;
    const JsonValue kvr = SectionJson::Member(document, "KVR");
    if (!kvr.isObject() || !kvr.isMember("Index"))
        return;
    if (const std::optional<int> index = SectionJson::IntValue(kvr, "Index", path))
        videoCount.SetUnchecked(*index);
}

// Counts first and stores afterwards: 41 becomes 42 both in memory and in the file. If writing
// fails, that is logged and the number in memory stays raised.
void SettingsKvr::WriteVideoIndex()
{
    // A stored number beyond the limit is counted on as it is.
    videoCount.SetUnchecked(videoCount.Value() + 1);
    Json::Value kvr(Json::objectValue);
    kvr["Index"] = videoCount.Value();
    JsonValue document;
    document["KVR"] = kvr;
    const std::string path = GetIndexFilePath();
    if (!AtomicFile::Write(path, document.ToString(), SettingsBase::FileMode))
        log->AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
}

// An empty name shows the live settings, any other a stored file, which is read but not applied.
// If that file is unreadable or has no "KVR" object, the array stays empty.
JsonValue SettingsKvr::GetInfo(const std::string& name)
{
    JsonValue rows{Json::Value(Json::arrayValue)};
    std::string file = "---";
    bool isEnabled = enabled.value;
    bool external = eventExternal.value;
    bool automatic = eventAuto.value;
    bool mode = eventMode.value;
    int history = videoHistoryTime.Value();
    int future = videoFutureTime.Value();
    int rate = bitrate.Value();

    if (!name.empty())
    {
        JsonValue document;
        if (!ReadStoredFile(name, document))
            return rows;
        const JsonValue kvr = SectionJson::Member(document, "KVR");
        if (!kvr.isObject())
            return rows;
        auto flag = [&kvr](const char* key) { return SectionJson::FlagOf(kvr, key); };
        file = name;
        // All seven live values taken above are replaced from here on, so the rows never mix a
        // file with the running settings.
        isEnabled = flag("IsEnabled");
        external = flag("EventExternal");
        automatic = flag("EventAuto");
        mode = flag("EventMode");
        history = SectionJson::IntOf(kvr, "VideoHistoryTime");
        future = SectionJson::IntOf(kvr, "VideoFutureTime");
        rate = SectionJson::IntOf(kvr, "BitrateKbps");
    }

    AddInfoRow(rows, MessageTable::GetString(MsgFile), file);
    AddInfoMarkRow(rows, MessageTable::GetString(MsgEnabled), isEnabled);
    AddInfoMarkRow(rows, "EventExternal", external);
    AddInfoMarkRow(rows, "EventAuto", automatic);
    AddInfoMarkRow(rows, "EventMode", mode);
    // History and future time share one row: 5 and 10 appear as "[5, 10]".
    AddInfoRow(rows, "VideoLength", "[" + std::to_string(history) + ", " + std::to_string(future) + "]");
    AddInfoRow(rows, "Bitrate", std::to_string(rate) + " kbit/s");
    return rows;
}
