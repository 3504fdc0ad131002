/*
 * Converts between the dialog's JSON and two areas kept in the settings, the camera's and the
 * event area. Both Get calls first fit the sensor into the client's drawing area and pass the
 * resulting width to the web server, so they change state although they read. The camera area is
 * changed through SetCameraAoi under the control lock, the event area through SetEventAoi.
 * KvrSetAoi does both between stopping and restarting the recorder, and there the order of the
 * calls matters.
 */
#include "web/pages/PageSetupAoi.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "core/Mutex.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/api/RequestInteger.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace
{
// "value" of a member of the body; missing, or not a number that fits, reads as 0.
int ValueOf(const RequestBody& body, const char* key)
{
    // Indexing a number or text by key is an error in the JSON library, hence the check for an
    // object first.
    const Json::Value& member = body.Value(key);
    if (!member.isObject())
        return 0;
    return RequestInteger::FromJsonAs<int>(member["value"]).value_or(0);
}

// The value is passed on as it is, even if it lies outside the two limits.
Json::Value Range(int value, int minimum, int maximum)
{
    Json::Value range(Json::objectValue);
    range["value"] = value;
    range["min"] = minimum;
    range["max"] = maximum;
    return range;
}

Json::Value Range(Property<int>& property)
{
    return Range(property.Value(), property.Min(), property.Max());
}
} // namespace

PageSetupAoi::PageSetupAoi()
{
    const auto add = [this](const char* route, std::string (PageSetupAoi::*handler)(const std::string&))
    {
        AddResource(
            route, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    add("^/GetAoiSettings$", &PageSetupAoi::GetAoiSettings);
    add("^/SetAoiSettings$", &PageSetupAoi::SetAoiSettings);
    add("^/GetAoiKvrSettings$", &PageSetupAoi::GetAoiKvrSettings);
    add("^/SetAoiKvrSettings$", &PageSetupAoi::SetAoiKvrSettings);
    add("^/KvrSetAoi$", &PageSetupAoi::KvrSetAoi);
}

// Fits by width first and then, if the result is too tall, by height. A sensor of 2000 x 1000 in
// an area of 500 x 200 gets width 500, scale 4 and height 250; as 200 is less than 250, it ends
// with height 200, scale 5 and width 400.
PageSetupAoi::Preview PageSetupAoi::PreviewGeometry(int sensorWidth, int sensorHeight, int width, int height)
{
    Preview preview;
    // Without a known sensor size the preview stays 0 x 0 at scale 1, which PreviewFor takes as a
    // sign to leave the served width alone.
    if (sensorWidth <= 0 || sensorHeight <= 0)
        return preview;
    if (width <= 0)
        width = sensorWidth;
    if (height <= 0)
        height = sensorHeight;
    // The preview is not enlarged: an area wider than the sensor gives the sensor's width and
    // scale 1.
    preview.width = std::min(width, sensorWidth);
    preview.scale = static_cast<double>(sensorWidth) / preview.width;
    preview.height = static_cast<int>(sensorHeight / preview.scale);
    if (height < preview.height)
    {
        // The height is positive here and below the sensor's, so the division is valid and the
        // scale comes out above 1.
        preview.height = height;
        preview.scale = static_cast<double>(sensorHeight) / height;
        preview.width = static_cast<int>(sensorWidth / preview.scale);
    }
    return preview;
}

PageSetupAoi::Preview PageSetupAoi::PreviewFor(const std::string& content, const char* route)
{
    Camera& camera = Camera::Instance();
    const RequestBody body(content, route);
    const Preview preview =
        PreviewGeometry(camera.GetSensorWidth(), camera.GetSensorHeight(), body.Integer<int>("width").value_or(0),
                        body.Integer<int>("height").value_or(0));
    if (preview.width > 0)
        webServer->SetAoiPreviewWidth(preview.width);
    return preview;
}

bool PageSetupAoi::SetCameraAoi(int left, int right, int top, int bottom, bool showArea)
{
    Camera& camera = Camera::Instance();
    // Held across the whole change so that no other holder of the lock can step in halfway; being
    // recursive, it may be taken again by the same thread.
    RecursiveMutexLock control(camera.ControlLock());
    return settings->camera.SetAoi(left, right, top, bottom, showArea);
}

std::string PageSetupAoi::GetAoiSettings(const std::string& content)
{
    Camera& camera = Camera::Instance();
    const Preview preview = PreviewFor(content, "/GetAoiSettings");
    int maxWidth = camera.GetSensorWidth();
    int maxHeight = camera.GetSensorHeight();
    if (settings->kvr.enabled.value)
    {
        Dashcam& dashcam = Dashcam::Instance();
        // A recorder maximum of 0 sets no limit. With a sensor width of 4096, a maximum of 1920
        // gives 1920 and a maximum of 0 leaves 4096.
        if (dashcam.GetMaximumWidth() > 0)
            maxWidth = std::min(maxWidth, dashcam.GetMaximumWidth());
        if (dashcam.GetMaximumHeight() > 0)
            maxHeight = std::min(maxHeight, dashcam.GetMaximumHeight());
    }
    SettingsCamera& s = settings->camera;
    JsonValue reply;
    reply["width"] = preview.width;
    reply["height"] = preview.height;
    reply["maxWidth"] = maxWidth;
    reply["maxHeight"] = maxHeight;
    reply["scale"] = preview.scale;
    // The four edges are read under one lock, so they describe one area and not a mix of two.
    RecursiveMutexLock lock(settings->Mutex());
    reply["left"] = Range(s.aoiLeft);
    reply["right"] = Range(s.aoiRight);
    reply["top"] = Range(s.aoiTop);
    reply["bottom"] = Range(s.aoiBottom);
    reply["isLinear"] = camera.IsLineScan();
    reply["showArea"] = s.showArea.value;
    return reply.ToString();
}

std::string PageSetupAoi::SetAoiSettings(const std::string& content)
{
    const RequestBody body(content, "/SetAoiSettings");
    // Each edge comes as an object with a "value", and a missing edge is applied as 0, so the
    // client has to send all four.
    const bool result = SetCameraAoi(ValueOf(body, "left"), ValueOf(body, "right"), ValueOf(body, "top"),
                                     ValueOf(body, "bottom"), body.Bool("showArea").value_or(false));
    JsonValue reply;
    reply["result"] = result;
    // Read back from the settings after the change, so the client gets what is stored and not an
    // echo of its request.
    reply["lineScanLineHeight"] = settings->camera.lineScanLineHeight.Value();
    reply["top"] = settings->camera.aoiTop.Value();
    return reply.ToString();
}

std::string PageSetupAoi::GetAoiKvrSettings(const std::string& content)
{
    Camera& camera = Camera::Instance();
    const Preview preview = PreviewFor(content, "/GetAoiKvrSettings");
    SettingsCamera& s = settings->camera;
    SettingsKvr& kvr = settings->kvr;
    // Passes the stored event area through its setter before it is read, so the reply shows what
    // the setter made of it under the present camera area.
    kvr.SetEventAoi(kvr.eventAoiLeft.Value(), kvr.eventAoiRight.Value(), kvr.eventAoiTop.Value(),
                    kvr.eventAoiBottom.Value(), true);
    JsonValue reply;
    reply["width"] = preview.width;
    reply["height"] = preview.height;
    reply["scale"] = preview.scale;
    RecursiveMutexLock lock(settings->Mutex());
    // The limits are the camera area's edges: a camera area from 100 to 900 gives both "left" and
    // "right" the range 100 to 900.
    reply["left"] = Range(kvr.eventAoiLeft.Value(), s.aoiLeft.Value(), s.aoiRight.Value());
    reply["right"] = Range(kvr.eventAoiRight.Value(), s.aoiLeft.Value(), s.aoiRight.Value());
    reply["top"] = Range(kvr.eventAoiTop.Value(), s.aoiTop.Value(), s.aoiBottom.Value());
    reply["bottom"] = Range(kvr.eventAoiBottom.Value(), s.aoiTop.Value(), s.aoiBottom.Value());
    reply["isLinear"] = camera.IsLineScan();
    reply["showArea"] = s.showArea.value;
    return reply.ToString();
}

std::string PageSetupAoi::SetAoiKvrSettings(const std::string& content)
{
    const RequestBody body(content, "/SetAoiKvrSettings");
    settings->kvr.SetEventAoi(ValueOf(body, "left"), ValueOf(body, "right"), ValueOf(body, "top"),
                              ValueOf(body, "bottom"), true);
    JsonValue reply;
    reply["result"] = true;
    reply["lineScanLineHeight"] = settings->camera.lineScanLineHeight.Value();
    reply["top"] = settings->camera.aoiTop.Value();
    return reply.ToString();
}

std::string PageSetupAoi::KvrSetAoi(const std::string& content)
{
    const RequestBody body(content, "/KvrSetAoi");
    // Unlike in the other setters, the edges are plain numbers here and not objects with a
    // "value".
    const auto number = [&body](const char* key) { return body.Integer<int>(key).value_or(0); };
    // "right" and "bottom" lie one past the last column and row.
    const auto last = [&body](const char* key)
    {
        // Computed in 64 bits, because the smallest int minus one would overflow. A "right" of
        // 1920 becomes 1919, and a missing one becomes -1.
        const int64_t past = body.Integer<int>(key).value_or(0);
        return static_cast<int>(std::max<int64_t>(past - 1, std::numeric_limits<int>::min()));
    };
    const int left = number("left");
    const int right = last("right");
    const int top = number("top");
    const int bottom = last("bottom");
    Dashcam& dashcam = Dashcam::Instance();
    // The recorder is stopped before the area and the quality change and restarted after both, so
    // it does not record across the change.
    dashcam.StopIfActive();
    const bool result = SetCameraAoi(left, right, top, bottom, settings->camera.showArea.value);
    SettingsKvr& kvr = settings->kvr;
    // Has to follow the change of the camera area, so that the event area is set again against the
    // new edges.
    kvr.SetEventAoi(kvr.eventAoiLeft.Value(), kvr.eventAoiRight.Value(), kvr.eventAoiTop.Value(),
                    kvr.eventAoiBottom.Value(), true);
    dashcam.SetQuality(number("quality"));
    // Reached even when the camera refused the area, so a failed change does not leave the
    // recorder stopped.
    dashcam.Restart();
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}
