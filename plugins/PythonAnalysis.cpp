/*
 * Reads what a Python module declares about its functions, using the interpreter's C API, and
 * turns it into argument lists and parameter lists. AnalyseFunction does the central work: it
 * takes the names, annotations and defaults that GetFullArgSpec collects and, in SignatureStyle,
 * derives the outputs from the return annotation or from a trial call. AnalyseInit,
 * AnalyseCleanUp, GetComment and ReadDescriptions build on it with their own restrictions, while
 * CallGetInfo reads PluginParameter objects instead. Functions handed back are new references that
 * the caller releases. The code works on Python objects throughout, so the interpreter lock has to
 * be held.
 */
#include "plugins/PythonApi.h"

#include "plugins/PythonAnalysis.h"

#include "core/Log.h"
#include "plugins/PythonReference.h"
#include "plugins/PythonSupport.h"

#include <cstring>
#include <limits>

namespace
{
// Returned by GetComment whenever the module gives no usable text, so a description is there in
// every case.
constexpr const char* DefaultComment = "Python";
constexpr const char* PluginParameterTypeName = "PluginParameter";

void LogError(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Error, text);
}

void LogWarning(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Warning, text);
}

// An attribute of the object of the wanted kind; null (and no exception pending) when it
// is missing, None or of another kind.
PyObject* OptionalAttribute(PyObject* object, const char* name, int (*check)(PyObject*))
{
    // The reference is new, so on success the caller owns it and on a failed check it is dropped
    // here.
    PyObject* value = PyObject_GetAttrString(object, name);
    if (!value)
    {
        PyErr_Clear();
        return nullptr;
    }
    // None fails these checks too. That matters for "defaults", which getfullargspec sets to None
    // when a function has no default values.
    if (!check(value))
    {
        Py_DECREF(value);
        return nullptr;
    }
    return value;
}

// The type checks of the C API are macros or inline functions. These wrappers give
// OptionalAttribute plain functions to point to.
int IsDict(PyObject* object)
{
    return PyDict_Check(object);
}
int IsList(PyObject* object)
{
    return PyList_Check(object);
}
int IsTuple(PyObject* object)
{
    return PyTuple_Check(object);
}
int IsText(PyObject* object)
{
    return PyUnicode_Check(object);
}

// True when one of the annotations is a text rather than a class.
bool HasTextAnnotations(PyObject* annotations)
{
    // PyDict_Next needs a position that starts at 0, and the key and value it hands out are
    // borrowed, so nothing is released here.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(annotations, &position, &key, &value))
        if (PyUnicode_Check(value))
            return true;
    return false;
}

// Appends one output of the kind of the element, valued from it (a class leaves the
// initial value); false, after the logged error, for an element of unknown kind.
bool AppendOutput(PyObject* element, PythonAnalysis::ArgumentVector& outputs, PyObject* nameObject, size_t index)
{
    // The element is either a class from an annotation or a value from a trial call; GetKind is
    // used for both.
    auto output = PythonAnalysis::CreateArgument(PythonAnalysis::GetKind(element));
    if (nameObject)
        PythonAnalysis::SetArgumentName(*output, nameObject);
    else
        output->name = "Output" + std::to_string(index);
    // A class tells only the kind. For the return value (int, 3.5), Output0 keeps its initial
    // value and Output1 is loaded with 3.5.
    if (!PyType_Check(element))
        output->FromPython(element);
    // Kind and name are copied out first, because the move below leaves the pointer empty. An
    // output of unknown kind is still appended, so after a false result the list includes the
    // refused one.
    const bool known = output->kind != PythonAnalysis::KindUnknown;
    const std::string name = output->name;
    outputs.push_back(std::move(output));
    if (!known)
        LogError("Output parameter '" + name +
                 "' has Unknown type: Please specify it by either explicitly providing it!");
    return known;
}

// Calls a method of a PluginParameter object; null, with the reason logged, when it fails.
PyObject* CallParameterMethod(PyObject* object, const char* method, const std::string& parameterName)
{
    // A null format calls the method without arguments.
    PyObject* result = PyObject_CallMethod(object, method, nullptr);
    if (!result)
        LogError("Error in function '" + std::string(method) + "' of PluginParameter '" + parameterName +
                 "': " + PythonSupport::GetErrorText());
    return result;
}

// The bound keeps its previous value when the call fails or gives something other than an int; a
// GetMaximum that returns 10.0 is passed over.
void ReadIntegerBound(PyObject* object, const char* method, const std::string& parameterName, int64_t& bound)
{
    PythonReference value(CallParameterMethod(object, method, parameterName));
    if (value && PyLong_Check(value.Get()))
        PythonAnalysis::ReadInteger(value.Get(), bound, "PluginParameter '" + parameterName + "' " + method + "()");
}

void ReadRealBound(PyObject* object, const char* method, const std::string& parameterName, double& bound)
{
    PythonReference value(CallParameterMethod(object, method, parameterName));
    if (!value)
        return;
    // -1.0 is both a valid bound and the error value of PyFloat_AsDouble, so only a pending
    // exception tells them apart. An int result is converted, whereas None raises a TypeError that
    // is logged and leaves the bound as it was.
    const double result = PyFloat_AsDouble(value.Get());
    if (result == -1.0 && PyErr_Occurred())
        LogError("Error in function '" + std::string(method) + "' of PluginParameter '" + parameterName +
                 "': " + PythonSupport::GetErrorText());
    else
        bound = result;
}

// One parameter from a PluginParameter object; false when the object names none.
bool ReadPluginParameter(PyObject* object, ProcessParameter& parameter, bool& valueRead)
{
    PythonReference name(OptionalAttribute(object, "Name", IsText));
    if (!name)
        return false;
    PythonAnalysis::ReadText(name.Get(), parameter.name);
    PythonReference description(OptionalAttribute(object, "Description", IsText));
    if (description)
        PythonAnalysis::ReadText(description.Get(), parameter.description);
    PythonReference value(PyObject_CallMethod(object, "Get", nullptr));
    if (!value)
    {
        // A parameter whose Get fails is still kept with its name and description, but it doesn't
        // count as a value read.
        PyErr_Clear();
        return true;
    }
    // Set as soon as Get returns, whatever the type. One such parameter in one of the lists is
    // enough for CallGetInfo to report GetInfoRead.
    valueRead = true;
    // In Python bool is a subclass of int, so True and False take this branch as well.
    if (PyLong_Check(value.Get()))
    {
        // When the integer can't be taken, the parameter stays in the list, but its type isn't set
        // and its bounds aren't asked for.
        if (!PythonAnalysis::ReadInteger(value.Get(), parameter.intValue, "PluginParameter '" + parameter.name + "'"))
            return true;
        parameter.type = ParameterInt;
        ReadIntegerBound(object, "GetMinimum", parameter.name, parameter.intMin);
        ReadIntegerBound(object, "GetMaximum", parameter.name, parameter.intMax);
    }
    else if (PyFloat_Check(value.Get()))
    {
        parameter.type = ParameterReal;
        parameter.realValue = PyFloat_AsDouble(value.Get());
        ReadRealBound(object, "GetMinimum", parameter.name, parameter.realMin);
        ReadRealBound(object, "GetMaximum", parameter.name, parameter.realMax);
    }
    else if (PyUnicode_Check(value.Get()))
    {
        parameter.type = ParameterString;
        PythonAnalysis::ReadText(value.Get(), parameter.stringValue);
    }
    return true;
}
} // namespace

// The three members are owned references or null, which Py_XDECREF accepts. The interpreter lock
// must still be held when a spec goes out of scope.
PythonAnalysis::FunctionSpec::~FunctionSpec()
{
    Py_XDECREF(annotations);
    Py_XDECREF(args);
    Py_XDECREF(defaults);
}

// Fills a fresh spec: the members are overwritten without releasing earlier ones, so a spec must
// not be used twice. On false the exception is left pending for the caller to put in its log
// message. Only "args" is read for parameters, so keyword-only ones don't appear in it.
bool PythonAnalysis::GetFullArgSpec(PyObject* function, FunctionSpec& spec)
{
    PythonReference inspect(PyImport_ImportModule("inspect"));
    if (!inspect)
        return false;
    PythonReference result(PyObject_CallMethod(inspect.Get(), "getfullargspec", "O", function));
    if (!result)
        return false;
    spec.annotations = OptionalAttribute(result.Get(), "annotations", IsDict);
    spec.args = OptionalAttribute(result.Get(), "args", IsList);
    spec.defaults = OptionalAttribute(result.Get(), "defaults", IsTuple);
    if (spec.annotations && HasTextAnnotations(spec.annotations))
    {
        // Postponed annotations are texts; the classes they name are what they mean.
        PythonReference functionOnly(PyTuple_Pack(1, function));
        // eval_str makes inspect.get_annotations turn a text such as "int" into the class int. If
        // that function is absent or a name can't be resolved, the annotations stay as texts.
        PythonReference keywords(Py_BuildValue("{s:O}", "eval_str", Py_True));
        PythonReference getAnnotations(PyObject_GetAttrString(inspect.Get(), "get_annotations"));
        PythonReference evaluated(getAnnotations && functionOnly && keywords
                                      ? PyObject_Call(getAnnotations.Get(), functionOnly.Get(), keywords.Get())
                                      : nullptr);
        if (evaluated && PyDict_Check(evaluated.Get()))
        {
            // The old dictionary is released before the pointer is replaced, and Release hands the
            // new reference to the spec.
            Py_DECREF(spec.annotations);
            spec.annotations = evaluated.Release();
        }
    }
    // Counted after the possible exchange above. The dictionary also holds the "return" entry, so
    // this is not the number of annotated parameters.
    spec.annotationCount = spec.annotations ? PyDict_Size(spec.annotations) : 0;
    spec.argCount = spec.args ? PyList_GET_SIZE(spec.args) : 0;
    spec.defaultCount = spec.defaults ? PyTuple_GET_SIZE(spec.defaults) : 0;
    // Drops an exception left by a failed evaluation of the annotations; the callers would
    // otherwise take it for a failure of their own.
    PyErr_Clear();
    return true;
}

// Returns a new reference to the function, or null. Quiet silences only a missing or uncallable
// function; later failures are logged regardless. In SignatureStyle a function without a return
// annotation is really called once with its analysed inputs, so its side effects happen during
// analysis; "-> None" avoids the call. In the other mode the outputs stay empty. After a failure
// the lists may be partly filled.
PyObject* PythonAnalysis::AnalyseFunction(PyObject* module, const std::string& functionName, ArgumentVector& inputs,
                                          ArgumentVector& outputs, bool quiet, int mode)
{
    inputs.clear();
    outputs.clear();
    // An exception still pending from an earlier step is treated like a missing module, since
    // further API calls must not run on top of it.
    if (!module || PyErr_Occurred())
    {
        LogError("Provided module is NULL: " + PythonSupport::GetErrorText());
        return nullptr;
    }
    PythonReference function(PyObject_GetAttrString(module, functionName.c_str()));
    if (!function || !PyCallable_Check(function.Get()) || PyErr_Occurred())
    {
        if (quiet)
            PyErr_Clear();
        else
            LogError("Cannot find function '" + functionName + "': " + PythonSupport::GetErrorText());
        return nullptr;
    }
    FunctionSpec spec;
    if (!GetFullArgSpec(function.Get(), spec))
    {
        LogError("Cannot launch or parse GetFullArgSpec() for function '" + functionName +
                 "': " + PythonSupport::GetErrorText());
        return nullptr;
    }

    const std::ptrdiff_t count = spec.argCount;
    // Python's defaults belong to the last parameters. With (image, a, b=2, c=0.5) the count is 4
    // and there are 2 defaults, so firstDefault is 2: parameter 2 takes defaults[0] and parameter
    // 3 takes defaults[1].
    const std::ptrdiff_t firstDefault = count - spec.defaultCount;
    for (std::ptrdiff_t i = 0; i < count; ++i)
    {
        const std::string index = std::to_string(i);
        PyObject* parameterName = PyList_GET_ITEM(spec.args, i);
        // Name, annotation and default are borrowed from the spec, which outlives the loop. Null
        // simply means that the parameter has no annotation.
        PyObject* annotation = spec.annotations ? PyDict_GetItemWithError(spec.annotations, parameterName) : nullptr;
        PyErr_Clear();
        PyObject* defaultValue = i >= firstDefault ? PyTuple_GET_ITEM(spec.defaults, i - firstDefault) : nullptr;
        ArgumentKind kind = KindUnknown;
        if (annotation)
        {
            kind = GetKind(annotation);
            if (kind == KindUnknown)
            {
                LogError("Input parameter " + index + " of function '" + functionName +
                         "' has unknown or unsupported type");
                return nullptr;
            }
        }
        if (defaultValue)
        {
            const ArgumentKind defaultKind = GetKind(defaultValue);
            if (defaultKind == KindUnknown)
            {
                LogError("Default value of the input parameter " + index + " of function '" + functionName +
                         "' has unknown or unsupported type");
                return nullptr;
            }
            // Annotation and default must be of the same kind, with no conversion between them: a
            // str annotation with the default 5 is refused.
            if (annotation && kind != defaultKind)
            {
                LogError("Input parameter '" + index + "' of function '" + functionName +
                         "' has type mismatch with the default value: found type " + GetKindName(kind) +
                         " with default value of type " + GetKindName(defaultKind));
                return nullptr;
            }
            kind = defaultKind;
        }
        if (!annotation && !defaultValue)
        {
            LogError("Input parameter '" + index +
                     "' has Unknown type: Please specify it by either explicitly providing it OR by default value "
                     "initialization!");
            return nullptr;
        }
        // A list parameter is accepted only when the module describes itself through GetInfo.
        if (kind == KindList && mode == SignatureStyle)
        {
            LogError("Input parameter '" + index + "' has List type: Not allowed!");
            return nullptr;
        }
        auto input = CreateArgument(kind);
        SetArgumentName(*input, parameterName);
        // A list keeps its initial content. For a parameter with an annotation but no default,
        // FromPython receives null here.
        if (kind != KindList)
            input->FromPython(defaultValue);
        inputs.push_back(std::move(input));
    }

    PyObject* returnAnnotation = nullptr;
    if (spec.annotationCount > 0)
    {
        returnAnnotation = PyDict_GetItemString(spec.annotations, "return");
        PyErr_Clear();
    }
    if (mode != SignatureStyle)
        return function.Release();

    // Declared outside the branch because description only borrows from it; the result of the
    // trial call has to live until the outputs are built.
    PythonReference trialResult;
    // An annotation of None is the object Py_None and not a null pointer, so it counts as a
    // description: no trial call and no outputs.
    PyObject* description = returnAnnotation;
    if (!description)
    {
        trialResult.Reset(CallFunction(function.Get(), inputs));
        if (!trialResult)
        {
            LogError("Error while calling function " + functionName +
                     "() with the found output parameter: " + PythonSupport::GetErrorText());
            return nullptr;
        }
        description = trialResult.Get();
    }

    if (PyTuple_Check(description) || PyList_Check(description))
    {
        // Turns a list or a tuple into a tuple, so one loop serves both. The outputs are named by
        // position: Output0, Output1 and so on. An empty sequence gives no outputs.
        PythonReference sequence(PySequence_Tuple(description));
        if (!sequence)
        {
            LogError("Error while calling function " + functionName +
                     "() with the found output parameter: " + PythonSupport::GetErrorText());
            return nullptr;
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(sequence.Get()); ++j)
            if (!AppendOutput(PyTuple_GET_ITEM(sequence.Get(), j), outputs, nullptr, static_cast<size_t>(j)))
                return nullptr;
    }
    else if (PyDict_Check(description))
    {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // A dictionary names its outputs by its keys: {"Result": int} gives one output called
        // "Result", a name that EvaluateResult looks for.
        while (PyDict_Next(description, &position, &key, &value))
            if (!AppendOutput(value, outputs, key, outputs.size()))
                return nullptr;
    }
    else if (description != Py_None)
    {
        // A single value or class becomes Output0.
        if (!AppendOutput(description, outputs, nullptr, 0))
            return nullptr;
    }
    return function.Release();
}

// Init may take parameters but neither arrays nor return values. In SignatureStyle an Init without
// a return annotation runs once here, with its default values. The inputs are left filled even
// when the function is refused.
PyObject* PythonAnalysis::AnalyseInit(PyObject* module, const std::string& moduleName, int mode, ArgumentVector& inputs)
{
    ArgumentVector outputs;
    PythonReference init(AnalyseFunction(module, "Init", inputs, outputs, false, mode));
    const std::string prefix = "Init() function in module '" + moduleName + "' ";
    if (!init)
    {
        LogError(prefix + "failed");
        return nullptr;
    }
    for (const auto& input : inputs)
        if (input->kind == KindArray)
        {
            LogError(prefix + "returns an array (image?) as input: not supported!");
            return nullptr;
        }
    // Can only trigger in SignatureStyle, as AnalyseFunction leaves the outputs empty in the other
    // mode.
    if (!outputs.empty())
    {
        LogError(prefix + "returns output arguments: not supported!");
        return nullptr;
    }
    return init.Release();
}

// A CleanUp without a return annotation is called once by this analysis, before its arguments and
// outputs are checked, so it has to tolerate running without a preceding Init.
PyObject* PythonAnalysis::AnalyseCleanUp(PyObject* module, const std::string& moduleName)
{
    ArgumentVector inputs;
    ArgumentVector outputs;
    PythonReference cleanUp(AnalyseFunction(module, "CleanUp", inputs, outputs, false, SignatureStyle));
    const std::string prefix = "CleanUp() function in module '" + moduleName + "' ";
    if (!cleanUp)
    {
        LogError(prefix + "failed");
        return nullptr;
    }
    if (!inputs.empty())
    {
        LogError(prefix + "expects input arguments: not supported!");
        return nullptr;
    }
    if (!outputs.empty())
    {
        LogError(prefix + "returns output arguments: not supported!");
        return nullptr;
    }
    return cleanUp.Release();
}

// The text is the value returned by the trial call. With a "-> str" annotation Comment isn't
// called, and only the kind of the output is known, not its text. When several values are
// returned, the first one counts.
std::string PythonAnalysis::GetComment(PyObject* module, const std::string& moduleName)
{
    ArgumentVector inputs;
    ArgumentVector outputs;
    PythonReference comment(AnalyseFunction(module, "Comment", inputs, outputs, true, SignatureStyle));
    if (!comment)
        return DefaultComment;
    if (outputs.empty())
    {
        LogWarning("Comment() function in module '" + moduleName + "' returns output no argument!");
        return DefaultComment;
    }
    if (outputs.front()->kind == KindString)
        return outputs.front()->GetString();
    return DefaultComment;
}

// Expects a function that returns a dictionary from parameter name to text, such as {"gain":
// "Amplification"}, which sets the description of the parameter "gain". A missing function is
// silently accepted, and names without a matching parameter are ignored.
void PythonAnalysis::ReadDescriptions(PyObject* module, const std::string& functionName, const std::string& moduleName,
                                      std::vector<ProcessParameter>& parameters)
{
    ArgumentVector inputs;
    ArgumentVector outputs;
    PythonReference function(AnalyseFunction(module, functionName, inputs, outputs, true, SignatureStyle));
    if (!function)
        return;
    if (outputs.empty())
    {
        LogWarning("Function " + functionName + "() in module '" + moduleName + "' has not return value!");
        return;
    }
    for (const auto& output : outputs)
    {
        if (output->kind != KindString)
            continue;
        for (ProcessParameter& parameter : parameters)
            if (parameter.name == output->name)
            {
                parameter.description = output->GetString();
                // With duplicate names only the first parameter gets the text.
                break;
            }
    }
}

// Tells three cases apart: GetInfoMissing when the module has no GetInfo, which isn't logged,
// GetInfoFailed, and GetInfoRead when at least one value was obtained. The lists are cleared
// first, so old entries never survive a failure.
int PythonAnalysis::CallGetInfo(PyObject* module, const std::vector<std::vector<ProcessParameter>*>& lists)
{
    for (std::vector<ProcessParameter>* list : lists)
        list->clear();
    if (!module || PyErr_Occurred())
    {
        LogError("Provided module is NULL: " + PythonSupport::GetErrorText());
        return GetInfoFailed;
    }
    PythonReference getInfo(PyObject_GetAttrString(module, "GetInfo"));
    // Only an AttributeError means that the function is absent; another exception raised by the
    // lookup falls through to the logged failure below.
    if (!getInfo && PyErr_ExceptionMatches(PyExc_AttributeError))
    {
        PyErr_Clear();
        return GetInfoMissing;
    }
    if (!getInfo || !PyCallable_Check(getInfo.Get()) || PyErr_Occurred())
    {
        LogError("Error in function 'GetInfo': " + PythonSupport::GetErrorText());
        return GetInfoFailed;
    }
    FunctionSpec spec;
    if (!GetFullArgSpec(getInfo.Get(), spec))
    {
        LogError("Cannot launch or parse GetFullArgSpec() for function 'GetInfo': " + PythonSupport::GetErrorText());
        return GetInfoFailed;
    }
    // Parameters with default values count as well, so even GetInfo(x=1) is refused.
    if (spec.argCount > 0)
    {
        LogError("Too many arguments in function 'GetInfo'");
        return GetInfoFailed;
    }
    PythonReference result(PyObject_CallNoArgs(getInfo.Get()));
    if (!result)
    {
        LogError("Error while calling function GetInfo() with the found output parameter: " +
                 PythonSupport::GetErrorText());
        return GetInfoFailed;
    }
    // The lists must come in a tuple, even a single one: "return [a]," passes and "return [a]"
    // does not.
    if (!PyTuple_Check(result.Get()))
    {
        LogError("Error while calling function GetInfo() with wrong output parameter");
        return GetInfoFailed;
    }
    bool valueRead = false;
    const Py_ssize_t size = PyTuple_GET_SIZE(result.Get());
    // Element j fills list j. Surplus elements are ignored, and lists without an element stay
    // empty.
    for (Py_ssize_t j = 0; j < size && static_cast<size_t>(j) < lists.size(); ++j)
    {
        PyObject* element = PyTuple_GET_ITEM(result.Get(), j);
        // A skipped element still uses up its position, so the elements after it keep their own
        // lists.
        if (!PyList_Check(element))
            continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(element); ++i)
        {
            PyObject* item = PyList_GET_ITEM(element, i);
            // The comparison is by type name, so the module's class needs no import here. A class
            // written in Python has its bare name in tp_name; a subclass with another name is
            // passed over.
            if (std::strcmp(Py_TYPE(item)->tp_name, PluginParameterTypeName) != 0)
                continue;
            ProcessParameter parameter;
            if (ReadPluginParameter(item, parameter, valueRead))
                lists[static_cast<size_t>(j)]->push_back(std::move(parameter));
        }
    }
    // Parameters may have been added even when this is GetInfoFailed, namely when no Get call
    // succeeded. A tuple of empty lists ends as GetInfoFailed too, without a log entry from here.
    return valueRead ? GetInfoRead : GetInfoFailed;
}
