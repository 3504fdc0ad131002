#pragma once

#include "plugin-api/ProcessParameter.h"
#include "plugins/PythonArguments.h"

#include <cstddef>
#include <string>
#include <vector>

// How a Python plug-in module declares its parameters, read from the module itself.
//
// In the signature style (mode 1) the positional parameters of a function, with their
// annotations and default values, give its typed inputs; its return annotation, or the
// value that one trial call with the default inputs returns, gives its outputs. A
// function annotated "-> None" has no outputs and is not called while it is analysed.
// In the PluginParameter style (mode 2) the module's GetInfo() returns lists of
// PluginParameter objects, and only the inputs of the functions are derived.
//
// Reached as members of PythonSupport, which derives from it. Every operation expects the
// calling thread to hold the interpreter lock; every failure is logged, and no exception
// stays pending after it.
class PythonAnalysis : public PythonArguments
{
  public:
    static constexpr int SignatureStyle = 1;
    static constexpr int PluginParameterStyle = 2;

    // Results of CallGetInfo.
    static constexpr int GetInfoFailed = 0;
    static constexpr int GetInfoMissing = 1; // the module uses the signature style
    static constexpr int GetInfoRead = 2;

    // What inspect.getfullargspec tells of a function: each object a reference of its
    // own or null when absent, with its size (0 when absent).
    struct FunctionSpec
    {
        FunctionSpec() = default;
        ~FunctionSpec();
        FunctionSpec(const FunctionSpec&) = delete;
        FunctionSpec& operator=(const FunctionSpec&) = delete;

        PyObject* annotations = nullptr; // dict
        PyObject* args = nullptr;        // list of the positional parameter names
        PyObject* defaults = nullptr;    // tuple of the defaults of the last parameters
        std::ptrdiff_t annotationCount = 0;
        std::ptrdiff_t argCount = 0;
        std::ptrdiff_t defaultCount = 0;
    };

    // Fills `spec` from inspect.getfullargspec; false, with the exception pending, when inspect cannot be imported
    // or cannot describe the function. Annotations written as text (a module with
    // "from __future__ import annotations") are evaluated where they can be.
    static bool GetFullArgSpec(PyObject* function, FunctionSpec& spec);

    // Analyses the module's function: the inputs and, in mode 1, the outputs. A new
    // reference to the function, or null after a logged failure (in quiet mode a missing
    // function is not logged). The vectors are emptied first; after a failure they hold
    // what was found so far, for the caller to discard.
    static PyObject* AnalyseFunction(PyObject* module, const std::string& functionName, ArgumentVector& inputs,
                                     ArgumentVector& outputs, bool quiet, int mode);
    // The module's Init, analysed in the mode: no array input and no outputs. Null after a
    // logged failure.
    static PyObject* AnalyseInit(PyObject* module, const std::string& moduleName, int mode, ArgumentVector& inputs);
    // The module's CleanUp: no inputs and no outputs. Null after a logged failure.
    static PyObject* AnalyseCleanUp(PyObject* module, const std::string& moduleName);
    // The first output of the module's Comment() when it is a text; "Python" otherwise.
    static std::string GetComment(PyObject* module, const std::string& moduleName);
    // Gives the parameters of the list the descriptions the named module function returns
    // (normally a dict from parameter names to texts); a missing function changes nothing.
    static void ReadDescriptions(PyObject* module, const std::string& functionName, const std::string& moduleName,
                                 std::vector<ProcessParameter>& parameters);
    // Fills the lists (emptied first) from the module's GetInfo(), which takes no
    // parameters and returns a tuple with one list of PluginParameter objects per list.
    // GetInfoRead when at least one value was read, GetInfoMissing when the module has no
    // GetInfo, GetInfoFailed otherwise.
    static int CallGetInfo(PyObject* module, const std::vector<std::vector<ProcessParameter>*>& lists);
};
