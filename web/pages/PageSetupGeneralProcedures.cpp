// The procedure, source and folder routes of the general settings page.
#include "web/pages/PageSetupGeneral.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "industrial/gigevision/GigEVisionServer.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/DownloadPath.h"
#include "web/server/http/Request.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Each index into settings->processing in these routes lies between 0 and StepCount - 1.
// ClampStep, the range check in ReloadProcedure and the loops in UpdatePath rely on it together.
constexpr int StepCount = 3;
constexpr int HalconMode = 2;
constexpr int PythonMode = 3;

// Takes the full 64-bit number so that clamping happens before narrowing: 4294967296 becomes 2,
// where a plain cast to int would typically give 0. Likewise -5 becomes 0 and 7 becomes 2, so the
// result can index settings->processing directly.
int ClampStep(int64_t index)
{
    return static_cast<int>(std::clamp<int64_t>(index, 0, StepCount - 1));
}

// A name below a configured folder: one or more plain names joined by "/".
bool IsRelativeName(const std::string& name)
{
    return SafeName::IsRelativeFolder(name);
}
} // namespace

void PageSetupGeneral::RegisterProcedureRoutes()
{
    // Wraps handlers that need nothing but the body text. The two delete routes take the whole
    // Http::Request instead and are therefore registered through AddRequestRoute.
    const auto json = [this](const char* route, std::string (PageSetupGeneral::*handler)(const std::string&))
    { AddBodyRoute(route, handler); };
    json("^/UpdateProcedures$", &PageSetupGeneral::UpdateProcedures);
    json("^/UpdateComProcedures$", &PageSetupGeneral::UpdateComProcedures);
    json("^/UpdatePath$", &PageSetupGeneral::UpdatePath);
    AddRequestRoute("^/DeleteHalconFolder$", &PageSetupGeneral::DeleteHalconFolder, true);
    AddRequestRoute("^/DeleteSensorFolder$", &PageSetupGeneral::DeleteSensorFolder, true);
    json("^/CreateSensorFolder$", &PageSetupGeneral::CreateSensorFolder);
    json("^/GetProcedure$", &PageSetupGeneral::GetProcedure);
    json("^/GetComProcedure$", &PageSetupGeneral::GetComProcedure);
    AddResource("^/GetCurrentTime$", "POST", &PageSetupGeneral::GetCurrentTime, WebHeaderJson);
    json("^/ReadSource$", &PageSetupGeneral::ReadSource);
    json("^/ReloadProcedure$", &PageSetupGeneral::ReloadProcedure);
    json("^/ReloadCommunication$", &PageSetupGeneral::ReloadCommunication);
}

// Returns a copy made under the settings lock, so callers can do slow file system work on the path
// after the lock is released. A step out of range is clamped, not rejected.
std::string PageSetupGeneral::StepFolder(int step)
{
    Settings::HeldLock lock(*settings);
    return settings->processing[ClampStep(step)].procedurePath.value;
}

std::string PageSetupGeneral::ImageFolder()
{
    Settings::HeldLock lock(*settings);
    return settings->directoryImage.value;
}

// Lists the subfolders without the two Python support folders. A folder with no subfolders at all
// yields [""], while one holding just "__pycache__" yields null, because the placeholder depends
// on the unfiltered names.
Json::Value PageSetupGeneral::ListProcedureFolders(const std::string& folder)
{
    std::vector<std::string> names;
    Helpers::ListDirectories(folder, names);
    Json::Value list(Json::arrayValue);
    for (const std::string& name : names)
        if (name != "__pycache__" && name != "pythonclass")
            list.append(name);
    if (names.empty())
        list.append("");
    return list.empty() ? Json::Value() : list;
}

// Describes each visible subfolder by its number of .bmp files and the size and colour of the
// first one listed. A subfolder without bitmaps still appears, with zeros. When nothing is left to
// show, the result is null and not an empty array.
Json::Value PageSetupGeneral::ListImageFolders(const std::string& folder)
{
    std::vector<std::string> names;
    Helpers::ListDirectories(folder, names);
    Json::Value items(Json::arrayValue);
    for (const std::string& name : names)
    {
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = folder + "/" + name;
        std::vector<std::string> files;
        Helpers::ListFiles(path, files);
        unsigned count = 0;
        int width = 0;
        int height = 0;
        bool color = false;
        for (const std::string& file : files)
        {
            // Only the lower-case extension counts, as the virtual camera reads it.
            if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".bmp") != 0)
                continue;
            // The post-increment counts every bitmap but lets only the first reach ReadBmpHeader,
            // so a large folder costs one header read. A bitmap with an unreadable header stays in
            // the count.
            if (count++ == 0 && !Helpers::ReadBmpHeader(path + "/" + file, width, height, color))
            {
                // The failed read may have filled some of the outputs already, so all three go
                // back to their defaults.
                width = height = 0;
                color = false;
            }
        }
        Json::Value item(Json::objectValue);
        // Taken before the append, so the id equals the item's position in the reply. Skipped
        // names leave no gap in the numbering.
        item["id"] = static_cast<int>(items.size());
        item["name"] = name;
        item["numFiles"] = count;
        item["width"] = width;
        item["height"] = height;
        item["isColor"] = color;
        items.append(item);
    }
    return items.empty() ? Json::Value() : items;
}

Json::Value PageSetupGeneral::VirtualSensorFolders()
{
    Json::Value reply(Json::objectValue);
    reply["items"] = ListImageFolders(ImageFolder());
    return reply;
}

// Rebuilds the procedure list of one step for the requested mode and returns it as items. A
// missing or unreadable index or mode counts as 0.
std::string PageSetupGeneral::UpdateProcedures(const std::string& content)
{
    const RequestBody body(content, "/UpdateProcedures");
    const int step = ClampStep(body.Integer64("index").value_or(0));
    const int mode = body.Integer<int>("mode").value_or(0);
    JsonValue reply;
    reply["procedures"] =
        ProcedureItems(RebuildStepProcedures(step, mode), "/image/procedures/", &Processing::HasWebIcon);
    return reply.ToString();
}

std::string PageSetupGeneral::UpdateComProcedures(const std::string& content)
{
    const RequestBody body(content, "/UpdateComProcedures");
    JsonValue reply;
    reply["procedures"] = ProcedureItems(CommunicationProcedures(body.Integer<int>("mode").value_or(0)),
                                         "/image/communications/", &Communication::HasWebIcon);
    return reply.ToString();
}

// Passes the request on to Processing, whose answer is already JSON text and is returned
// unchanged. The index is clamped, so 9 asks about step 2.
std::string PageSetupGeneral::GetProcedure(const std::string& content)
{
    const RequestBody body(content, "/GetProcedure");
    const std::string name = body.Text("name").value_or("");
    return Processing::Instance().GetProcedureInfoJson(ClampStep(body.Integer64("index").value_or(0)), name,
                                                       body.Integer<int>("mode").value_or(0));
}

std::string PageSetupGeneral::GetComProcedure(const std::string& content)
{
    const RequestBody body(content, "/GetComProcedure");
    return Communication::Instance().GetProcedureInfoJson(body.Text("name").value_or(""),
                                                          body.Integer<int>("mode").value_or(0));
}

// Loads the configured procedure of one step again and initialises it. The result is true only if
// the step is active, the camera is not grabbing and both calls succeed.
std::string PageSetupGeneral::ReloadProcedure(const std::string& content)
{
    const RequestBody body(content, "/ReloadProcedure");
    // Unlike the other routes, this one does not clamp. A missing or unreadable index becomes -1
    // and fails the range test, so a bad request reloads nothing instead of restarting step 0.
    const int64_t index = body.Has("index") ? body.Integer64("index").value_or(-1) : -1;
    bool result = false;
    if (index >= 0 && index < StepCount)
    {
        const int step = static_cast<int>(index);
        bool active = false;
        std::string name;
        {
            // Active flag and name are copied together to belong to the same state of the
            // settings. The lock ends with this block, before the procedure is loaded.
            Settings::HeldLock lock(*settings);
            active = settings->processing[step].active;
            name = settings->processing[step].procedureName.value;
        }
        Processing& processing = Processing::Instance();
        // The order matters: InitStep runs only after SetProcedure has accepted the name, and
        // neither is called while images are being grabbed.
        if (active && !Camera::Instance().IsGrabbing() && processing.SetProcedure(step, name, false))
            result = processing.InitStep(step);
    }
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}

// Follows the same pattern as ReloadProcedure for the single communication procedure, so the
// request body is not needed.
std::string PageSetupGeneral::ReloadCommunication(const std::string&)
{
    bool enabled = false;
    std::string name;
    {
        Settings::HeldLock lock(*settings);
        enabled = settings->io.enabled.value;
        name = settings->io.procedureName.value;
    }
    Communication& communication = Communication::Instance();
    bool result = false;
    if (enabled && !Camera::Instance().IsGrabbing() && communication.SetProcedure(name))
        result = communication.Init();
    JsonValue reply;
    reply["result"] = result;
    return reply.ToString();
}

// Returns the text of one procedure source. The type picks the base folder: 0 for a processing
// step, 1 for communication, anything else for directoryRtcc. The relative file name is built
// under the lock, while checking and reading happen after it is released.
std::string PageSetupGeneral::ReadSource(const std::string& content)
{
    const RequestBody body(content, "/ReadSource");
    const std::string name = body.Text("name").value_or("");
    const int type = body.Integer<int>("type").value_or(0);
    std::string folder;
    std::string file;
    {
        Settings::HeldLock lock(*settings);
        if (type == 0)
        {
            const int step = ClampStep(body.Integer64("index").value_or(0));
            folder = settings->processing[step].procedurePath.value;
            // Python names get ".py" appended, other modes use the name as sent, below halconPath
            // if one is set. With halconPath "lib", the name "a/b" becomes "lib/a/b", whereas in
            // Python mode it becomes "a/b.py".
            if (body.Integer<int>("mode").value_or(0) == PythonMode)
                file = name + ".py";
            else
            {
                const std::string& halcon = settings->halconPath.value;
                file = halcon.empty() ? name : halcon + "/" + name;
            }
        }
        else if (type == 1)
        {
            folder = settings->io.procedurePath.value;
            file = name + ".py";
        }
        else
        {
            folder = settings->directoryRtcc.value;
            file = name + ".py";
        }
    }
    JsonValue reply;
    std::string text;
    std::string path;
    // The name is tested separately because an empty one would still give a non-empty file such as
    // ".py". The checks cover the joined name, so the configured halconPath has to pass them too.
    if (!name.empty() && IsRelativeName(file) && DownloadPath::ResolveInside(folder, file, path))
        text = Helpers::ReadTextFile(path);
    reply["text"] = text;
    // An empty file, a refused name and a failed lookup all look alike to the page: empty text and
    // isValid false.
    reply["isValid"] = !text.empty();
    return reply.ToString();
}

// Rebuilds the lists of the steps in Halcon mode and creates the requested folder below the folder
// of step 0. The halconPath from the request is not stored in the settings here.
std::string PageSetupGeneral::UpdatePath(const std::string& content)
{
    const RequestBody body(content, "/UpdatePath");
    const std::string halconPath = body.Text("halconPath").value_or("");
    Processing& processing = Processing::Instance();
    const std::vector<std::string> names = processing.GetHalconProcedures();
    int modes[StepCount] = {0, 0, 0};
    {
        // The modes are copied first so that RebuildStepProcedures runs without this lock being
        // held.
        Settings::HeldLock lock(*settings);
        for (int n = 0; n < StepCount; ++n)
            modes[n] = static_cast<int>(settings->processing[n].mode.Value());
    }
    for (int n = 0; n < StepCount; ++n)
        if (modes[n] == HalconMode)
            RebuildStepProcedures(n, HalconMode);
    JsonValue reply;
    reply["procedures"] = ProcedureItems(names, "/image/procedures/", &Processing::HasWebIcon);
    const std::string folder = StepFolder(0);
    // Evaluation stops at the first failure, so nothing is created for a refused name or when the
    // folder of step 0 does not exist.
    reply["dirExists"] = IsRelativeName(halconPath) && Helpers::IsDirectory(folder) &&
                         Helpers::CreateDirectory(folder + "/" + halconPath);
    return reply.ToString();
}

// Removes one folder below the folder of step 0. The reply carries no success flag; the page sees
// the outcome from the fresh folder list, which is sent even when the request was refused.
std::string PageSetupGeneral::DeleteHalconFolder(const Http::Request& request)
{
    const RequestBody body(request.content, "/DeleteHalconFolder");
    const std::string halconPath = body.Text("halconPath").value_or("");
    const std::string folder = StepFolder(0);
    std::string path;
    // ResolveInside fills path, so it must come before the comparison and the directory test. A
    // path equal to the folder itself is refused, since removing it would take all procedures of
    // the step along.
    if (IsRelativeName(halconPath) && DownloadPath::ResolveInside(folder, halconPath, path) && path != folder &&
        Helpers::IsDirectory(path))
        Helpers::RemoveDirectory(path);
    JsonValue reply;
    reply["directories"] = ListProcedureFolders(folder);
    return reply.ToString();
}

// Creates an image folder directly below the configured one; a plain name is required, not a
// nested one. The current folder list is added to the reply only on failure.
std::string PageSetupGeneral::CreateSensorFolder(const std::string& content)
{
    const RequestBody body(content, "/CreateSensorFolder");
    const std::string name = body.Text("folder").value_or("");
    const std::string folder = ImageFolder();
    const bool allowed = SafeName::IsPlainName(name) && Helpers::IsDirectory(folder);
    const bool exists = allowed && Helpers::CreateDirectory(folder + "/" + name);
    JsonValue reply;
    reply["dirExists"] = exists;
    if (!exists)
        reply["items"] = ListImageFolders(folder);
    return reply.ToString();
}

// Works like DeleteHalconFolder, but on the image folder and with a plain name, so only its direct
// subfolders can be removed.
std::string PageSetupGeneral::DeleteSensorFolder(const Http::Request& request)
{
    const RequestBody body(request.content, "/DeleteSensorFolder");
    const std::string name = body.Text("folder").value_or("");
    const std::string folder = ImageFolder();
    std::string path;
    if (SafeName::IsPlainName(name) && DownloadPath::ResolveInside(folder, name, path) && path != folder &&
        Helpers::IsDirectory(path))
        Helpers::RemoveDirectory(path);
    JsonValue reply;
    reply["items"] = ListImageFolders(folder);
    return reply.ToString();
}

// Combines the virtual image folders with the cameras found by a discovery that runs anew on each
// call. Without folders "items" is null, whereas "devices" remains an array.
std::string PageSetupGeneral::GetSensorDirs(const std::string&)
{
    JsonValue reply;
    reply["items"] = ListImageFolders(ImageFolder());
    Json::Value devices(Json::arrayValue);
    for (const GigEDeviceInfo& device : GigEVisionServer::DiscoverDevices())
    {
        Json::Value item(Json::objectValue);
        item["id"] = static_cast<int>(devices.size());
        item["mac"] = device.mac;
        item["address"] = device.address;
        item["manufacturer"] = device.manufacturer;
        item["model"] = device.model;
        item["serialNumber"] = device.serialNumber;
        item["usable"] = device.usable;
        devices.append(item);
    }
    // No device answering is an empty list, as the dialog shows it, not a missing one.
    reply["devices"] = devices;
    return reply.ToString();
}
