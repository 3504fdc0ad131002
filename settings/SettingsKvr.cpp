#include "settings/SettingsKvr.h"

#include "acquisition/Dashcam.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "settings/AtomicFile.h"
#include "settings/SectionJson.h"
#include "settings/Settings.h"

#include <algorithm>

SettingsKvr::SettingsKvr(Settings* owner) : SettingsBase(".kvrset", owner) {}

JsonValue SettingsKvr::ToJson()
{
    Json::Value kvr(Json::objectValue);
    kvr["IsEnabled"] = enabled.value;
    kvr["UseOverlay"] = overlay.value;
    kvr["LimitFpsInVideo"] = limitFpsInVideo.value;
    kvr["VideoHistoryTime"] = videoHistoryTime.Value();
    kvr["VideoFutureTime"] = videoFutureTime.Value();
    kvr["FPS"] = fps.Value();
    kvr["GopSize"] = gopSize.Value();
    kvr["BitrateKbps"] = bitrate.Value();
    kvr["Codec"] = codec.Value();
    kvr["UnprocessedImages"] = unprocessedImages.value;
    kvr["EventAuto"] = eventAuto.value;
    kvr["EventBias"] = eventBias.Value();
    kvr["EventExternal"] = eventExternal.value;
    kvr["EventMinChanges"] = eventMinChanges.Value();
    kvr["EventMode"] = eventMode.value;
    kvr["EventPin"] = eventPin.Value();
    kvr["EventTimeout"] = eventTimeout.Value();
    kvr["EventAoiLeft"] = eventAoiLeft.Value();
    kvr["EventAoiRight"] = eventAoiRight.Value();
    kvr["EventAoiTop"] = eventAoiTop.Value();
    kvr["EventAoiBottom"] = eventAoiBottom.Value();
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
        log->AddFormatted(LogType::Error, MessageTable::Get(17), source.c_str());
        return false;
    }
    if (!SectionJson::CheckObject(kvr, source))
        return false;

    // The event AOI is set last, against the camera AOI; a missing edge reads as 0.
    auto edge = [&](const char* key, int current)
    {
        if (!kvr.isMember(key))
            return 0;
        return kvr.IsInt(key, source) ? SectionJson::IntOf(kvr, key) : current;
    };
    const int left = edge("EventAoiLeft", eventAoiLeft.Value());
    const int right = edge("EventAoiRight", eventAoiRight.Value());
    const int top = edge("EventAoiTop", eventAoiTop.Value());
    const int bottom = edge("EventAoiBottom", eventAoiBottom.Value());

    // First use loads the encoder library, which sets the encoder's limits before any
    // value is read.
    Dashcam& dashcam = Dashcam::Instance();
    if (dashcam.IsLibraryAvailable())
        kvr.ReadBool("IsEnabled", source, enabled.value);
    else
        enabled.value = false;

    kvr.ReadBool("UseOverlay", source, overlay.value);
    kvr.ReadBool("LimitFpsInVideo", source, limitFpsInVideo.value);
    kvr.ReadInt("VideoHistoryTime", source, videoHistoryTime);
    kvr.ReadInt("VideoFutureTime", source, videoFutureTime);
    kvr.ReadInt("FPS", source, fps);
    if (enabled.value)
        owner->camera.frameRate.Set(fps.Value());

    kvr.ReadInt("GopSize", source, gopSize);
    kvr.ReadInt("BitrateKbps", source, bitrate);
    kvr.ReadInt("Codec", source, codec);
    kvr.ReadBool("UnprocessedImages", source, unprocessedImages.value);
    kvr.ReadBool("AllowQuorix", source, allowQuorix.value);
    kvr.ReadBool("EventAuto", source, eventAuto.value);
    kvr.ReadInt("EventBias", source, eventBias);
    kvr.ReadBool("EventExternal", source, eventExternal.value);
    kvr.ReadInt("EventMinChanges", source, eventMinChanges);
    kvr.ReadBool("EventMode", source, eventMode.value);
    kvr.ReadInt("EventPin", source, eventPin);
    kvr.ReadInt("EventTimeout", source, eventTimeout);

    SetEventAoi(left, right, top, bottom, false);

    if (!enabled.value)
    {
        recorderState = 0;
        return true;
    }
    dashcam.Configure();
    recorderState = 2;
    return true;
}

void SettingsKvr::SetEventAoi(int left, int right, int top, int bottom, bool record)
{
    const SettingsCamera& camera = owner->camera;
    const Dashcam& dashcam = Dashcam::Instance();
    const int keptLeft = eventAoiLeft.Value();
    const int keptRight = eventAoiRight.Value();
    const int keptTop = eventAoiTop.Value();
    const int keptBottom = eventAoiBottom.Value();

    eventAoiLeft.SetLimits(camera.aoiLeft.Value(), camera.aoiRight.Value());
    eventAoiRight.SetLimits(camera.aoiLeft.Value(), camera.aoiRight.Value());
    eventAoiTop.SetLimits(camera.aoiTop.Value(), camera.aoiBottom.Value());
    eventAoiBottom.SetLimits(camera.aoiTop.Value(), camera.aoiBottom.Value());

    eventAoiLeft.Set(left);
    eventAoiTop.Set(top);
    eventAoiRight.Set(std::max(eventAoiLeft.Value() + dashcam.GetMinimumWidth(), right));
    eventAoiBottom.Set(std::max(eventAoiTop.Value() + dashcam.GetMinimumHeight(), bottom));

    if (!record)
        return;
    const int newLeft = eventAoiLeft.Value();
    const int newRight = eventAoiRight.Value();
    const int newTop = eventAoiTop.Value();
    const int newBottom = eventAoiBottom.Value();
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

void SettingsKvr::ReadVideoIndex()
{
    const std::string path = GetIndexFilePath();
    JsonValue document;
    if (!document.ReadFile(path))
        return;
    const JsonValue kvr = SectionJson::Member(document, "KVR");
    if (!kvr.isObject() || !kvr.isMember("Index"))
        return;
    if (kvr.IsInt("Index", path))
        videoCount.SetUnchecked(SectionJson::IntOf(kvr, "Index"));
}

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
        log->AddFormatted(LogType::Error, MessageTable::Get(24), path.c_str());
}

JsonValue SettingsKvr::GetInfo(const std::string& name)
{
    JsonValue rows(Json::Value(Json::arrayValue));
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
        auto flag = [&kvr](const char* key)
        {
            const Json::Value& value = kvr[key];
            return value.isConvertibleTo(Json::booleanValue) && value.asBool();
        };
        file = name;
        isEnabled = flag("IsEnabled");
        external = flag("EventExternal");
        automatic = flag("EventAuto");
        mode = flag("EventMode");
        history = SectionJson::IntOf(kvr, "VideoHistoryTime");
        future = SectionJson::IntOf(kvr, "VideoFutureTime");
        rate = SectionJson::IntOf(kvr, "BitrateKbps");
    }

    AddInfoRow(rows, MessageTable::GetString(28), file);
    AddInfoMarkRow(rows, MessageTable::GetString(15), isEnabled);
    AddInfoMarkRow(rows, "EventExternal", external);
    AddInfoMarkRow(rows, "EventAuto", automatic);
    AddInfoMarkRow(rows, "EventMode", mode);
    AddInfoRow(rows, "VideoLength", "[" + std::to_string(history) + ", " + std::to_string(future) + "]");
    AddInfoRow(rows, "Bitrate", std::to_string(rate) + " kbit/s");
    return rows;
}
