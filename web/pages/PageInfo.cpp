/*
 * Gathers facts about the device, the program and its libraries into one JSON document and serves
 * the licence texts and the change log. The document is built anew for each request by one handler
 * behind two addresses, a POST for the dialog and a GET for machines. The licence replies rest on
 * two name lists, the packages named by the build and the files in the licence folder, and a
 * requested name is looked up in them before a file is opened. The one state kept here is the
 * licence folder override, which has its own mutex; settings are read under the settings mutex.
 */
#include "web/pages/PageInfo.h"

#include "acquisition/Camera.h"
#include "acquisition/Dashcam.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Mutex.h"
#include "core/SystemFacts.h"
#include "core/SystemRoot.h"
#include "industrial/scada/ScadaServer.h"
#include "platform/lentix/Lentix.h"
#include "plugins/Processing.h"
#include "settings/JsonValue.h"
#include "settings/Settings.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRight.h"
#include "web/server/JupyterLab.h"
#include "web/server/Resource.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#ifndef QUORIX_DEBIAN_PACKAGES
#error "The build names the Debian packages the program links (QUORIX_DEBIAN_PACKAGES)."
#endif

namespace
{
constexpr const char* DocFolder = "/usr/share/doc/";
constexpr const char* LicenseSuffix = ".txt";

// The licence files beside the program (the program works in its own folder), or where an
// installation into the usual folders put them.
constexpr const char* LicenseFolders[] = {"licenses", "../share/doc/quorix/licenses"};

// Guards the override below. An empty override means that none is set and the usual folders are
// searched.
Mutex licenseFolderLock;
std::string licenseFolder GUARDED_BY(licenseFolderLock);

// The override wins, then the first of the usual folders that exists. The search runs again on
// each call, and the result is a copy, so no caller holds a reference to the guarded string.
std::string LicenseFolder()
{
    {
        // The inner block ends the lock before the file system is asked.
        MutexLock lock(licenseFolderLock);
        if (!licenseFolder.empty())
            return licenseFolder;
    }
    for (const char* folder : LicenseFolders)
        if (Helpers::IsDirectory(folder))
            return folder;
    // With neither folder present the first name is returned all the same, so callers get a path
    // that is never empty.
    return LicenseFolders[0];
}

// The two sizes become text with a unit, meant for display; a reader that wants to calculate has
// only the percentage as a plain value.
Json::Value UsageJson(const SystemFacts::Usage& usage)
{
    Json::Value value;
    value["size"] = Helpers::FormatByteSize(usage.size, "B");
    value["used"] = Helpers::FormatByteSize(usage.used, "B");
    value["usedPercent"] = usage.usedPercent;
    return value;
}

// Makes a new object with just these two keys. Assigning it replaces whatever the target held, so
// extra keys such as "modules", "allowed" or "date" have to be added afterwards.
Json::Value Feature(bool enabled, const std::string& version)
{
    Json::Value value;
    value["enabled"] = enabled;
    value["version"] = version;
    return value;
}

std::string CameraLibraryVersion()
{
    uint8_t version[4] = {0, 0, 0, 0};
    LX_get_version(version);
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

std::string TemperatureText()
{
    // A failed reading is reported as "-1.00", so the field is filled in either case. A reading of
    // 47.456 gives "47.46".
    float temperature = 0.0f;
    const double value = Pelikor::Instance().GetSystemTemperature(temperature) ? temperature : -1.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string ContentReply(const std::string& text)
{
    JsonValue reply;
    reply["content"] = text;
    return reply.ToString();
}
} // namespace

PageInfo::PageInfo()
{
    // This handler needs the whole request, not just its body: GetInfo looks at the client's
    // administrator right and at whether the connection is HTTPS.
    const auto info = [this](const ResponsePtr& response, const RequestPtr& request)
    { response->Write(200, GetInfo(*request).ToString(), HeaderJson); };
    AddResourcePair("^/GetInfo$", "POST", info);
    AddResourcePair("^/info/quorix-info.json$", "GET", info);
    // The other routes need only the body. The lambda keeps the page's address and the member
    // pointer, so the page has to live as long as its routes can be called.
    const auto route = [this](const char* expression, std::string (PageInfo::*handler)(const std::string&))
    {
        AddResource(
            expression, "POST", [this, handler](const std::string& content) { return (this->*handler)(content); },
            WebHeaderJson);
    };
    route("^/GetLicenseList$", &PageInfo::GetLicenseList);
    route("^/GetLicense$", &PageInfo::GetLicense);
    route("^/GetChangelog$", &PageInfo::GetChangelog);
}

// Splits the build's comma-separated list and drops empty parts, so "b,,a," gives "a" and "b".
// GetLicense relies on no empty name being in the list.
std::vector<std::string> PageInfo::GetLinkedPackages()
{
    std::vector<std::string> packages;
    std::istringstream list(QUORIX_DEBIAN_PACKAGES);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty())
            packages.push_back(name);
    std::sort(packages.begin(), packages.end());
    return packages;
}

std::vector<std::string> PageInfo::GetEmbeddedLibraries()
{
    std::vector<std::string> files;
    Helpers::ListFiles(LicenseFolder(), files);
    std::vector<std::string> names;
    // A file must be longer than the suffix: "abc.txt" gives "abc", while a file called just
    // ".txt" is passed over and cannot add an empty name.
    const std::string suffix = LicenseSuffix;
    for (const std::string& file : files)
        if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(file.substr(0, file.size() - suffix.size()));
    return names;
}

void PageInfo::SetLicenseFolder(const std::string& folder)
{
    // An empty folder removes the override and brings the search of the usual folders back.
    MutexLock lock(licenseFolderLock);
    licenseFolder = folder;
}

JsonValue PageInfo::GetInfo(const Http::Request& request)
{
    Processing& processing = Processing::Instance();
    Camera& camera = Camera::Instance();
    Pelikor& pelikor = Pelikor::Instance();
    ScadaServer& scada = ScadaServer::Instance();
    Dashcam& dashcam = Dashcam::Instance();
    const JsonValue jupyter = JupyterLab::Instance().GetStatusJson(false, request.IsHttps());
    const bool kvr = dashcam.IsLibraryLoaded();
    // Copied under a short lock of its own, so that the system queries that follow run without
    // holding the settings mutex.
    bool allowJupyter = false;
    {
        RecursiveMutexLock lock(settings->Mutex());
        allowJupyter = settings->allowStartOfJupyterLab.value;
    }

    JsonValue document;
    {
        // UsageJson replaces the whole value, so vendor and model must be added after it.
        Json::Value& fs = document["fs"];
        fs = UsageJson(SystemFacts::DiskUsage("."));
        std::string maker;
        std::string model;
        SystemFacts::StorageInfo(pelikor.GetHardwareKind(), maker, model);
        fs["vendor"] = maker;
        fs["model"] = model;
    }
    document["mem"] = UsageJson(SystemFacts::MemoryUsage());

    // Declared outside the block because the recorder's stream address further down is built from
    // it.
    std::string ipAddress;
    {
        std::string netmask;
        std::string gateway;
        std::string dns0;
        std::string dns1;
        std::string mac;
        const IpMode mode = Helpers::ReadNetworkSettings(ipAddress, netmask, gateway, dns0, dns1, mac);
        Json::Value& network = document["network"];
        network["mode"] = static_cast<int>(mode);
        network["ipAddress"] = ipAddress;
        network["netmask"] = netmask;
        network["gateway"] = gateway;
        network["macAddress"] = mac;
        network["dns0"] = dns0;
        network["dns1"] = dns1;
        network["speed"] = static_cast<Json::Int64>(SystemFacts::NetworkSpeed(Helpers::GetInterfaceName()));
    }

    {
        std::string serial;
        const bool valid = pelikor.GetSerialNumber(serial);
        // When the number is reported as not valid, the text is wrapped in red markup. Readers of
        // the document must therefore expect HTML in this field.
        document["serial"] = valid ? serial : "<div style=\"color:red\">" + serial + "</div>";
    }
    document["cid"] = Helpers::GetCardId();
    document["sensor"] = camera.GetSensorName();
    document["temperature"] = TemperatureText();

    {
        Json::Value& system = document["system"];
        utsname kernel{};
        // If uname fails, architecture and kernel are empty texts and the keys still exist.
        const bool named = uname(&kernel) == 0;
        system["architecture"] = named ? kernel.machine : "";
        system["kernel"] = named ? kernel.release : "";
        system["compiler"] = SystemFacts::CompilerName();
        system["distribution"] = SystemFacts::Distribution();
        system["bits"] = 64;
        system["cpuCount"] = get_nprocs();
        system["cpuType"] = SystemFacts::CpuType();
        system["cpuFrequency"] = static_cast<Json::Int64>(SystemFacts::CpuFrequency());
        system["model"] = SystemFacts::BoardName(pelikor.GetHardwareKind());
    }

    {
        std::string versionText;
        pelikor.GetVersionText(versionText);
        Json::Value& version = document["version"];
        version["full"] = versionText;
        version["lxApi"] = CameraLibraryVersion();
        version["pkrApi"] = pelikor.GetLibraryVersion();
        // The key is present with the value null, so a reader finds the field but no version in
        // it.
        version["neuvocam"] = Json::Value();
    }

    // Without the recorder's library the "kvr" object is absent, not empty; "feature" tells the
    // same as a boolean.
    if (kvr)
    {
        Json::Value& recorder = document["kvr"];
        recorder["version"] = dashcam.GetEncoderVersion();
        recorder["info"] = dashcam.GetEncoderInfo();
        recorder["date"] = dashcam.GetEncoderDate();
        recorder["rtspUrl"] = "rtsp://" + ipAddress + "/live";
        recorder["maxWidth"] = dashcam.GetMaximumWidth();
        recorder["maxHeight"] = dashcam.GetMaximumHeight();
        // The recorder is asked before the lock is taken. Streaming counts as available only if
        // the recorder offers it and the setting is on.
        const bool rtsp = dashcam.IsRtspAvailable();
        RecursiveMutexLock lock(settings->Mutex());
        recorder["rtspAvailable"] = rtsp && settings->kvr.enabled.value;
        recorder["maxFramerate"] = settings->kvr.fps.Max();
    }

    {
        Json::Value& halcon = document["halcon"];
        halcon = Feature(processing.IsHalconAvailable(), processing.GetHalconVersion());
        const std::vector<std::string> modules = processing.GetHalconModules();
        // The first append creates the array, so with no modules the key "modules" is missing.
        for (const std::string& module : modules)
            halcon["modules"].append(module);
    }
    document["python"] = Feature(processing.IsPythonAvailable(), processing.GetPythonVersion());
    // These three entries are constants and not asked of the libraries, so a change of library in
    // the build needs a change here too.
    document["openCV"] = Feature(true, "4.5.4");
    document["opcua"] = Feature(false, "0.0");
    document["jsonCpp"] = Feature(true, "1.9.7");
    {
        Json::Value& lab = document["jupyter"];
        lab = Feature(jupyter["available"].asBool(), jupyter["version"].asString());
        // Either the client's right or the setting is enough. The flag is independent of
        // "enabled", so it can be true where JupyterLab is not available.
        lab["allowed"] = HasAdministratorRight(request) || allowJupyter;
    }
    document["scada"] = Feature(scada.IsActive(), ScadaServer::GetVersion());
    document["scada"]["date"] = scada.GetDateText();

    // Held until the return, so the settings below come from one consistent state. The mutex is
    // recursive: a call below that takes it again on this thread does not block.
    RecursiveMutexLock lock(settings->Mutex());
    {
        Json::Value& feature = document["feature"];
        feature["camera"] = camera.IsInstalled();
        feature["cpp"] = processing.IsCppAvailable();
        feature["halcon"] = processing.IsHalconAvailable();
        feature["python"] = processing.IsPythonAvailable();
        feature["kvr"] = kvr;
        feature["opcua"] = false;
        feature["video"] = false;
        feature["package"] = settings->appPackage.value;
        feature["release"] = true;
    }
    {
        Json::Value& buffers = document["buffers"];
        buffers["good"] = settings->goodBufferCount.Value();
        buffers["bad"] = settings->badBufferCount.Value();
        buffers["queue"] = settings->queueLength.Value();
    }
    // "network" and "version" exist already; these lines add a key to each and leave the other
    // keys as they are.
    document["network"]["authentication"] = settings->authentication.value;
    document["version"]["app"] = settings->appVersion.value;
    document["webPage"] = settings->customize.companyWebPage.value;
    document["documentation"] = settings->customize.showDocumentation.value;
    return document;
}

std::string PageInfo::GetLicenseList(const std::string&)
{
    JsonValue components;
    // Sorted packages come first, then the libraries in the order of the folder listing. A name
    // found in both lists appears twice.
    for (const std::vector<std::string>& names : {GetLinkedPackages(), GetEmbeddedLibraries()})
        for (const std::string& name : names)
            components.append(name);
    JsonValue reply;
    reply["components"] = components;
    return reply.ToString();
}

std::string PageInfo::GetLicense(const std::string& content)
{
    const RequestBody body(content, "/GetLicense");
    const std::string component = body.Text("component").value_or(std::string());
    // Only a component of the list: a name from the request never becomes a path of its own.
    std::string text;
    const std::vector<std::string> packages = GetLinkedPackages();
    const std::vector<std::string> libraries = GetEmbeddedLibraries();
    if (std::find(packages.begin(), packages.end(), component) != packages.end())
        text = Helpers::ReadTextFile(SystemRoot::Resolve(DocFolder + component + "/copyright"));
    else if (std::find(libraries.begin(), libraries.end(), component) != libraries.end())
        text = Helpers::ReadTextFile(LicenseFolder() + "/" + component + LicenseSuffix);
    // An unknown component and a file that yields no text get the same answer, so the client
    // cannot tell them apart.
    return ContentReply(text.empty() ? NoCopyright : text);
}

std::string PageInfo::GetChangelog(const std::string&)
{
    const EmbeddedResource resource = GetResource("changelog.html");
    JsonValue reply;
    // The reply needs plain text, so a compressed or empty resource gives an empty text. The
    // length is passed along, so the data needs no terminating zero.
    reply["text"] = resource.size && !resource.gzip
                        ? std::string(reinterpret_cast<const char*>(resource.data), resource.size)
                        : std::string();
    return reply.ToString();
}
