/*
 * Runs Python communication modules and the RTCC script for the communication manager. Loading a
 * module goes through Analyse, which imports it and collects functions, arguments and parameter
 * lists in an Analysis; SetProcedure moves that result into the loaded state, while GetInfo only
 * hands out its lists and comment. After a successful Init, Pre and Post fill the argument
 * vectors, call the module and copy changed values back into the manager's lists. Python objects
 * may be touched only while an interpreter lock is held, so the entry points take one before
 * calling the helpers. The RTCC functions share no module state with this: they import the script
 * for each call and pass it devices and image geometry.
 */
#include "plugins/PythonApi.h"

#include "plugins/CommunicationPython.h"

#include "acquisition/Camera.h"
#include "acquisition/Pelikor.h"
#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/Communication.h"
#include "plugins/PythonReference.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

#include <utility>

namespace
{
// Index of the one slot of entries that this class uses; the loaded module, its Init and CleanUp
// functions and its style are found there.
constexpr int Entry = 0;
// Names given to the list arguments of a PluginParameter style module. ReadPluginParameterValues
// recognises a list after the call by the same name, so the building and the reading side have to
// share these constants.
constexpr const char* PreListName = "preComParameter";
constexpr const char* ProcessInputListName = "processInputParameter";
constexpr const char* PostListName = "postComParameter";
constexpr const char* ProcessOutputListName = "processOutputParameter";
// Compared with tp_name, which for a class written in Python is the bare class name without its
// module.
constexpr const char* PluginParameterTypeName = "PluginParameter";

// The devices handed to an RTCC script: keyword and capsule name ("pkr." + class). The
// capsule names must live as long as the capsules.
constexpr const char* DigitalInputCapsule = "pkr.DigitalInput";
constexpr const char* DigitalOutputCapsule = "pkr.DigitalOutput";
constexpr const char* MultiplexerCapsule = "pkr.Multiplexer";
constexpr const char* Rs422Capsule = "pkr.Rs422";
constexpr const char* ServiceCapsule = "pkr.Service";
constexpr const char* StrobeCapsule = "pkr.Strobe";
constexpr const char* TriggerGeneratorCapsule = "pkr.TriggerGenerator";
constexpr const char* IoSchedulerCapsule = "pkr.IOScheduler";
// The scheduler's index is appended: two schedulers arrive as "IOScheduler:0" and "IOScheduler:1".
// With the colon these are no Python identifiers, so a script can receive them only through a **
// parameter.
constexpr const char* IoSchedulerKeyword = "IOScheduler:";

std::string Quoted(const std::string& name)
{
    return "'" + name + "'";
}

void Error(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Error, text);
}

void Warning(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Warning, text);
}

// Has to be called while the exception of the failed call is still pending, because GetErrorText
// supplies the reason.
std::string CallFailure(const std::string& function)
{
    return std::string(MessageTable::Get(MsgErrorCallingFunction)) + function + "(): " + PythonSupport::GetErrorText();
}

// Takes a Python value into the parameter when its kind fits the parameter's type and
// range: an int (or bool) into Int, a float into Real, a str into String.
void TakeFittingValue(PyObject* value, ProcessParameter& parameter)
{
    if (PyLong_Check(value))
    {
        // A value outside the range changes nothing: with limits 0 to 255, a 300 leaves the old
        // intValue in place. An int meant for a Real parameter is not taken either, since this
        // branch is chosen by the Python type and then asks for ParameterInt.
        int64_t number = 0;
        if (parameter.type == ParameterInt && PythonArguments::ReadInteger(value, number, parameter.name) &&
            parameter.intMin <= number && number <= parameter.intMax)
            parameter.intValue = number;
    }
    else if (PyFloat_Check(value))
    {
        // A NaN fails both comparisons, so it never reaches the parameter.
        const double number = PyFloat_AsDouble(value);
        if (parameter.type == ParameterReal && parameter.realMin <= number && number <= parameter.realMax)
            parameter.realValue = number;
    }
    else if (PyUnicode_Check(value))
    {
        std::string text;
        if (parameter.type == ParameterString && PythonArguments::ReadText(value, text))
            parameter.stringValue = text;
    }
    // A failed conversion may leave an exception pending, which would disturb the Python calls
    // that follow; the parameter simply keeps its old value.
    PyErr_Clear();
}

// Adds a capsule of the device under the keyword; nothing for a device that is not open.
void AddDevice(PyObject* keywords, const std::string& keyword, void* device, const char* capsuleName)
{
    if (!device)
        return;
    // No destructor: the I/O-box wrapper keeps the device.
    PythonReference capsule(PyCapsule_New(device, capsuleName, nullptr));
    // The dictionary takes its own reference to the capsule, so it lives on when the local one is
    // dropped at the end of the function.
    if (capsule)
        PyDict_SetItemString(keywords, keyword.c_str(), capsule.Get());
    // A device that could not be added is just missing from the keywords; the script is called all
    // the same.
    PyErr_Clear();
}

void AddInteger(PyObject* dictionary, const char* key, long long value)
{
    PythonReference number(PyLong_FromLongLong(value));
    if (number)
        PyDict_SetItemString(dictionary, key, number.Get());
}
} // namespace

CommunicationPython& CommunicationPython::Instance()
{
    return ProcessWide<CommunicationPython>::Get();
}

void CommunicationPython::ResetInstance()
{
    ProcessWide<CommunicationPython>::Reset();
}

CommunicationPython::CommunicationPython()
{
    countsUser = false;
    available = true;
}

// Unload may run the module's CleanUp and drops Python references, so it needs a usable
// interpreter and its lock. Without them the references are left alone, as releasing them would
// call into an interpreter that is not there.
CommunicationPython::~CommunicationPython()
{
    if (!started || !PythonSupport::IsUsable())
        return;
    InterpreterLock interpreter;
    if (interpreter.IsHeld())
        Unload();
}

// Drops whatever SetProcedure has not moved out. This needs the interpreter lock, so an Analysis
// must be declared after the lock in its scope and is then destroyed before the lock is released.
CommunicationPython::Analysis::~Analysis()
{
    Release();
}

// Can run twice, as it does when Analyse fails and the destructor follows: Py_CLEAR sets each
// pointer to null and skips null ones. The parameter lists and the comment are not touched.
void CommunicationPython::Analysis::Release()
{
    Py_CLEAR(module);
    Py_CLEAR(initFunction);
    Py_CLEAR(preFunction);
    Py_CLEAR(postFunction);
    Py_CLEAR(cleanUpFunction);
    Py_CLEAR(triggerFunction);
    initArguments.clear();
    preArguments.clear();
    postArguments.clear();
    postOutputs.clear();
}

std::string CommunicationPython::GetFolder()
{
    return Settings::Instance().io.procedurePath.value;
}

std::string CommunicationPython::GetRtccFolder()
{
    return Settings::Instance().directoryRtcc.value;
}

void CommunicationPython::StartOnce()
{
    // This object is one user of the interpreter, however many modules it loads.
    if (started)
        return;
    // When the interpreter does not become usable, started stays false and the next call tries
    // again.
    PythonSupport::StartInterpreter();
    started = PythonSupport::IsUsable();
    countsUser = started;
}

std::vector<std::string> CommunicationPython::GetProcedureList()
{
    std::vector<std::string> names;
    for (const std::string& name : ListModules(GetFolder()))
        if (IsModuleName(name))
            names.push_back(name);
    return names;
}

// ---- Loading and describing ----

PyObject* CommunicationPython::AnalyseCheckTrigger(PyObject* module, const std::string& name)
{
    ArgumentVector inputs;
    ArgumentVector outputs;
    PythonReference function(AnalyseFunction(module, "CheckTrigger", inputs, outputs, true, SignatureStyle));
    // A module without a CheckTrigger function is no error here. The exception is dropped, and the
    // null result makes CheckTrigger() answer false later.
    PyErr_Clear();
    if (!function)
        return nullptr;
    if (!inputs.empty())
    {
        Error("CheckTrigger() function in module " + Quoted(name) + " expects input arguments: not supported!");
        return nullptr;
    }
    if (outputs.empty())
    {
        Error("CheckTrigger() function in module " + Quoted(name) + " returns output no argument!");
        return nullptr;
    }
    // Hands the new reference to the caller; on the refusals above, the local PythonReference
    // drops it instead.
    return function.Release();
}

// Needs the interpreter lock. It fails in two ways: when the import or a required function fails,
// the Analysis is released and its module is null; when only the conversion of arguments to
// parameters fails, the module and functions stay in it. SetProcedure tells the two apart by the
// module pointer.
bool CommunicationPython::Analyse(const std::string& name, Analysis& analysis)
{
    if (!AnalyseModuleStart(name, GetFolder(), "communication folder",
                            {&analysis.initList, &analysis.preList, &analysis.postList}, analysis.module,
                            analysis.pluginParameterStyle, analysis.initFunction, analysis.initArguments))
    {
        analysis.Release();
        return false;
    }
    // The style was found by AnalyseModuleStart and decides how the arguments of Pre and Post are
    // read.
    const int style = analysis.pluginParameterStyle ? PluginParameterStyle : SignatureStyle;
    // Pre and Post: found, and returning no array.
    ArgumentVector preOutputs;
    const struct
    {
        const char* function;
        PyObject** found;
        ArgumentVector* inputs;
        ArgumentVector* outputs;
    } steps[] = {{"Pre", &analysis.preFunction, &analysis.preArguments, &preOutputs},
                 {"Post", &analysis.postFunction, &analysis.postArguments, &analysis.postOutputs}};
    for (const auto& step : steps)
    {
        *step.found = AnalyseFunction(analysis.module, step.function, *step.inputs, *step.outputs, false, style);
        const std::string prefix = std::string(step.function) + "() function in module " + Quoted(name);
        std::string failure;
        if (!*step.found)
            failure = prefix + " failed";
        else
            for (const auto& output : *step.outputs)
                if (output->kind == KindArray)
                    failure = prefix + " returns an array (image?) as output: not supported!";
        if (!failure.empty())
        {
            Error(failure);
            analysis.Release();
            return false;
        }
    }
    // A null CleanUp function fails the whole load, whereas a null trigger function below is
    // accepted.
    analysis.cleanUpFunction = AnalyseCleanUp(analysis.module, name);
    if (!analysis.cleanUpFunction)
    {
        analysis.Release();
        return false;
    }
    analysis.triggerFunction = AnalyseCheckTrigger(analysis.module, name);
    analysis.comment = GetComment(analysis.module, name);
    // In PluginParameter style the lists were handed to AnalyseModuleStart above; only in
    // signature style are they derived here, from the arguments of the functions.
    if (!analysis.pluginParameterStyle)
    {
        bool ok = true;
        analysis.initList = ToParameterList(analysis.initArguments, ok);
        analysis.preList = ToParameterList(analysis.preArguments, ok);
        analysis.postList = ToParameterList(analysis.postArguments, ok);
        std::vector<ProcessParameter> outputs = ToParameterList(analysis.postOutputs, ok);
        // The post list holds Post's inputs first and then its outputs: inputs a and b with output
        // c give a, b, c. CopyPostOutputs relies on this order when it searches from the end.
        analysis.postList.insert(analysis.postList.end(), outputs.begin(), outputs.end());
        // The module is kept on purpose of the caller: SetProcedure still takes it over and passes
        // the false on. Descriptions and choices are not read in this case.
        if (!ok)
            return false;
    }
    ReadDescriptions(analysis.module, "InitDescriptions", name, analysis.initList);
    ReadDescriptions(analysis.module, "PreDescriptions", name, analysis.preList);
    ReadDescriptions(analysis.module, "PostDescriptions", name, analysis.postList);
    // The choice tables go to the manager at once, also when Analyse only serves GetInfo for a
    // module that is not loaded. RefreshStrings hands over those of the loaded module again.
    ReadChoices(analysis.module, name, "InitStrings", Communication::SelectInit);
    ReadChoices(analysis.module, name, "PreStrings", Communication::SelectPre);
    ReadChoices(analysis.module, name, "PostStrings", Communication::SelectPost);
    return true;
}

// Replaces the loaded module. The old one is gone even when the new one cannot be analysed, and
// then nothing is loaded. A false result can also mean that the module was taken over but some
// arguments could not be turned into parameters.
bool CommunicationPython::SetProcedure(const std::string& name, std::vector<ProcessParameter>& initList,
                                       std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                                       std::string& comment)
{
    // Comes before the lock, which needs a started interpreter.
    StartOnce();
    PythonLock lock;
    if (!lock.IsHeld())
        return false;
    // The old module's CleanUp has to run before the new file is imported, because both may be the
    // same module and the import would run its file anew under it.
    Unload();
    Analysis analysis;
    const bool ok = Analyse(name, analysis);
    if (!analysis.module)
        return false;
    ModuleEntry& entry = entries[Entry];
    entry.moduleName = name;
    // std::exchange leaves null behind, so the destructor of analysis does not drop references
    // that now belong to the loaded state. No reference count changes.
    entry.module = std::exchange(analysis.module, nullptr);
    entry.initFunction = std::exchange(analysis.initFunction, nullptr);
    entry.cleanUpFunction = std::exchange(analysis.cleanUpFunction, nullptr);
    entry.pluginParameterStyle = analysis.pluginParameterStyle;
    preFunction = std::exchange(analysis.preFunction, nullptr);
    postFunction = std::exchange(analysis.postFunction, nullptr);
    triggerFunction = std::exchange(analysis.triggerFunction, nullptr);
    initArguments = std::move(analysis.initArguments);
    preArguments = std::move(analysis.preArguments);
    postArguments = std::move(analysis.postArguments);
    postOutputs = std::move(analysis.postOutputs);
    // Copies for GetInfo, which answers from them while this module is loaded. The originals are
    // moved to the caller below, so the copies have to be made first.
    loadedInitList = analysis.initList;
    loadedPreList = analysis.preList;
    loadedPostList = analysis.postList;
    loadedComment = analysis.comment;
    initList = std::move(analysis.initList);
    preList = std::move(analysis.preList);
    postList = std::move(analysis.postList);
    comment = analysis.comment;
    return ok;
}

bool CommunicationPython::GetInfo(const std::string& name, std::vector<ProcessParameter>& initList,
                                  std::vector<ProcessParameter>& preList, std::vector<ProcessParameter>& postList,
                                  std::string& comment)
{
    StartOnce();
    PythonLock lock;
    if (!lock.IsHeld())
        return false;
    const ModuleEntry& entry = entries[Entry];
    // The current module is never imported again here: a reload would run its file anew
    // under the running module and lose its Init.
    if (entry.module && entry.moduleName == name)
    {
        // These are the lists as they were when the module was loaded, not the values the manager
        // has set since.
        initList = loadedInitList;
        preList = loadedPreList;
        postList = loadedPostList;
        comment = loadedComment;
        ReadChoices(entry.module, name, "InitStrings", Communication::SelectInit);
        ReadChoices(entry.module, name, "PreStrings", Communication::SelectPre);
        ReadChoices(entry.module, name, "PostStrings", Communication::SelectPost);
        return true;
    }
    // Its references are dropped on every return from here, while the lock declared above is still
    // held.
    Analysis scratch;
    if (!Analyse(name, scratch))
        return false;
    initList = std::move(scratch.initList);
    preList = std::move(scratch.preList);
    postList = std::move(scratch.postList);
    comment = scratch.comment;
    return true;
}

// The caller holds the interpreter lock. CleanUp runs first, while the module's functions and
// entry still exist, and only if Init succeeded. If it raises, that is logged and unloading goes
// on. With nothing loaded, all steps do nothing harmful, so it may be called at any time under the
// lock.
void CommunicationPython::Unload()
{
    ModuleEntry& entry = entries[Entry];
    if (entry.cleanUpFunction && initialised)
    {
        PythonReference result(PyObject_CallNoArgs(entry.cleanUpFunction));
        if (!result)
            Error(CallFailure("CleanUp"));
    }
    Py_CLEAR(preFunction);
    Py_CLEAR(postFunction);
    Py_CLEAR(triggerFunction);
    initArguments.clear();
    preArguments.clear();
    postArguments.clear();
    postOutputs.clear();
    loadedInitList.clear();
    loadedPreList.clear();
    loadedPostList.clear();
    loadedComment.clear();
    ClearEntry(Entry);
    // The next module has to pass its own Init before Pre and Post are allowed.
    initialised = false;
}

// Loads the configured module again and initialises it with the manager's values, but only if
// Python communication is in use, a module is loaded and Init has not succeeded yet. A module
// already initialised is left alone, since SetProcedure would run its CleanUp. The result of
// SetProcedure is not needed: after a failed load there is no Init function, and Init refuses with
// a warning.
void CommunicationPython::Reinit(std::vector<ProcessParameter>& initList)
{
    const SettingsIo& io = Settings::Instance().io;
    if (!io.useCommunication.value || io.mode.Value() != ProcedureMode::Python || initialised ||
        !entries[Entry].initFunction)
        return;
    // The module is read again; the manager's lists keep their values.
    std::vector<ProcessParameter> inits;
    std::vector<ProcessParameter> pres;
    std::vector<ProcessParameter> posts;
    std::string comment;
    SetProcedure(io.procedureName.value, inits, pres, posts, comment);
    Init(initList);
}

// ---- Calls ----

bool CommunicationPython::Init(std::vector<ProcessParameter>& initList)
{
    PythonLock lock;
    // The error count and the last error start afresh with each Init attempt.
    errors.Clear();
    const ModuleEntry& entry = entries[Entry];
    if (!entry.initFunction)
    {
        Warning("Procedure " + Quoted(entry.moduleName) +
                ": function Init() has not been initialized. Please call GetInfo(" + Quoted(entry.moduleName) +
                ") once before.");
        return false;
    }
    // A second Init is refused until Unload has run CleanUp and reset the flag, so the module sees
    // Init and CleanUp in pairs.
    if (initialised)
    {
        Warning("Procedure " + Quoted(entry.moduleName) + ": function Init() has already been called.");
        return false;
    }
    if (!lock.IsHeld())
        return false;
    if (entry.pluginParameterStyle)
    {
        // An Init without arguments is called without any. Otherwise the whole vector is replaced
        // by a single list argument, built from the current values of initList.
        if (!initArguments.empty())
        {
            PythonReference list(BuildPluginParameterList(initList, GetPluginParameterClass(Entry)));
            auto argument = CreateArgument(KindList);
            argument->name = "initParameter";
            argument->FromPython(list.Get());
            initArguments.clear();
            initArguments.push_back(std::move(argument));
        }
    }
    else
        for (const ProcessParameter& parameter : initList)
            SetInitParameter(parameter);
    // Only a null result counts as failure. What Init returned is not examined, so an Init
    // returning False still leaves the module initialised.
    PythonReference result(CallFunction(entry.initFunction, initArguments));
    if (!result)
        Error(CallFailure("Init"));
    else
        initialised = true;
    // Errors the module reports are counted and logged whether or not the call raised; they do not
    // change the result.
    CheckModuleErrors("Init");
    return static_cast<bool>(result);
}

// An Init without arguments ignores the parameters silently, whereas an unknown name among
// existing arguments is logged. A failure here does not stop the call of Init.
void CommunicationPython::SetInitParameter(const ProcessParameter& parameter)
{
    if (initArguments.empty())
        return;
    for (auto& argument : initArguments)
        if (argument->name == parameter.name)
        {
            SetParameter(parameter, "Com.Init", *argument);
            return;
        }
    Error("Com.Init: Parameter " + Quoted(parameter.name) +
          " cannot be set: there exists no input argument with name " + Quoted(parameter.name) + "!");
}

void CommunicationPython::SetPreParameter(const ProcessParameter& parameter)
{
    if (preArguments.empty())
    {
        Error("Com.Pre: Parameter " + Quoted(parameter.name) +
              " cannot be set: the function does not take any input argument or it has not been initialized yet!");
        return;
    }
    for (auto& argument : preArguments)
        if (argument->name == parameter.name)
        {
            SetParameter(parameter, "Com.Pre", *argument);
            return;
        }
    Error("Com.Pre: Parameter " + Quoted(parameter.name) + " cannot be set: there exists no input argument with name " +
          Quoted(parameter.name) + "!");
}

// Finding no argument is normal and therefore not logged: the post list also carries Post's
// outputs, which are not arguments. With inputs a and b and output c, the call for c returns
// false.
bool CommunicationPython::SetPostParameter(const ProcessParameter& parameter)
{
    for (auto& argument : postArguments)
        if (argument->name == parameter.name)
            return SetParameter(parameter, "Com.Post", *argument);
    return false;
}

// Gives each dictionary argument a new dict of name to value, so that entries a module added
// during the last call do not come back. Parameters other than Int, Real and String are left out,
// as is a value whose Python object cannot be created.
void CommunicationPython::SetDictionaryArguments(ArgumentVector& arguments, const std::vector<ProcessParameter>& list)
{
    for (auto& argument : arguments)
    {
        if (argument->kind != KindDictionary)
            continue;
        PythonReference dictionary(PyDict_New());
        if (!dictionary)
            continue;
        for (const ProcessParameter& parameter : list)
        {
            PythonReference value;
            if (parameter.type == ParameterInt)
                value.Reset(PyLong_FromLongLong(parameter.intValue));
            else if (parameter.type == ParameterReal)
                value.Reset(PyFloat_FromDouble(parameter.realValue));
            else if (parameter.type == ParameterString)
                value.Reset(NewText(parameter.stringValue));
            if (value)
                PyDict_SetItemString(dictionary.Get(), parameter.name.c_str(), value.Get());
        }
        argument->FromPython(dictionary.Get());
    }
    PyErr_Clear();
}

void CommunicationPython::SetInputImage(ArgumentVector& arguments, cv::Mat& image)
{
    // Only the first argument can be the image; a function that starts with another kind of
    // argument gets none.
    if (arguments.empty() || arguments[0]->kind != KindArray)
        return;
    // The module works on the image itself; whatever it keeps holds the pixels.
    PrepareToLend(image);
    arguments[0]->SetMat(image);
}

// The empty Mat drops this argument's hold on the pixels, but the argument stays in its place with
// its kind, so the next SetInputImage finds it again.
void CommunicationPython::ClearInputImage(ArgumentVector& arguments)
{
    if (!arguments.empty() && arguments[0]->kind == KindArray)
        arguments[0]->SetMat(cv::Mat());
}

// Keeps the first argument, the image, and rebuilds the lists after it from the current values,
// giving no more lists than the function has room for. With three arguments both lists are added
// and the size is three again, so the next call finds the same count. With two, only the first
// list is added; with fewer, nothing changes.
void CommunicationPython::ReplaceByParameterLists(ArgumentVector& arguments, const char* firstName,
                                                  const std::vector<ProcessParameter>& first, const char* secondName,
                                                  const std::vector<ProcessParameter>& second)
{
    const size_t count = arguments.size();
    if (count < 2)
        return;
    arguments.resize(1);
    PyObject* pluginParameter = GetPluginParameterClass(Entry);
    const std::pair<const char*, const std::vector<ProcessParameter>*> lists[] = {{firstName, &first},
                                                                                  {secondName, &second}};
    for (size_t i = 0; i < 2 && i + 1 < count; ++i)
    {
        PythonReference list(BuildPluginParameterList(*lists[i].second, pluginParameter));
        auto argument = CreateArgument(KindList);
        argument->name = lists[i].first;
        argument->FromPython(list.Get());
        arguments.push_back(std::move(argument));
    }
}

// Copies values back from the list argument named listName and ignores other arguments. The caller
// can therefore offer each argument in turn and still get back only one list; in Pre, for example,
// changes to "preComParameter" are not taken.
void CommunicationPython::ReadPluginParameterValues(const Argument& argument, const std::string& listName,
                                                    std::vector<ProcessParameter>& list)
{
    if (argument.kind != KindList || argument.name != listName)
        return;
    PyObject* items = const_cast<Argument&>(argument).ToPython();
    if (!items || !PyList_Check(items))
        return;
    // Matched by Name: the objects were built from the Int, Real and String parameters
    // only, so positions need not agree with the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
    {
        PyObject* item = PyList_GET_ITEM(items, i);
        // The module may have put other objects into the list. The name must match exactly, so
        // instances of a subclass with another name are skipped as well.
        if (std::string(Py_TYPE(item)->tp_name) != PluginParameterTypeName)
            continue;
        PythonReference nameObject(PyObject_GetAttrString(item, "Name"));
        std::string name;
        if (!nameObject || !ReadText(nameObject.Get(), name))
        {
            PyErr_Clear();
            continue;
        }
        ProcessParameter* parameter = nullptr;
        for (ProcessParameter& candidate : list)
            if (candidate.name == name)
            {
                parameter = &candidate;
                break;
            }
        if (!parameter)
            continue;
        PythonReference value(PyObject_CallMethod(item, "Get", nullptr));
        if (!value)
        {
            PyErr_Clear();
            continue;
        }
        int64_t number = 0;
        std::string text;
        // Here the parameter's type follows the value, unlike in TakeFittingValue: if Get()
        // returns the int 3 for a Real parameter, it becomes an Int with intValue 3, provided 3
        // lies within intMin and intMax. A value out of range changes neither type nor value.
        if (PyLong_Check(value.Get()))
        {
            if (ReadInteger(value.Get(), number, name) && parameter->intMin <= number && number <= parameter->intMax)
            {
                parameter->type = ParameterInt;
                parameter->intValue = number;
            }
        }
        else if (PyFloat_Check(value.Get()))
        {
            const double real = PyFloat_AsDouble(value.Get());
            if (parameter->realMin <= real && real <= parameter->realMax)
            {
                parameter->type = ParameterReal;
                parameter->realValue = real;
            }
        }
        else if (ReadText(value.Get(), text))
        {
            // Text has no range to check and is taken as it is.
            parameter->type = ParameterString;
            parameter->stringValue = text;
        }
        PyErr_Clear();
    }
}

// Reads back what the module changed in the lists or dicts it was given, since the return value of
// Pre is not used for that.
void CommunicationPython::ReadPreResults(std::vector<ProcessParameter>& outputs)
{
    for (const auto& argument : preArguments)
    {
        if (argument->kind != KindDictionary)
        {
            ReadPluginParameterValues(*argument, ProcessInputListName, outputs);
            continue;
        }
        // Matched by key: the module may have reordered or added entries.
        PyObject* dictionary = argument->ToPython();
        for (ProcessParameter& parameter : outputs)
        {
            // A borrowed reference, so it is not released. A missing key gives null and the
            // parameter keeps its value.
            PyObject* value = PyDict_GetItemString(dictionary, parameter.name.c_str());
            if (value)
                TakeFittingValue(value, parameter);
        }
        PyErr_Clear();
    }
}

bool CommunicationPython::IsReadyToLaunch(const PyObject* function, const char* functionName) const
{
    const std::string& name = entries[Entry].moduleName;
    const std::string launch = "Error while launching communication from procedure " + Quoted(name) + ": ";
    // Tested before the Init flag: Unload clears the functions and the flag together, so a module
    // that is not loaded is reported as such and not as lacking its Init.
    if (!function)
    {
        Warning(launch + "function " + functionName + "() has not been initialized. Please call GetInfo(" +
                Quoted(name) + ") once before.");
        return false;
    }
    if (!initialised)
    {
        Warning(launch + "you must call the Init() function once before!");
        return false;
    }
    return true;
}

bool CommunicationPython::Pre(cv::Mat& image, std::vector<ProcessParameter>& preList,
                              std::vector<ProcessParameter>& outputs)
{
    PythonLock lock;
    if (!IsReadyToLaunch(preFunction, "Pre") || !lock.IsHeld())
        return false;
    // The image goes in first, because ReplaceByParameterLists keeps the first argument and
    // rebuilds those after it.
    SetInputImage(preArguments, image);
    if (entries[Entry].pluginParameterStyle)
        ReplaceByParameterLists(preArguments, PreListName, preList, ProcessInputListName, outputs);
    else
    {
        for (const ProcessParameter& parameter : preList)
            SetPreParameter(parameter);
        SetDictionaryArguments(preArguments, outputs);
    }
    PythonReference result(CallFunction(preFunction, preArguments));
    // The error text has to be fetched before ReadPreResults, which clears pending Python errors.
    if (!result)
        Error(CallFailure("Pre"));
    // Done after a failed call too, so changes the module made before it raised are still taken.
    ReadPreResults(outputs);
    CheckModuleErrors("Pre");
    // The argument lets go of the array; whatever the module kept of it holds the pixels.
    ClearInputImage(preArguments);
    return static_cast<bool>(result);
}

// Spreads Post's return value over the outputs. None changes nothing. A tuple or list goes by
// position: with two outputs, (5,) sets the first and leaves the second as it was, and surplus
// items are ignored. Any other value than a dict goes to the first output. A list is spread out
// even when there is just one output, which then gets its first item.
void CommunicationPython::TakePostOutputs(PyObject* value)
{
    if (value == Py_None)
        return;
    if (PyTuple_Check(value) || PyList_Check(value))
    {
        // These macros may be used directly because the value is known to be a tuple or list; the
        // items are borrowed references.
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        for (size_t i = 0; i < postOutputs.size() && static_cast<Py_ssize_t>(i) < size; ++i)
            postOutputs[i]->FromPython(PySequence_Fast_GET_ITEM(value, i));
    }
    else if (PyDict_Check(value))
    {
        // Matched by key: a module's dict need not list its outputs in their order.
        for (auto& output : postOutputs)
        {
            PyObject* item = PyDict_GetItemString(value, output->name.c_str());
            if (item)
                output->FromPython(item);
        }
    }
    else if (!postOutputs.empty())
        postOutputs[0]->FromPython(value);
    PyErr_Clear();
}

void CommunicationPython::CopyPostOutputs(std::vector<ProcessParameter>& postList) const
{
    // Each output goes to the post parameter of its name (the last one: the outputs follow
    // Post's inputs in the post list); UpdateParameters does the copy in the parameter's
    // range.
    std::vector<ProcessParameter> aligned(postOutputs.size());
    // Pointers into postList, valid to the end because nothing is added to it here. For an input
    // and an output both named x, the backward search finds the later entry, the output.
    std::vector<ProcessParameter*> targets(postOutputs.size(), nullptr);
    for (size_t i = 0; i < postOutputs.size(); ++i)
    {
        for (auto parameter = postList.rbegin(); parameter != postList.rend(); ++parameter)
            if (parameter->name == postOutputs[i]->name)
            {
                targets[i] = &*parameter;
                aligned[i] = *parameter;
                break;
            }
        if (!targets[i])
            aligned[i].name = postOutputs[i]->name + "\n"; // matches no output
    }
    UpdateParameters(postOutputs, aligned);
    // Outputs without a parameter of their name have no target and are dropped.
    for (size_t i = 0; i < targets.size(); ++i)
        if (targets[i])
            *targets[i] = aligned[i];
}

bool CommunicationPython::Post(cv::Mat& image, std::vector<ProcessParameter>& postList,
                               std::vector<ProcessParameter>& outputs, bool good)
{
    PythonLock lock;
    if (!IsReadyToLaunch(postFunction, "Post") || !lock.IsHeld())
        return false;
    SetInputImage(postArguments, image);
    const bool listStyle = entries[Entry].pluginParameterStyle;
    if (listStyle)
        ReplaceByParameterLists(postArguments, PostListName, postList, ProcessOutputListName, outputs);
    else
    {
        for (const ProcessParameter& parameter : postList)
            SetPostParameter(parameter);
        SetDictionaryArguments(postArguments, outputs);
    }
    PythonReference result(CallFunction(postFunction, postArguments));
    if (!result)
        Error(GetErrorText());
    else
    {
        TakePostOutputs(result.Get());
        // These values come first; a returned output of the same name is applied afterwards by
        // CopyPostOutputs.
        if (listStyle)
            for (const auto& argument : postArguments)
                ReadPluginParameterValues(*argument, PostListName, postList);
        CheckModuleErrors("Post");
    }
    // Runs after a failed call too; postOutputs then still hold what they held before it.
    CopyPostOutputs(postList);
    ClearInputImage(postArguments);
    return static_cast<bool>(result);
}

bool CommunicationPython::CheckTrigger()
{
    // The manager keeps a load from running beside the poll (see Communication).
    if (!triggerFunction)
        return false;
    // Bounded: a module call that never returns must not hold the grabber (and with it
    // the camera's stop) for ever; the poll comes again.
    PythonLock lock(TriggerWait);
    // The function is tested again with the lock held, since the pointer may have been cleared
    // during the wait. The first test spares modules without a trigger function the wait.
    if (!lock.IsHeld() || !triggerFunction)
        return false;
    PythonReference result(PyObject_CallNoArgs(triggerFunction));
    if (!result)
    {
        Error(CallFailure("CheckTrigger"));
        return false;
    }
    // Only True itself: a module returning 1 does not trigger.
    return result.Get() == Py_True;
}

// CountModuleError updates the error record and returns the text to log; an empty text means there
// is nothing to report.
void CommunicationPython::CheckModuleErrors(const std::string& functionName)
{
    const std::string text = CountModuleError(entries[Entry], functionName, errors);
    if (!text.empty())
        Error(text);
}

void CommunicationPython::ReadChoices(PyObject* module, const std::string& moduleName, const std::string& functionName,
                                      int which)
{
    ParameterChoices table;
    // The manager's table is replaced only when one was read.
    if (ReadChoiceTable(module, moduleName, functionName, table))
        Communication::Instance().SetChoices(table, which);
}

void CommunicationPython::RefreshStrings()
{
    if (!entries[Entry].module)
        return;
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
        return;
    const ModuleEntry& entry = entries[Entry];
    ReadChoices(entry.module, entry.moduleName, "InitStrings", Communication::SelectInit);
    ReadChoices(entry.module, entry.moduleName, "PreStrings", Communication::SelectPre);
    ReadChoices(entry.module, entry.moduleName, "PostStrings", Communication::SelectPost);
}

// ---- RTCC script ----

bool CommunicationPython::IsRtccUsable()
{
    return Settings::Instance().io.rtccUse.value && Pelikor::Instance().IsRtccAvailable();
}

// Imports the script and reports whether it has a callable Init, the one function it must have.
// With record set, it also notes in the settings whether the two optional grabber functions exist;
// a flag is set to false when its function is missing. Needs the interpreter lock.
bool CommunicationPython::ImportRtcc(const std::string& name, std::string& comment, bool record)
{
    std::string reason;
    PythonReference module(ImportFromFolder(name, GetRtccFolder(), "RTCC folder", true, reason));
    if (!module)
    {
        Error("Cannot import module " + Quoted(name) + ": " + reason);
        comment.clear();
        return false;
    }
    PythonReference init(PyObject_GetAttrString(module.Get(), "Init"));
    const bool usable = init && PyCallable_Check(init.Get()) && !PyErr_Occurred();
    if (usable)
        comment = GetComment(module.Get(), name);
    else
    {
        Error(std::string(MessageTable::Get(MsgErrorCallingFunction)) + ":" + GetErrorText());
        comment.clear();
    }
    if (record)
    {
        SettingsIo& io = Settings::Instance().io;
        const std::pair<const char*, BoolSetting*> functions[] = {{"ConfigGrabber", &io.rtccConfigGrabber},
                                                                  {"FinalizeGrabber", &io.rtccFinalizeGrabber}};
        for (const auto& [function, flag] : functions)
        {
            PythonReference found(PyObject_GetAttrString(module.Get(), function));
            flag->value = found && PyCallable_Check(found.Get()) && !PyErr_Occurred();
            // A missing function leaves an AttributeError pending. If it stayed, the
            // PyErr_Occurred test would make the next function look missing too.
            PyErr_Clear();
            if (flag->value)
                Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgRtccFunctionFound), function);
        }
    }
    PyErr_Clear();
    return usable;
}

// Tries a script without recording anything in the settings, and does so even when RTCC is not in
// use.
bool CommunicationPython::CheckRtccScript(const std::string& fileName, std::string& comment)
{
    StartOnce();
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
    {
        comment.clear();
        return false;
    }
    return ImportRtcc(fileName, comment, false);
}

// True means that the import was attempted; whether the script could be used is only written to
// the log.
bool CommunicationPython::ReloadRtcc()
{
    if (!IsRtccUsable())
        return false;
    StartOnce();
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
        return false;
    std::string discarded;
    ImportRtcc(Settings::Instance().io.rtccFile.value, discarded, true);
    return true;
}

void CommunicationPython::InitRtcc(bool /*force*/)
{
    // Whether an Init is due at all (forced or pending) is the manager's decision.
    if (!rtccInitialised && IsRtccUsable())
        rtccInitialised = CallRtccFunction("Init");
}

void CommunicationPython::RtccConfigGrabber()
{
    if (IsRtccUsable())
        CallRtccFunction("ConfigGrabber");
}

void CommunicationPython::RtccFinalizeGrabber()
{
    if (IsRtccUsable())
        CallRtccFunction("FinalizeGrabber");
}

// Calls a function of the script with one positional dict, the geometry, and the open devices as
// keyword arguments. A device that is not open has no keyword at all. The return value is ignored:
// only a missing script, a failed import or lookup, or an exception gives false.
bool CommunicationPython::CallRtccFunction(const std::string& function)
{
    const std::string script = Settings::Instance().io.rtccFile.value;
    const std::string path = GetRtccFolder() + "/" + script + ".py";
    Log::Instance().AddFormatted(LogType::Message, MessageTable::Get(MsgCallingRtccProcedure),
                                 (script + ":" + function).c_str());
    // The name becomes part of a path and a module name: only a plain module name.
    if (!IsModuleName(script) || !Helpers::FileExists(path))
        return false;
    StartOnce();
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
        return false;
    std::string reason;
    PythonReference module(ImportFromFolder(script, GetRtccFolder(), "RTCC folder", false, reason));
    if (!module)
    {
        Error("Cannot import module " + Quoted(path) + ": " + reason);
        return false;
    }
    PythonReference callable(PyObject_GetAttrString(module.Get(), function.c_str()));
    // Only the lookup is checked here; an attribute that cannot be called makes PyObject_Call
    // below raise, which is logged there.
    if (!callable || PyErr_Occurred())
    {
        Error(std::string(MessageTable::Get(MsgErrorCallingFunction)) + ":" + GetErrorText());
        return false;
    }

    Pelikor& pelikor = Pelikor::Instance();
    PythonReference keywords(PyDict_New());
    PythonReference geometry(PyDict_New());
    // The tuple refers to the same dict, so the values added to geometry further down reach the
    // script. The test for null is needed because PyTuple_Pack must not be given a null object.
    PythonReference arguments(geometry ? PyTuple_Pack(1, geometry.Get()) : nullptr);
    if (!keywords || !arguments)
    {
        Error(GetErrorText());
        return false;
    }
    AddDevice(keywords.Get(), "DigitalInput", pelikor.GetDigitalInputObject(), DigitalInputCapsule);
    AddDevice(keywords.Get(), "DigitalOutput", pelikor.GetDigitalOutputObject(), DigitalOutputCapsule);
    AddDevice(keywords.Get(), "Multiplexer", pelikor.GetMultiplexerObject(), MultiplexerCapsule);
    AddDevice(keywords.Get(), "Rs422", pelikor.GetRs422Object(), Rs422Capsule);
    AddDevice(keywords.Get(), "Service", pelikor.GetServiceObject(), ServiceCapsule);
    AddDevice(keywords.Get(), "Strobe", pelikor.GetStrobeObject(), StrobeCapsule);
    AddDevice(keywords.Get(), "TriggerGenerator", pelikor.GetTriggerGeneratorObject(), TriggerGeneratorCapsule);
    const unsigned schedulers = pelikor.GetIOSchedulerCount();
    for (unsigned i = 0; i < schedulers; ++i)
        AddDevice(keywords.Get(), IoSchedulerKeyword + std::to_string(i), pelikor.GetIOSchedulerObject(i),
                  IoSchedulerCapsule);

    const Camera& camera = Camera::Instance();
    const SettingsCamera& settings = Settings::Instance().camera;
    // Width and height come from the camera and the other values from the settings, all read anew
    // for each call.
    AddInteger(geometry.Get(), "width", camera.GetImageWidth());
    AddInteger(geometry.Get(), "height", camera.GetImageHeight());
    AddInteger(geometry.Get(), "lineScanImageHeight", settings.lineScanImageHeight.Value());
    AddInteger(geometry.Get(), "lineScanLineHeight", settings.lineScanLineHeight.Value());
    AddInteger(geometry.Get(), "divider", settings.divider.Value());
    AddInteger(geometry.Get(), "firstLine", settings.firstLine.Value());

    PythonReference result(PyObject_Call(callable.Get(), arguments.Get(), keywords.Get()));
    if (!result)
    {
        Error(GetErrorText());
        return false;
    }
    return true;
}
