/*
 * Serves the web routes that list, load, apply, save, delete and back up the settings files of the
 * modules. The constructor ties each route to a handler that takes the request body and returns
 * the reply text. A file name from a request has to pass IsAcceptedName before it is used to form
 * a path. The handlers share the settings object and read or change it under its mutex; folder
 * listings, deletions, backup copies and calls into the plug-in hosts run after values were copied
 * out and the lock released. A dialog typically runs GetSettings, edits the data and sends it back
 * to SetSettings.
 */
#include "web/pages/PageSetupFiles.h"

#include "acquisition/Dashcam.h"
#include "core/AtomicFile.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/SafeName.h"
#include "settings/Settings.h"
#include "settings/SettingsPeers.h"
#include "web/api/RequestBody.h"
#include "web/server/AdminRoute.h"
#include "web/server/http/Request.h"
#include "web/server/http/Response.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace
{
// Group keys of the lists, in reply order, with the module whose extension they list.
struct Group
{
    const char* key;
    ModuleIndex index;
};
// GetSettings, SetSettings and UpdateSettings use the same keys, so a key changed here has to
// change there too. The three processing steps share one file list, taken from the extension of
// step 0.
constexpr Group Groups[] = {{"camera", SettingsBase::ModuleCamera},
                            {"kvr", SettingsBase::ModuleKvr},
                            {"io", SettingsBase::ModuleIo},
                            {"opcUa", SettingsBase::ModuleOpcUa},
                            {"processing", SettingsBase::ModuleProcessing0},
                            {"recipe", SettingsBase::ModuleRecipe}};

constexpr const char* InvalidNameText = "Invalid file name";

// A name the routes may join to the settings folder: a plain name, or empty where the Part
// lets an empty name stand for the file named by the extension alone.
bool IsAcceptedName(const std::string& name, bool emptyAllowed)
{
    // Callers that need a real file pass false here, which also makes a missing or non-text member
    // count as refused. The extra search for ".." turns down names such as "a..b" wherever the
    // dots stand.
    if (name.empty())
        return emptyAllowed;
    return SafeName::IsPlainName(name) && name.find("..") == std::string::npos;
}

// Takes the reply by value, so members a handler has already set, such as "fileExists" or "valid",
// stay in the refusal and the page still finds the fields it reads.
std::string Refused(JsonValue reply)
{
    reply["result"] = false;
    reply["message"] = InvalidNameText;
    return reply.ToString();
}

// A regular file (not a link) read whole; false when it is none or cannot be read.
bool ReadRegularFile(const std::string& path, std::string& text, mode_t& mode)
{
    struct stat info
    {
    };
    // lstat looks at the entry itself, so a link is refused here even when it points to a regular
    // file. The text and mode of the caller stay untouched on this path.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), {});
    // Keeps just the permission bits and drops the file type, so the value can be handed to
    // AtomicFile::Write for the copy.
    mode = info.st_mode & 0777;
    return !in.bad();
}

// Compares from the last dot on, case-sensitively: "a.b.camset" gives ".camset" and matches,
// "a.camset.bak" gives ".bak" and does not. A name whose only dot is the first character has no
// stem and is refused.
bool HasModuleExtension(const std::string& name)
{
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string extension = name.substr(dot);
    for (const std::string& known : PageSetupFiles::ModuleExtensions())
        if (extension == known)
            return true;
    return false;
}

// A link to a folder does not count. CopyToBackup relies on this, as it empties the folder it
// finds and must not do so at the far end of a link.
bool IsRealFolder(const std::string& path)
{
    struct stat info
    {
    };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
} // namespace

// The list is built at the first call and lives until the program ends, so the returned reference
// stays valid. It decides which files backup and restore copy; a new module type needs its
// extension added here.
const std::vector<std::string>& PageSetupFiles::ModuleExtensions()
{
    static const std::vector<std::string> extensions = {".camset", ".kvrset",  ".ioset",
                                                        ".opcset", ".procset", ".recipe"};
    return extensions;
}

void PageSetupFiles::Route(const std::string& route, std::function<std::string(const std::string&)> handler,
                           bool administrator, const char* method, int webHeader)
{
    // The handler keeps a reference to this header set, not a copy, so the set has to outlive the
    // route.
    const Http::CaseInsensitiveMultimap& header = HeaderSet(webHeader);
    // Each reply goes out with status 200; a refused or failed request shows only in the JSON
    // members of the reply, such as "result".
    Http::Handler raw = [handler = std::move(handler), &header](const ResponsePtr& response, const RequestPtr& request)
    { response->Write(200, handler(request->content), header); };
    AddResourcePair(route, method, administrator ? AdminRoute::Guard(std::move(raw)) : raw);
}

PageSetupFiles::PageSetupFiles()
{
    // Turns a member function into a callable for Route. The lambdas capture this, so the page
    // object has to live as long as its routes can be called.
    const auto bind = [this](std::string (PageSetupFiles::*handler)(const std::string&))
    { return [this, handler](const std::string& body) { return (this->*handler)(body); }; };
    // These two add a fixed module index to the body, which lets one method serve the routes of
    // several modules.
    const auto module = [this](ModuleIndex index)
    { return [this, index](const std::string& body) { return SetModule(body, index); }; };
    const auto info = [this](ModuleIndex index)
    { return [this, index](const std::string& body) { return GetInfoModule(body, index); }; };

    Route("^/GetSettings$", bind(&PageSetupFiles::GetSettings));
    Route("^/SetSettings$", bind(&PageSetupFiles::SetSettings));
    Route("^/NewSetting$", bind(&PageSetupFiles::NewSetting));
    Route("^/OverwriteSetting$", bind(&PageSetupFiles::OverwriteSetting));
    Route("^/UpdateSettings$", bind(&PageSetupFiles::UpdateSettings));
    // Deleting here and restoring below pass true for administrator, so Route wraps their handlers
    // in AdminRoute::Guard.
    Route("^/DeleteSettingFile$", bind(&PageSetupFiles::DeleteSettingFile), true);
    Route("^/(Json|json|JSON)/modules|(/modules.json)$", bind(&PageSetupFiles::GetModules), false, "GET");
    // Starts from the reply text of GetModules, so the XML and JSON variants carry the same lists.
    Route(
        "^/(Xml|xml|XML)/modules|(/modules.xml)$",
        [this](const std::string& body) { return JsonValue(GetModules(body)).ToXml(); }, false, "GET", WebHeaderXml);
    Route("^/GetModules$", bind(&PageSetupFiles::GetModules));
    Route("^/BackupSettings$", bind(&PageSetupFiles::BackupSettings));
    Route("^/RestoreSettings$", bind(&PageSetupFiles::RestoreSettings), true);
    Route("^/SetRecipe$", bind(&PageSetupFiles::SetRecipe));
    Route("^/SetRtcc$", bind(&PageSetupFiles::SetRtcc));
    Route("^/SetModuleRecipe$", module(SettingsBase::ModuleRecipe));
    // Bound to step 0; SetModule adds the "index" member of the body to reach the other two steps.
    Route("^/SetModuleProcessing$", module(SettingsBase::ModuleProcessing0));
    Route("^/SetModuleCamera$", module(SettingsBase::ModuleCamera));
    Route("^/SetModuleKvr$", module(SettingsBase::ModuleKvr));
    Route("^/SetModuleIo$", module(SettingsBase::ModuleIo));
    Route("^/SetModuleOpcUa$", module(SettingsBase::ModuleOpcUa));
    Route("^/GetInfoModuleCamera$", info(SettingsBase::ModuleCamera));
    Route("^/GetInfoModuleKvr$", info(SettingsBase::ModuleKvr));
    Route("^/GetInfoModuleIo$", info(SettingsBase::ModuleIo));
    Route("^/GetInfoModuleOpcUa$", info(SettingsBase::ModuleOpcUa));
    Route("^/GetInfoModuleProcessing$", info(SettingsBase::ModuleProcessing0));
    Route("^/GetInfoModuleProcessing0$", info(SettingsBase::ModuleProcessing0));
    Route("^/GetInfoModuleProcessing1$", info(SettingsBase::ModuleProcessing1));
    Route("^/GetInfoModuleProcessing2$", info(SettingsBase::ModuleProcessing2));
    Route("^/GetInfoModuleRecipe$", info(SettingsBase::ModuleRecipe));
    Route("^/OverwriteSettingsBackup$", bind(&PageSetupFiles::OverwriteSettingsBackup));
}

// Copies the folder and extensions under the lock and lists the folder without it, so slow disk
// access does not hold up other users of the settings. The result maps each group key to an array
// of names with the extension cut off.
JsonValue PageSetupFiles::ListModuleFiles()
{
    std::string folder;
    std::vector<std::pair<std::string, std::string>> extensions;
    {
        RecursiveMutexLock lock(settings->Mutex());
        folder = settings->settingsFolder;
        for (const Group& group : Groups)
            extensions.emplace_back(group.key, settings->GetModule(group.index).GetExtension());
    }
    std::vector<std::string> names;
    Helpers::ListFiles(folder, names);
    JsonValue lists;
    for (const auto& [key, extension] : extensions)
    {
        Json::Value& list = lists[key];
        // Set before the loop so that a module without files is reported as an empty array rather
        // than null.
        list = Json::arrayValue;
        for (const std::string& name : names)
        {
            const size_t at = name.rfind(extension);
            if (at != std::string::npos)
                list.append(name.substr(0, at));
        }
    }
    return lists;
}

// Builds the whole dialog state. With "load" true the files are read again first; otherwise the
// values in memory are reported. The lock is held from the loading to the end, so the reply
// describes one consistent state.
std::string PageSetupFiles::GetSettings(const std::string& body)
{
    const RequestBody request(body, "/GetSettings");
    const bool load = request.Bool("load").value_or(false);
    const JsonValue lists = ListModuleFiles();
    JsonValue reply;
    // Stays true for a step that was not loaded in this call; only a failed Load of that step
    // turns it false.
    bool good[3] = {true, true, true};
    RecursiveMutexLock lock(settings->Mutex());
    // SetSettings applies stepEnabled and webInterface of the recipe only while these flags are
    // set. Clearing them when the dialog opens drops values still waiting from an earlier recipe
    // choice.
    settings->recipe.hasStepEnabled = false;
    settings->recipe.hasWebInterface = false;
    if (load)
    {
        settings->LoadMain();
        settings->camera.Load();
        settings->kvr.Load();
        settings->io.Load();
        settings->opcUa.Load();
        for (int step = 0; step < 3; ++step)
            good[step] = settings->processing[step].Load();
        reply["filename"] = settings->GetMainFilePath();
    }
    Json::Value& data = reply["data"];
    data["language"] = settings->GetLanguageCode();
    data["languageId"] = static_cast<int>(settings->language.Value());
    const std::pair<const char*, SettingsBase*> modules[] = {
        {"camera", &settings->camera}, {"kvr", &settings->kvr}, {"io", &settings->io}, {"opcUa", &settings->opcUa}};
    for (const auto& [key, section] : modules)
    {
        Json::Value& group = data[key];
        group["current"] = section->settingsFile.value;
        // "current" names the file in use, while "file" is the choice to be made. It starts empty
        // because SetSettings skips an empty "file", so data sent back unedited does not reload a
        // module.
        group["file"] = "";
        group["files"] = lists[key];
        group["parameter"] = section->GetInfo("");
    }
    Json::Value& steps = data["processing"];
    steps = Json::arrayValue;
    for (int step = 0; step < 3; ++step)
    {
        SettingsProcessing& section = settings->processing[step];
        Json::Value entry;
        entry["current"] = section.settingsFile.value;
        entry["file"] = "";
        entry["files"] = lists["processing"];
        entry["good"] = good[step];
        entry["parameter"] = section.GetInfo("");
        entry["enabled"] = section.active;
        steps.append(entry);
    }
    Json::Value& recipe = data["recipe"];
    recipe["file"] = "";
    recipe["files"] = lists["recipe"];
    recipe["parameter"] = settings->recipe.GetInfo("");
    data["newFile"] = "";
    return reply.ToString();
}

// Works in three stages: under the lock it applies language and module files and copies the wanted
// step changes; without the lock it cleans up and sets up the steps one by one; under the lock
// again it builds the reply and saves if asked. A missing or wrongly typed member leaves its
// setting alone, apart from "enabled" of a step.
std::string PageSetupFiles::SetSettings(const std::string& body)
{
    const RequestBody request(body, "/SetSettings");
    const Json::Value& data = request.Value("data");
    // Gives an empty string for a missing member, a member that is not text or a parent that is
    // not an object. Empty means "no change" to the code below.
    const auto text = [](const Json::Value& object, const char* key)
    {
        const Json::Value* member = object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
        return member && member->isString() ? member->asString() : std::string();
    };
    struct StepChange
    {
        bool present = false;
        std::string file;
        bool enabled = false;
    } stepChanges[3];
    {
        RecursiveMutexLock lock(settings->Mutex());
        const Json::Value& languageId = data.isObject() ? data["languageId"] : Json::Value::nullSingleton();
        if (languageId.isIntegral() && languageId.asInt64() >= settings->language.Min() &&
            languageId.asInt64() <= settings->language.Max())
            settings->language.SetUnchecked(static_cast<Settings::Language>(languageId.asInt()));
        const std::pair<const char*, SettingsBase*> modules[] = {
            {"camera", &settings->camera}, {"kvr", &settings->kvr}, {"io", &settings->io}, {"opcUa", &settings->opcUa}};
        for (const auto& [key, section] : modules)
        {
            const std::string file = data.isObject() ? text(data[key], "file") : std::string();
            // The order matters: the name is checked before SetFileName sees it, and the section
            // loads only if SetFileName returned true.
            if (!file.empty() && IsAcceptedName(file, false) && section->SetFileName(file, "/SetSettings", key))
                section->Load();
        }
        SettingsRecipe& recipe = settings->recipe;
        // Runs before the step entries are applied, so the request has the last word. With
        // stepEnabled {true, false, true} and an entry for step 1 that says enabled, step 1 ends
        // up active.
        if (recipe.hasStepEnabled)
            for (int step = 0; step < 3; ++step)
                settings->processing[step].active = recipe.stepEnabled[step];
        if (recipe.hasWebInterface && recipe.webInterface >= settings->activeWebInterface.Min() &&
            recipe.webInterface <= settings->activeWebInterface.Max())
            settings->activeWebInterface.SetUnchecked(recipe.webInterface);
        // Both values are used once; a later SetSettings without a new recipe choice must not
        // apply them again.
        recipe.hasStepEnabled = false;
        recipe.hasWebInterface = false;
        const Json::Value& steps = data.isObject() ? data["processing"] : Json::Value::nullSingleton();
        for (int step = 0; step < 3; ++step)
        {
            // A short array leaves the remaining steps as they are: with two entries, step 2 is
            // neither cleaned up nor changed.
            if (!steps.isArray() || static_cast<int>(steps.size()) <= step || !steps[step].isObject())
                continue;
            stepChanges[step].present = true;
            stepChanges[step].file = text(steps[step], "file");
            // An entry without a boolean "enabled" switches its step off, as the flag is written
            // to the section for each entry that is present.
            stepChanges[step].enabled = steps[step]["enabled"].isBool() && steps[step]["enabled"].asBool();
        }
    }
    // The plug-in host takes its own locks; the settings mutex is not held around it.
    Processing& processing = Processing::Instance();
    for (int step = 0; step < 3; ++step)
    {
        const StepChange& change = stepChanges[step];
        if (!change.present)
            continue;
        // Comes before the new file name and active flag are set, so the step is torn down while
        // the settings still describe its old state.
        processing.CleanUpStep(step);
        bool loadFile = false;
        std::string procedure;
        {
            RecursiveMutexLock lock(settings->Mutex());
            SettingsProcessing& section = settings->processing[step];
            if (!change.file.empty() && IsAcceptedName(change.file, false))
                section.SetFileName(change.file, "/SetSettings", "processing");
            section.active = change.enabled;
            // An enabled step with a settings file is set up through Load. One without a file is
            // handed to the plug-in host below by its procedure name, and a disabled one stays
            // cleaned up.
            loadFile = change.enabled && !section.settingsFile.value.empty();
            // Copied while locked because SetProcedure uses it after the lock is released.
            procedure = section.procedureName.value;
            if (loadFile)
                section.Load();
        }
        if (change.enabled && !loadFile)
        {
            processing.SetProcedure(step, procedure, true);
            processing.InitStep(step);
        }
    }

    // The reply is read from the settings after all changes, so it shows what is in force, not
    // what was requested.
    JsonValue reply;
    RecursiveMutexLock lock(settings->Mutex());
    Json::Value& names = reply["procedureName"];
    names = Json::arrayValue;
    for (const SettingsProcessing& step : settings->processing)
    {
        Json::Value entry;
        entry["name"] = step.procedureName.value;
        entry["enabled"] = step.active;
        names.append(entry);
    }
    reply["ioProcedureName"] = settings->io.procedureName.value;
    reply["useCommunication"] = settings->io.useCommunication.value;
    reply["kvrEnabled"] = Dashcam::Instance().IsLibraryLoaded() && settings->kvr.enabled.value;
    if (request.Bool("save").value_or(false))
    {
        // Saving writes the main file in any case; a recipe file is written in addition only when
        // the request names one.
        const std::string recipeName = data.isObject() ? text(data["recipe"], "file") : std::string();
        if (!recipeName.empty() && IsAcceptedName(recipeName, false))
        {
            SettingsRecipe& recipe = settings->recipe;
            // The recipe records the files in use after the changes above, so loading it later
            // leads back to this combination.
            recipe.cameraFile.value = settings->camera.settingsFile.value;
            recipe.kvrFile.value = settings->kvr.settingsFile.value;
            recipe.ioFile.value = settings->io.settingsFile.value;
            recipe.opcUaFile.value = settings->opcUa.settingsFile.value;
            for (int step = 0; step < 3; ++step)
                recipe.processingFile[step].value = settings->processing[step].settingsFile.value;
            recipe.Save(recipe.GetFilePathFor(recipeName));
        }
        settings->SaveMain();
        reply["filename"] = settings->GetMainFilePath();
    }
    return reply.ToString();
}

// Fills the recipe's file names before it is saved; the caller holds the settings lock. A missing,
// empty or refused name falls back to the file in use: with files {"camera": "line2"} the recipe
// gets "line2" for the camera and the current files for the other six.
void PageSetupFiles::SetRecipeFileNames(const JsonValue& files)
{
    SettingsRecipe& recipe = settings->recipe;
    const std::pair<const char*, std::pair<StringSetting*, SettingsBase*>> members[] = {
        {"camera", {&recipe.cameraFile, &settings->camera}},
        {"kvr", {&recipe.kvrFile, &settings->kvr}},
        {"io", {&recipe.ioFile, &settings->io}},
        {"opcUa", {&recipe.opcUaFile, &settings->opcUa}},
        {"processing0", {&recipe.processingFile[0], &settings->processing[0]}},
        {"processing1", {&recipe.processingFile[1], &settings->processing[1]}},
        {"processing2", {&recipe.processingFile[2], &settings->processing[2]}}};
    for (const auto& [key, target] : members)
    {
        const Json::Value& given = files.isObject() ? files[key] : Json::Value::nullSingleton();
        const std::string name = given.isString() ? given.asString() : std::string();
        target.first->value = IsAcceptedName(name, false) ? name : target.second->settingsFile.value;
    }
}

// Saves the current values of a module under a new name, but leaves an existing file alone and
// reports "fileExists" true. The page can then ask and call OverwriteSetting.
std::string PageSetupFiles::NewSetting(const std::string& body)
{
    const RequestBody request(body, "/NewSetting");
    const ModuleIndex mode = request.Integer<int>("mode").value_or(0);
    const std::string name = request.Text("newFile").value_or("");
    JsonValue reply;
    reply["fileExists"] = false;
    if (!IsAcceptedName(name, true))
        return Refused(reply);
    RecursiveMutexLock lock(settings->Mutex());
    SettingsBase& module = settings->GetModule(mode);
    const std::string path = module.GetFilePathFor(name);
    // The link test makes a link count as existing even when its target is gone, so Save does not
    // run on it.
    const bool exists = Helpers::FileExists(path) || fs::is_symlink(path);
    reply["fileExists"] = exists;
    if (!exists)
    {
        // Compares the object rather than the mode number, so the names are filled in whenever
        // GetModule hands out the recipe.
        if (&module == &settings->recipe)
            SetRecipeFileNames(JsonValue(request.Value("files")));
        module.Save(path);
    }
    return reply.ToString();
}

// Counterpart of NewSetting without the test for an existing file: it writes in either case and
// returns the path written.
std::string PageSetupFiles::OverwriteSetting(const std::string& body)
{
    const RequestBody request(body, "/OverwriteSetting");
    const ModuleIndex mode = request.Integer<int>("mode").value_or(0);
    const std::string name = request.Text("filename").value_or("");
    if (!IsAcceptedName(name, true))
        return Refused(JsonValue());
    RecursiveMutexLock lock(settings->Mutex());
    SettingsBase& module = settings->GetModule(mode);
    const std::string path = module.GetFilePathFor(name);
    if (&module == &settings->recipe)
        SetRecipeFileNames(JsonValue(request.Value("files")));
    module.Save(path);
    JsonValue reply;
    reply["path"] = path;
    return reply.ToString();
}

// Returns fresh file lists only, nested under "files" as in GetSettings, so the dialog can refresh
// its choices without touching loaded values. GetModules gives the same lists without that
// nesting.
std::string PageSetupFiles::UpdateSettings(const std::string&)
{
    const JsonValue lists = ListModuleFiles();
    JsonValue reply;
    for (const Group& group : Groups)
        reply[group.key]["files"] = lists[group.key];
    return reply.ToString();
}

std::string PageSetupFiles::GetModules(const std::string&)
{
    return ListModuleFiles().ToString();
}

// Only the path is worked out under the lock. The error code is ignored, so a file that does not
// exist gives the same empty reply as one that was removed. For a link, the link goes and its
// target stays.
std::string PageSetupFiles::DeleteSettingFile(const std::string& body)
{
    const RequestBody request(body, "/DeleteSettingFile");
    const ModuleIndex mode = request.Integer<int>("mode").value_or(0);
    const std::string name = request.Text("filename").value_or("");
    if (!IsAcceptedName(name, true))
        return Refused(JsonValue());
    std::string path;
    {
        RecursiveMutexLock lock(settings->Mutex());
        path = settings->GetModule(mode).GetFilePathFor(name);
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return EmptyJsonObject;
}

std::string PageSetupFiles::SetRecipe(const std::string& body)
{
    const RequestBody request(body, "/SetRecipe");
    const std::string name = request.Text("file").value_or("");
    JsonValue reply;
    if (!IsAcceptedName(name, false))
    {
        reply["valid"] = false;
        return Refused(reply);
    }
    RecursiveMutexLock lock(settings->Mutex());
    return settings->recipe.GetStatus(name).ToString();
}

// Decides under the lock what has to happen and records it in two flags, then calls Communication
// after the lock is released. At most one of the flags is set, and neither when the request was
// turned down.
std::string PageSetupFiles::SetRtcc(const std::string& body)
{
    const RequestBody request(body, "/SetRtcc");
    const std::string name = request.Text("file").value_or("");
    const bool use = request.Bool("use").value_or(false);
    JsonValue reply;
    reply["result"] = false;
    std::string message;
    bool reinit = false;
    bool initPending = false;
    std::string previousName;
    {
        RecursiveMutexLock lock(settings->Mutex());
        SettingsIo& io = settings->io;
        if (settings->webInterfaceOpen.value)
            message = "Web interface open";
        else if (SettingsPeers::Get().IsCameraGrabbing())
            message = "Grabber active";
        else if (name.empty())
        {
            // An empty name switches the use off and keeps rtccFile, so the file name is still
            // there later. Neither flag is set, so no initialisation follows.
            settings->changeHistory.SetBool(io.rtccUse, false);
            reply["result"] = true;
        }
        else if (IsAcceptedName(name, false) && Helpers::FileExists(settings->directoryRtcc.value + "/" + name + ".py"))
        {
            previousName = io.rtccFile.value;
            const bool previousUse = io.rtccUse.value;
            settings->changeHistory.SetString(io.rtccFile, name);
            settings->changeHistory.SetBool(io.rtccUse, use);
            // A forced initialisation is needed for another file, even with use false, or when the
            // use goes from off to on. The same file with the use already on, or being switched
            // off, takes the InitRtcc(false) path.
            reinit = previousName != name || (use && !previousUse);
            initPending = !reinit;
            reply["result"] = true;
        }
        // Read back after the branches, so a refused request reports the value still in force.
        reply["use"] = io.rtccUse.value;
    }
    if (reinit)
    {
        // Is given the previous name, which the settings no longer hold, and has to run before the
        // forced initialisation.
        Communication::Instance().CheckRtccFileChanged(previousName);
        Communication::Instance().InitRtcc(true);
    }
    else if (initPending)
        Communication::Instance().InitRtcc(false);
    if (!message.empty())
        reply["message"] = message;
    return reply.ToString();
}

std::string PageSetupFiles::SetModule(const std::string& body, ModuleIndex index)
{
    const RequestBody request(body, "/SetModule");
    std::string name = request.Text("module").value_or("");
    // The recipe route also takes the name from "recipe"; "module" wins when both are filled.
    if (index == SettingsBase::ModuleRecipe && name.empty())
        name = request.Text("recipe").value_or("");
    if (index == SettingsBase::ModuleProcessing0)
    {
        const int step = request.Integer<int>("index").value_or(0);
        // Relies on the three processing indices following each other: index 2 gives
        // ModuleProcessing0 + 2, while -1 or 5 falls back to step 0.
        index += step >= 0 && step <= 2 ? step : 0;
    }
    JsonValue reply;
    std::string status;
    bool result = false;
    // An empty name is let through to Settings::SetModule; just a non-empty name that fails the
    // check is turned down here, with result false.
    if (!name.empty() && !IsAcceptedName(name, false))
        status = "Module file not found";
    else
    {
        RecursiveMutexLock lock(settings->Mutex());
        SettingsBase& module = settings->GetModule(index);
        result = settings->SetModule(index, name, module.settingsFile.value, status);
    }
    reply["result"] = result;
    reply["message"] = status;
    return reply.ToString();
}

std::string PageSetupFiles::GetInfoModule(const std::string& body, ModuleIndex index)
{
    const RequestBody request(body, "/GetInfoModule");
    const std::string name = request.Text("file").value_or("");
    JsonValue reply;
    if (!IsAcceptedName(name, true))
    {
        // Gives the page an empty list to show, so it can treat "parameter" as an array in the
        // refused case too.
        reply["parameter"] = Json::arrayValue;
        return Refused(reply);
    }
    RecursiveMutexLock lock(settings->Mutex());
    reply["parameter"] = settings->GetModule(index).GetInfo(name);
    return reply.ToString();
}

// --- Backup and restore ----------------------------------------------------------------

std::string PageSetupFiles::BackupFolder()
{
    RecursiveMutexLock lock(settings->Mutex());
    return settings->settingsFolder + "/" + BackupFolderName;
}

// Replaces the backup with the present module files and returns how many were written. A file that
// cannot be read or written is left out of the count and the others still follow; 0 is also the
// result when the folder cannot be created.
int PageSetupFiles::CopyToBackup()
{
    std::string folder;
    {
        RecursiveMutexLock lock(settings->Mutex());
        folder = settings->settingsFolder;
    }
    const std::string backup = BackupFolder();
    std::error_code ignored;
    if (IsRealFolder(backup))
    {
        // The old files go first, so the backup does not keep settings deleted since and a restore
        // does not bring them back.
        for (const fs::directory_entry& entry : fs::directory_iterator(backup, ignored))
            fs::remove(entry.path(), ignored);
    }
    else if (!fs::create_directory(backup, ignored))
        return 0;
    std::vector<std::string> names;
    Helpers::ListFiles(folder, names);
    int copied = 0;
    for (const std::string& name : names)
    {
        std::string text;
        mode_t mode = SettingsBase::FileMode;
        // The tests run from left to right: ReadRegularFile fills text and mode before Write uses
        // them, so the copy keeps the permission bits of its source.
        if (HasModuleExtension(name) && ReadRegularFile(folder + "/" + name, text, mode) &&
            AtomicFile::Write(backup + "/" + name, text, mode))
            ++copied;
    }
    return copied;
}

// Copies only when there is no backup yet. Otherwise it changes nothing and sets "showOverwrite",
// and the page has to call OverwriteSettingsBackup to replace the old one.
std::string PageSetupFiles::BackupSettings(const std::string&)
{
    JsonValue reply;
    if (IsRealFolder(BackupFolder()))
    {
        reply["showOverwrite"] = true;
        reply["files"] = 0;
        return reply.ToString();
    }
    reply["showOverwrite"] = false;
    reply["files"] = CopyToBackup();
    return reply.ToString();
}

std::string PageSetupFiles::OverwriteSettingsBackup(const std::string&)
{
    JsonValue reply;
    reply["files"] = CopyToBackup();
    return reply.ToString();
}

// Copies the module files back over those of the same name and leaves other files in the settings
// folder as they are. Only files change here: the values in memory stay until something loads
// them, such as GetSettings with "load". Without a backup folder the list stays empty and "files"
// is 0.
std::string PageSetupFiles::RestoreSettings(const std::string&)
{
    std::string folder;
    {
        RecursiveMutexLock lock(settings->Mutex());
        folder = settings->settingsFolder;
    }
    const std::string backup = BackupFolder();
    int restored = 0;
    std::vector<std::string> names;
    if (IsRealFolder(backup))
        Helpers::ListFiles(backup, names);
    for (const std::string& name : names)
    {
        std::string text;
        mode_t mode = SettingsBase::FileMode;
        if (HasModuleExtension(name) && ReadRegularFile(backup + "/" + name, text, mode) &&
            AtomicFile::Write(folder + "/" + name, text, mode))
            ++restored;
    }
    JsonValue reply;
    reply["files"] = restored;
    return reply.ToString();
}
