/*
 * Runs Python modules as processing steps in an embedded interpreter. SetProcedure has Analyse
 * import and check a module, then moves the resulting references and argument lists into the
 * step's entry and state. Init fills the init arguments and calls the module; Process does the
 * same with the image and inputs, turns the returned value into outputs and judges the result.
 * Steps that name the same module share one module object but keep their own arguments and
 * initialised flag. Calls into a module are made under the interpreter lock, and CleanUpStep gives
 * a step's references up again.
 */
#include "plugins/PythonApi.h"

#include "plugins/ProcessingPython.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"
#include "plugins/PlugInBase.h"
#include "plugins/Processing.h"
#include "plugins/PythonReference.h"
#include "settings/Settings.h"

#include <opencv2/core.hpp>

#include <utility>

namespace
{
// The selector tells SetChoices which of a step's two tables is meant; the C++ back end passes the
// same numbers for the same tables.
constexpr int SelectorInit = 0;
constexpr int SelectorInput = 1;

std::string Quoted(const std::string& name)
{
    return "'" + name + "'";
}
} // namespace

ProcessingPython& ProcessingPython::Instance()
{
    return ProcessWide<ProcessingPython>::Get();
}

void ProcessingPython::ResetInstance()
{
    ProcessWide<ProcessingPython>::Reset();
}

ProcessingPython::ProcessingPython()
{
    countsUser = false;
    available = true;
    version = PythonSupport::GetVersion();
}

ProcessingPython::~ProcessingPython()
{
    // Without a usable interpreter and its lock no Python call may be made, so the steps are then
    // left as they are.
    if (!PythonSupport::IsUsable())
        return;
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
        return;
    for (int step = 0; step < PlugInBase::StepCount; ++step)
        CleanUpStep(step);
}

ProcessingPython::Analysis::~Analysis()
{
    Release();
}

// Py_CLEAR drops a reference and sets the pointer to null, so Release may run twice, as it does
// when Analyse calls it on a failure and the destructor follows. Pointers that SetProcedure has
// moved out are null by then and are skipped. The interpreter lock must be held while references
// remain.
void ProcessingPython::Analysis::Release()
{
    Py_CLEAR(module);
    Py_CLEAR(initFunction);
    Py_CLEAR(processFunction);
    Py_CLEAR(cleanUpFunction);
    initArguments.clear();
    processInputs.clear();
    processOutputs.clear();
}

void ProcessingPython::Error(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Error, text);
}

void ProcessingPython::Warning(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Warning, text);
}

std::string ProcessingPython::GetProcedureFolder(int step)
{
    return Settings::Instance().processing[ValidStep(step) ? step : 0].procedurePath.value;
}

std::vector<std::string> ProcessingPython::GetProcedureList(int step)
{
    if (!ValidStep(step))
        return {};
    std::vector<std::string> names;
    for (const std::string& name : ListModules(GetProcedureFolder(step)))
        if (IsModuleName(name))
            names.push_back(name);
    return names;
}

void ProcessingPython::StartOnce()
{
    // This object is one user of the interpreter, however many modules it loads.
    if (started)
        return;
    PythonSupport::StartInterpreter();
    // A failed start leaves this false, so the next SetProcedure or GetInfo tries again;
    // countsUser follows it and is set only once the interpreter is usable.
    started = PythonSupport::IsUsable();
    countsUser = started;
}

bool ProcessingPython::IsStepInitialised(int step) const
{
    return ValidStep(step) && steps[step].initialised;
}

// Imports the named module and fills the analysis in dependent order: module and Init first, then
// Process, CleanUp, the comment and the lists with their descriptions. Failures up to and
// including CleanUp release everything, so a null module tells SetProcedure that there is nothing
// to keep.
bool ProcessingPython::Analyse(int step, const std::string& name, Analysis& analysis)
{
    if (!AnalyseModuleStart(name, GetProcedureFolder(step), "procedure folder",
                            {&analysis.initList, &analysis.inputList, &analysis.outputList}, analysis.module,
                            analysis.pluginParameterStyle, analysis.initFunction, analysis.initArguments))
    {
        analysis.Release();
        return false;
    }
    const int style = analysis.pluginParameterStyle ? PluginParameterStyle : SignatureStyle;
    analysis.processFunction =
        AnalyseFunction(analysis.module, "Process", analysis.processInputs, analysis.processOutputs, false, style);
    std::string failure;
    if (!analysis.processFunction)
        failure = "Process() function in module " + Quoted(name) + " failed";
    else
    {
        // Process must take at least one array, which SetInputImage later fills, and must return
        // none. With an array and an integer as inputs and an integer as output the module passes;
        // with only the integer as input, or with an array among the outputs, it is refused.
        bool takesImage = false;
        for (const auto& input : analysis.processInputs)
            takesImage = takesImage || input->kind == KindArray;
        bool returnsArray = false;
        for (const auto& output : analysis.processOutputs)
            returnsArray = returnsArray || output->kind == KindArray;
        if (!takesImage)
            failure = "Process() function in module " + Quoted(name) + " does NOT take any image as input!";
        else if (returnsArray)
            failure =
                "Process() function in module " + Quoted(name) + " returns an array (image?) as output: not supported!";
    }
    if (!failure.empty())
    {
        Error(failure);
        analysis.Release();
        return false;
    }
    analysis.cleanUpFunction = AnalyseCleanUp(analysis.module, name);
    if (!analysis.cleanUpFunction)
    {
        analysis.Release();
        return false;
    }
    analysis.comment = GetComment(analysis.module, name);
    if (!analysis.pluginParameterStyle)
    {
        // Each conversion has its own flag, so all three lists are built even when the first one
        // fails. A failure here returns without Release: the module stays in the analysis, and
        // SetProcedure installs it although it answers false.
        bool ok = true;
        analysis.initList = ToParameterList(analysis.initArguments, ok);
        bool inputsOk = true;
        analysis.inputList = ToParameterList(analysis.processInputs, inputsOk);
        bool outputsOk = true;
        analysis.outputList = ToParameterList(analysis.processOutputs, outputsOk);
        if (!ok || !inputsOk || !outputsOk)
            return false;
    }
    ReadDescriptions(analysis.module, "InitDescriptions", name, analysis.initList);
    ReadDescriptions(analysis.module, "InputDescriptions", name, analysis.inputList);
    ReadDescriptions(analysis.module, "OutputDescriptions", name, analysis.outputList);
    // The tables are stored in Processing for the step at once, also when the analysis only serves
    // a GetInfo query.
    ReadChoices(step, analysis.module, name, "InitStrings", SelectorInit);
    ReadChoices(step, analysis.module, name, "InputStrings", SelectorInput);
    return true;
}

bool ProcessingPython::SetProcedure(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                                    std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                                    std::string& comment)
{
    if (!ValidStep(step))
        return false;
    StartOnce();
    PythonLock lock;
    if (!lock.IsHeld())
        return false;
    // The step's former module is cleaned up before the new one is imported, so its CleanUp runs
    // first and a module that cannot be loaded does not leave the old one in place. ShareStep also
    // relies on the step holding no references.
    CleanUpStep(step);
    // A module another step runs is shared as it is: importing it again would run its
    // file anew under the running step and reset its state.
    for (int other = 0; other < PlugInBase::StepCount; ++other)
        if (other != step && entries[other].module && entries[other].moduleName == name)
        {
            ShareStep(other, step);
            const StepState& state = steps[step];
            initList = state.initList;
            inputList = state.inputList;
            outputList = state.outputList;
            comment = state.comment;
            return true;
        }
    // Declared after the lock and therefore destroyed before it: whatever the analysis still owns
    // is released while the lock is held.
    Analysis analysis;
    const bool ok = Analyse(step, name, analysis);
    if (!analysis.module)
        return false;
    ModuleEntry& entry = entries[step];
    StepState& state = steps[step];
    entry.moduleName = name;
    // std::exchange hands the reference over and leaves null behind, so the analysis does not
    // release what the step now owns. The step keeps copies of the parameter lists, since GetInfo
    // and ShareStep answer from them later.
    entry.module = std::exchange(analysis.module, nullptr);
    entry.initFunction = std::exchange(analysis.initFunction, nullptr);
    entry.cleanUpFunction = std::exchange(analysis.cleanUpFunction, nullptr);
    entry.pluginParameterStyle = analysis.pluginParameterStyle;
    state.processFunction = std::exchange(analysis.processFunction, nullptr);
    state.initArguments = std::move(analysis.initArguments);
    state.processInputs = std::move(analysis.processInputs);
    state.processOutputs = std::move(analysis.processOutputs);
    state.initList = analysis.initList;
    state.inputList = analysis.inputList;
    state.outputList = analysis.outputList;
    state.comment = analysis.comment;
    initList = std::move(analysis.initList);
    inputList = std::move(analysis.inputList);
    outputList = std::move(analysis.outputList);
    comment = analysis.comment;
    return ok;
}

bool ProcessingPython::GetInfo(int step, const std::string& name, std::vector<ProcessParameter>& initList,
                               std::vector<ProcessParameter>& inputList, std::vector<ProcessParameter>& outputList,
                               std::string& comment)
{
    if (!ValidStep(step))
        return false;
    StartOnce();
    PythonLock lock;
    if (!lock.IsHeld())
        return false;
    // A module a step runs is never imported again here: reloading it would run its file
    // anew inside the running module.
    for (int other = 0; other < PlugInBase::StepCount; ++other)
        if (entries[other].module && entries[other].moduleName == name)
        {
            // These are the lists stored when the module was loaded, not the values the manager
            // has set since. The search includes the step asked about, unlike the one in
            // SetProcedure.
            initList = steps[other].initList;
            inputList = steps[other].inputList;
            outputList = steps[other].outputList;
            comment = steps[other].comment;
            return true;
        }
    Analysis scratch;
    if (!Analyse(step, name, scratch))
        return false;
    initList = std::move(scratch.initList);
    inputList = std::move(scratch.inputList);
    outputList = std::move(scratch.outputList);
    comment = scratch.comment;
    return true;
}

bool ProcessingPython::Init(int step, std::vector<ProcessParameter>& initList)
{
    if (!ValidStep(step))
        return false;
    PythonLock lock;
    errors.Clear();
    ModuleEntry& entry = entries[step];
    StepState& state = steps[step];
    if (!entry.initFunction)
    {
        Warning("Procedure " + Quoted(entry.moduleName) +
                ": function Init() has not been initialized. Please call GetInfo(" + Quoted(entry.moduleName) +
                ") once before.");
        return false;
    }
    if (state.initialised)
    {
        Warning("Procedure " + Quoted(entry.moduleName) + ": function Init() has already been called.");
        return false;
    }
    if (!lock.IsHeld())
        return false;
    // In this style Init gets one list built from the current parameters in place of the arguments
    // that were there; an Init without arguments is called without the list. In the other style
    // each parameter is matched by name to one argument.
    if (entry.pluginParameterStyle)
    {
        if (!state.initArguments.empty())
        {
            PythonReference list(BuildPluginParameterList(initList, GetPluginParameterClass(step)));
            auto argument = CreateArgument(KindList);
            argument->FromPython(list.Get());
            state.initArguments.clear();
            state.initArguments.push_back(std::move(argument));
        }
    }
    else
        for (const ProcessParameter& parameter : initList)
            SetInitParameter(step, parameter);
    PythonReference result(CallFunction(entry.initFunction, state.initArguments));
    bool ok = false;
    if (!result)
        Error(std::string(MessageTable::Get(MsgErrorCallingFunction)) + "Init(): " + GetErrorText());
    else
    {
        // Set only when the call returned, so an Init that raised can be tried again without
        // loading the module anew. CheckModuleErrors runs in both cases.
        state.initialised = true;
        ok = true;
    }
    CheckModuleErrors(step, "Init");
    return ok;
}

void ProcessingPython::SetInitParameter(int step, const ProcessParameter& parameter)
{
    StepState& state = steps[step];
    if (state.initArguments.empty())
        return;
    for (auto& argument : state.initArguments)
        if (argument->name == parameter.name)
        {
            SetParameter(parameter, "Proc.Init", *argument);
            return;
        }
    Error("Proc.Init: Parameter " + Quoted(parameter.name) +
          " cannot be set: there exists no input argument with name " + Quoted(parameter.name) + "!");
}

void ProcessingPython::SetInputParameter(int step, const ProcessParameter& parameter)
{
    StepState& state = steps[step];
    if (state.processInputs.empty())
    {
        Error("Parameter " + Quoted(parameter.name) +
              " cannot be set: the function does not take any input argument or it has not been initialized yet!");
        return;
    }
    for (auto& argument : state.processInputs)
        if (argument->name == parameter.name)
        {
            SetParameter(parameter, "Processing", *argument);
            return;
        }
    Error("Parameter " + Quoted(parameter.name) + " cannot be set: there exists no input argument with name " +
          Quoted(parameter.name) + "!");
}

bool ProcessingPython::SetInputImage(int step, const cv::Mat& image)
{
    StepState& state = steps[step];
    if (state.processInputs.empty())
    {
        Error("Input Mat cannot be set: the function does not take any input argument or it is not initialized yet!");
        return false;
    }
    for (auto& argument : state.processInputs)
        if (argument->kind == KindArray)
        {
            argument->SetMat(image);
            return true;
        }
    Error("Input Mat cannot be set: there exists no input argument with type array!");
    return false;
}

// Spreads the value returned by Process over the step's output arguments according to its type. A
// tuple, or a list in signature style, is assigned by position: with three outputs, a returned (5,
// 7) sets the first two and leaves the third. A dict goes by name, a single value goes to the
// first output, and None changes nothing. The items are borrowed from the value, so the caller
// must keep it alive until this returns.
void ProcessingPython::TakeOutputs(int step, PyObject* value)
{
    StepState& state = steps[step];
    ArgumentVector& outputs = state.processOutputs;
    if (value == Py_None)
        return;
    if (PyTuple_Check(value))
    {
        // Outputs beyond the returned items keep their values (Strings included).
        const size_t size = static_cast<size_t>(PyTuple_GET_SIZE(value));
        for (size_t i = 0; i < outputs.size() && i < size; ++i)
            outputs[i]->FromPython(PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i)));
    }
    else if (PyDict_Check(value))
    {
        // Matched by key: a module's dict need not list its outputs in their order.
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(value, &position, &key, &item))
        {
            std::string name;
            if (!ReadText(key, name))
            {
                // A key that is not text cannot name an output; the error is cleared so that it is
                // not pending when the loop goes on.
                PyErr_Clear();
                continue;
            }
            for (auto& output : outputs)
                if (output->name == name)
                {
                    output->FromPython(item);
                    break;
                }
        }
    }
    else if (PyList_Check(value))
    {
        if (entries[step].pluginParameterStyle)
            ReadPluginParameters(value, outputs);
        else
        {
            const size_t size = static_cast<size_t>(PyList_GET_SIZE(value));
            for (size_t i = 0; i < outputs.size() && i < size; ++i)
                outputs[i]->FromPython(PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i)));
        }
    }
    else if (!outputs.empty())
        outputs[0]->FromPython(value);
    // A failed conversion must not leave a Python exception pending, since a later Python call
    // would run into it.
    PyErr_Clear();
}

bool ProcessingPython::Process(int step, cv::Mat& image, std::vector<ProcessParameter>& inputList,
                               std::vector<ProcessParameter>& outputList)
{
    if (!ValidStep(step))
        return false;
    PythonLock lock;
    ModuleEntry& entry = entries[step];
    StepState& state = steps[step];
    const std::string launch = "Error while launching processing from procedure " + Quoted(entry.moduleName) + ": ";
    const std::string getInfo = " Please call GetInfo(" + Quoted(entry.moduleName) + ") once before.";
    if (!state.processFunction)
    {
        Warning(launch + "function Process() has not been initialized." + getInfo);
        return false;
    }
    if (state.processInputs.empty())
    {
        Warning(launch + "the input parameters have not been initialized." + getInfo);
        return false;
    }
    if (!state.initialised)
    {
        Warning(launch + "you must call the Init() function once before!");
        return false;
    }
    if (!lock.IsHeld())
        return false;
    // The module works on the image itself; whatever it keeps holds the pixels.
    PrepareToLend(image);
    if (!SetInputImage(step, image))
        return false;
    if (entry.pluginParameterStyle)
    {
        // The argument list is rebuilt for each run: resize(1) keeps the first argument and the
        // parameter lists are appended anew. With three arguments the result is again the first
        // argument, the input list and the output list; with two, the output list is left out;
        // with one, nothing is added. The count is read before the resize because the size is 1
        // afterwards.
        if (state.processInputs.size() >= 2)
        {
            const size_t count = state.processInputs.size();
            state.processInputs.resize(1);
            PythonReference inputs(BuildPluginParameterList(inputList, GetPluginParameterClass(step)));
            auto inputArgument = CreateArgument(KindList);
            inputArgument->FromPython(inputs.Get());
            state.processInputs.push_back(std::move(inputArgument));
            if (count >= 3)
            {
                PythonReference outputs(BuildPluginParameterList(outputList, GetPluginParameterClass(step)));
                auto outputArgument = CreateArgument(KindList);
                outputArgument->FromPython(outputs.Get());
                state.processInputs.push_back(std::move(outputArgument));
            }
        }
    }
    else
        for (const ProcessParameter& parameter : inputList)
            SetInputParameter(step, parameter);
    PythonReference result(CallFunction(state.processFunction, state.processInputs));
    bool ok = false;
    if (!result)
        Error(GetErrorText());
    else
    {
        TakeOutputs(step, result.Get());
        CheckModuleErrors(step, "Process");
        ok = true;
    }
    // Also runs after a failed call, when the output arguments still hold what they had before it.
    UpdateParameters(state.processOutputs, outputList);
    // The argument lets go of the array; whatever the module kept of it holds the pixels.
    SetInputImage(step, cv::Mat());
    result.Reset();
    // A call that raised ends here with false: EvaluateResult is not reached, so no automatic
    // outputs are applied.
    return ok && EvaluateResult(outputList);
}

// Takes active Python steps that are loaded but not initialised through Init with the caller's
// init lists. Steps already initialised are skipped, so calling this again does not restart them.
void ProcessingPython::InitSteps(std::vector<ProcessParameter> (&initLists)[PlugInBase::StepCount])
{
    const Settings& settings = Settings::Instance();
    for (int step = 0; step < PlugInBase::StepCount; ++step)
    {
        const SettingsProcessing& stepSettings = settings.processing[step];
        if (!stepSettings.active || stepSettings.mode.Value() != ProcedureMode::Python || steps[step].initialised ||
            !entries[step].initFunction)
            continue;
        // Loaded again from its file; the manager's lists keep their values.
        std::vector<ProcessParameter> inits;
        std::vector<ProcessParameter> inputs;
        std::vector<ProcessParameter> outputs;
        std::string comment;
        SetProcedure(step, stepSettings.procedureName.value, inits, inputs, outputs, comment);
        Init(step, initLists[step]);
    }
}

bool ProcessingPython::EvaluateResult(const std::vector<ProcessParameter>& outputList)
{
    // The verdict starts as bad, so a module without an integer output named Result or result
    // never gives a good one. A value of 1 is good, 0 and -1 are bad, and if several such outputs
    // exist the last one counts. Other integer outputs are forwarded to the manager; outputs of
    // other types are ignored.
    bool good = false;
    for (const ProcessParameter& parameter : outputList)
    {
        if (parameter.type != ParameterInt)
            continue;
        if (parameter.name == "Result" || parameter.name == "result")
            good = parameter.intValue > 0;
        else
            Processing::Instance().ApplyAutomaticOutputs(parameter);
    }
    return good;
}

void ProcessingPython::CheckModuleErrors(int step, const std::string& functionName)
{
    const std::string text = CountModuleError(entries[step], functionName, errors);
    if (!text.empty())
        Error(text);
}

void ProcessingPython::ReadChoices(int step, PyObject* module, const std::string& moduleName,
                                   const std::string& functionName, int selector)
{
    ParameterChoices table;
    if (ReadChoiceTable(module, moduleName, functionName, table))
        Processing::Instance().SetChoices(step, table, selector);
}

void ProcessingPython::RefreshStrings(int step)
{
    if (!ValidStep(step) || !entries[step].module)
        return;
    InterpreterLock interpreter;
    if (!interpreter.IsHeld())
        return;
    ReadChoices(step, entries[step].module, entries[step].moduleName, "InitStrings", SelectorInit);
    ReadChoices(step, entries[step].module, entries[step].moduleName, "InputStrings", SelectorInput);
}

void ProcessingPython::CleanUp(int step)
{
    // Before this back end started the interpreter it has loaded no module: there is
    // nothing to clean up, and asking for the interpreter would only log a refusal (the
    // manager cleans a step up in every back end when another one takes it over).
    if (!ValidStep(step) || !started)
        return;
    PythonLock lock;
    if (lock.IsHeld())
        CleanUpStep(step);
}

namespace
{
// Copies of the arguments with their kinds, names and values; held objects (arrays, lists,
// dicts) are shared. Expects the interpreter lock.
PythonSupport::ArgumentVector CloneArguments(const PythonSupport::ArgumentVector& arguments)
{
    PythonSupport::ArgumentVector copies;
    for (const auto& argument : arguments)
    {
        auto copy = PythonSupport::CreateArgument(argument->kind);
        copy->name = argument->name;
        const bool held = argument->kind == PythonSupport::KindArray || argument->kind == PythonSupport::KindList ||
                          argument->kind == PythonSupport::KindDictionary;
        // Only results for the kinds that are not held are released below. For arrays, lists and
        // dictionaries the reference stays with the source argument, and releasing it would take
        // away one it still needs. A null result leaves the copy with just its kind and name, and
        // the error is cleared.
        if (PyObject* value = argument->ToPython())
        {
            copy->FromPython(value);
            if (!held)
                Py_DECREF(value);
        }
        PyErr_Clear();
        copies.push_back(std::move(copy));
    }
    return copies;
}
} // namespace

// Gives one step the module of another without importing it. Both steps point to the same Python
// objects, so each owns its own references through Py_XNewRef, which accepts null. The arguments
// are cloned so that setting a parameter for one step does not change the other's argument. The
// target must have been cleaned up before, as its pointers are overwritten without a release.
void ProcessingPython::ShareStep(int from, int to)
{
    const ModuleEntry& source = entries[from];
    ModuleEntry& entry = entries[to];
    entry.moduleName = source.moduleName;
    entry.module = Py_XNewRef(source.module);
    entry.initFunction = Py_XNewRef(source.initFunction);
    entry.cleanUpFunction = Py_XNewRef(source.cleanUpFunction);
    entry.pluginParameterStyle = source.pluginParameterStyle;
    const StepState& sourceState = steps[from];
    StepState& state = steps[to];
    state.processFunction = Py_XNewRef(sourceState.processFunction);
    state.initArguments = CloneArguments(sourceState.initArguments);
    state.processInputs = CloneArguments(sourceState.processInputs);
    state.processOutputs = CloneArguments(sourceState.processOutputs);
    state.initList = sourceState.initList;
    state.inputList = sourceState.inputList;
    state.outputList = sourceState.outputList;
    state.comment = sourceState.comment;
    state.initialised = false;
    ReadChoices(to, entry.module, entry.moduleName, "InitStrings", SelectorInit);
    ReadChoices(to, entry.module, entry.moduleName, "InputStrings", SelectorInput);
}

bool ProcessingPython::IsShared(int step) const
{
    // Compares the module pointers, not the names. A null module in the other entry does not
    // count, so two empty steps are not taken for sharing one.
    for (int other = 0; other < PlugInBase::StepCount; ++other)
        if (other != step && entries[other].module && entries[other].module == entries[step].module)
            return true;
    return false;
}

// Ends the step and gives up its references; the caller holds the interpreter lock. With steps 0
// and 1 on one module, cleaning up step 0 finds the same pointer in entries[1] and skips the
// module's CleanUp. An exception from CleanUp is logged and the rest is still released.
void ProcessingPython::CleanUpStep(int step)
{
    ModuleEntry& entry = entries[step];
    StepState& state = steps[step];
    // A module another step still runs keeps going: its CleanUp runs with the last step.
    if (entry.cleanUpFunction && state.initialised && !IsShared(step))
    {
        PythonReference result(PyObject_CallNoArgs(entry.cleanUpFunction));
        if (!result)
            Error(std::string(MessageTable::Get(MsgErrorCallingFunction)) + "CleanUp(): " + GetErrorText());
    }
    Py_CLEAR(state.processFunction);
    state.initArguments.clear();
    state.processInputs.clear();
    state.processOutputs.clear();
    state.initList.clear();
    state.inputList.clear();
    state.outputList.clear();
    state.comment.clear();
    state.initialised = false;
    // Comes last, because the CleanUp call and IsShared above still read the entry.
    ClearEntry(step);
}
