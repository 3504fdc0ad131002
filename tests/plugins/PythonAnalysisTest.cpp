/*
 * Checks how Python modules are analysed as plug-ins: which inputs and outputs are found for their
 * functions, when a function is called on trial, and what is logged for a faulty module. A test
 * imports a module, passes it to one of the PythonSupport functions and compares the argument or
 * parameter lists that come back. Two styles are covered, one that reads function signatures and
 * one in which GetInfo returns PluginParameter objects. The signature-style module records its
 * calls, so a test can tell a trial call from a pure reading of annotations. The last suite feeds
 * in broken modules and also checks that no Python exception stays pending.
 */
#include "PythonFixture.h"

#include <string>
#include <vector>

namespace
{
using Kind = PythonSupport::ArgumentKind;

class PythonAnalysisFixture : public PythonFixture
{
  protected:
    // The calls the signature-style module recorded, as its printable form.
    std::string RecordedCalls(PyObject* module) const
    {
        // PyObject_GetAttrString returns a new reference. The temporary owns it until the end of
        // the full expression, so Repr() still reads a live object and nothing leaks.
        return Repr(PythonReference(PyObject_GetAttrString(module, "calls")).Get());
    }

    // Passed to the analysis again and again within a test; each analysis is expected to replace
    // what the one before it left there.
    PythonSupport::ArgumentVector inputs;
    PythonSupport::ArgumentVector outputs;
};

TEST_F(PythonAnalysisFixture, InitInputsComeFromDefaultsAndAnnotationsAndItRunsOnceWithThem)
{
    PythonReference module = ImportFixture("signature_style");
    // The analysis returns the function object, or null if it is refused; the PythonReference
    // takes over its ownership.
    PythonReference init(
        PythonSupport::AnalyseInit(module.Get(), "signature_style", PythonSupport::SignatureStyle, inputs));
    ASSERT_TRUE(init) << AllLogText();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0]->name, "threshold");
    EXPECT_EQ(inputs[0]->kind, Kind::KindInteger);
    EXPECT_EQ(inputs[0]->GetInt(), 10);
    EXPECT_EQ(inputs[1]->name, "name");
    EXPECT_EQ(inputs[1]->kind, Kind::KindString);
    EXPECT_EQ(inputs[1]->GetString(), "abc");
    EXPECT_EQ(inputs[2]->name, "gain");
    EXPECT_EQ(inputs[2]->kind, Kind::KindFloat);
    EXPECT_EQ(inputs[2]->GetFloat(), 1.5);
    // Init has no return annotation, so only a call can show whether it returns something. The one
    // recorded call used the values found as defaults.
    EXPECT_EQ(RecordedCalls(module.Get()), "[('Init', 10, 'abc', 1.5)]") << "the trial call, without return annotation";
}

TEST_F(PythonAnalysisFixture, AReturnAnnotationGivesTheOutputsWithoutACall)
{
    PythonReference module = ImportFixture("signature_style");
    PythonReference process(
        PythonSupport::AnalyseFunction(module.Get(), "Process", inputs, outputs, false, PythonSupport::SignatureStyle));
    ASSERT_TRUE(process) << AllLogText();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0]->kind, Kind::KindArray);
    EXPECT_EQ(Repr(inputs[0]->ToPython()), "array([], shape=(0, 0), dtype=uint8)");
    EXPECT_EQ(inputs[1]->name, "factor");
    EXPECT_EQ(inputs[1]->GetInt(), 2);
    ASSERT_EQ(outputs.size(), 2u);
    // An annotation gives types but no names, so the outputs are numbered from 0.
    EXPECT_EQ(outputs[0]->name, "Output0");
    EXPECT_EQ(outputs[0]->kind, Kind::KindInteger);
    EXPECT_EQ(outputs[1]->name, "Output1");
    EXPECT_EQ(outputs[1]->kind, Kind::KindFloat);
    EXPECT_EQ(RecordedCalls(module.Get()), "[]");

    // The outputs still hold the two entries of Process here, so finding them empty afterwards
    // also shows that the analysis clears them.
    PythonReference quiet(
        PythonSupport::AnalyseFunction(module.Get(), "Quiet", inputs, outputs, false, PythonSupport::SignatureStyle));
    EXPECT_TRUE(quiet);
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(RecordedCalls(module.Get()), "[]") << "-> None keeps a function from running at analysis";
}

TEST_F(PythonAnalysisFixture, ATrialCallWithAnEmptyImageNamesTheOutputsFromTheReturnedDict)
{
    PythonReference module = ImportFixture("signature_style");
    PythonReference measure(
        PythonSupport::AnalyseFunction(module.Get(), "Measure", inputs, outputs, false, PythonSupport::SignatureStyle));
    ASSERT_TRUE(measure) << AllLogText();
    // Without a return annotation the function is run once on the empty image, so a module's
    // function has to cope with an image of shape (0, 0).
    EXPECT_EQ(RecordedCalls(module.Get()), "[('Measure', (0, 0), 'uint8')]");
    ASSERT_EQ(outputs.size(), 2u);
    // The keys of the returned dict become the output names, and its values become their first
    // values.
    EXPECT_EQ(outputs[0]->name, "Result");
    EXPECT_EQ(outputs[0]->GetInt(), 1);
    EXPECT_EQ(outputs[1]->name, "Text");
    EXPECT_EQ(outputs[1]->GetString(), "ok");

    // The other result of a trial call: None is accepted and leaves no outputs, so the two found
    // for Measure are gone.
    PythonReference nothing(
        PythonSupport::AnalyseFunction(module.Get(), "Nothing", inputs, outputs, false, PythonSupport::SignatureStyle));
    EXPECT_TRUE(nothing);
    EXPECT_TRUE(outputs.empty()) << "a call returning None has no outputs";
}

TEST_F(PythonAnalysisFixture, ListInputsOnlyInThePluginParameterStyle)
{
    PythonReference module = ImportFixture("signature_style");
    // The same function is analysed twice and only the style differs, so the refusal comes from
    // the style and not from the function.
    EXPECT_FALSE(PythonReference(PythonSupport::AnalyseFunction(module.Get(), "TakesList", inputs, outputs, false,
                                                                PythonSupport::SignatureStyle)));
    EXPECT_EQ(CountLogExact("Input parameter '0' has List type: Not allowed!", LogType::Error), 1);
    PythonReference accepted(PythonSupport::AnalyseFunction(module.Get(), "TakesList", inputs, outputs, false,
                                                            PythonSupport::PluginParameterStyle));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->kind, Kind::KindList);
    EXPECT_EQ(RecordedCalls(module.Get()), "[]") << "no trial call in the PluginParameter style";
}

TEST_F(PythonAnalysisFixture, CleanUpCommentAndDescriptions)
{
    PythonReference module = ImportFixture("signature_style");
    EXPECT_TRUE(PythonReference(PythonSupport::AnalyseCleanUp(module.Get(), "signature_style")));
    EXPECT_EQ(PythonSupport::GetComment(module.Get(), "signature_style"), "<b>Fixture</b> module");

    // The third parameter meets a description that is not a text, and the second one a text with a
    // backslash, which a printable form would show doubled.
    std::vector<ProcessParameter> parameters = {IntParameter("threshold", 10), TextParameter("name", "abc"),
                                                IntParameter("gain", 1)};
    PythonSupport::ReadDescriptions(module.Get(), "InitDescriptions", "signature_style", parameters);
    EXPECT_EQ(parameters[0].description, "Lowest grey value");
    EXPECT_EQ(parameters[1].description, "C:\\temp") << "the text itself, not its printable form";
    EXPECT_EQ(parameters[2].description, "") << "a description that is no text is ignored";
    // Has no check of its own; it adds to the count of log lines below, which must stay at 0.
    PythonSupport::ReadDescriptions(module.Get(), "OutputDescriptions", "signature_style", parameters);

    PythonReference plain = ImportSource("plain", "def Init() -> None:\n    pass\n");
    // The fallback for a module without a Comment function.
    EXPECT_EQ(PythonSupport::GetComment(plain.Get(), "plain"), "Python");
    EXPECT_EQ(CountLog("module", LogType::Error) + CountLog("module", LogType::Warning), 0)
        << "missing optional functions are silent";

    // These functions exist but return nothing, which gives a warning, unlike a function that is
    // absent. The warnings contain the word counted above, so this part has to come after that
    // check.
    PythonReference silent = ImportSource("silent", "def Comment():\n    pass\ndef InputDescriptions() -> None:\n"
                                                    "    pass\n");
    EXPECT_EQ(PythonSupport::GetComment(silent.Get(), "silent"), "Python");
    PythonSupport::ReadDescriptions(silent.Get(), "InputDescriptions", "silent", parameters);
    EXPECT_EQ(CountLogExact("Comment() function in module 'silent' returns output no argument!", LogType::Warning), 1);
    EXPECT_EQ(CountLogExact("Function InputDescriptions() in module 'silent' has not return value!", LogType::Warning),
              1);
}

TEST_F(PythonAnalysisFixture, GetInfoFillsTheListsFromPluginParameters)
{
    PythonReference module = ImportFixture("plugin_parameters");
    // The init list starts with an old entry, so its size of 1 afterwards shows that reading
    // replaces the contents and does not add to them.
    std::vector<ProcessParameter> init = {IntParameter("old", 1)}, input, output;
    // The three lists are passed in the order in which GetInfo returns its own: init, input,
    // output.
    ASSERT_EQ(PythonSupport::CallGetInfo(module.Get(), {&init, &input, &output}), PythonSupport::GetInfoRead)
        << AllLogText();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].name, "threshold");
    EXPECT_EQ(init[0].description, "Lowest grey value");
    EXPECT_EQ(init[0].type, ParameterInt);
    EXPECT_EQ(init[0].intValue, 10);
    EXPECT_EQ(init[0].intMin, 0);
    EXPECT_EQ(init[0].intMax, 255);
    ASSERT_EQ(input.size(), 2u) << "elements of other types are ignored";
    EXPECT_EQ(input[0].type, ParameterReal);
    EXPECT_EQ(input[0].realValue, 1.5);
    EXPECT_EQ(input[0].realMin, 0.5);
    EXPECT_EQ(input[0].realMax, 4.0);
    EXPECT_EQ(input[1].type, ParameterString);
    EXPECT_EQ(input[1].stringValue, "C:\\temp");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].type, ParameterInt) << "a bool is an int";
    EXPECT_EQ(output[0].intValue, 1);

    PythonReference plain = ImportSource("plain", "def Init() -> None:\n    pass\n");
    // A module without GetInfo is told apart from one whose GetInfo fails. The lists are emptied
    // even then, so no values of the module read before can be mistaken for this one's.
    EXPECT_EQ(PythonSupport::CallGetInfo(plain.Get(), {&init, &input, &output}), PythonSupport::GetInfoMissing);
    EXPECT_TRUE(init.empty());
    PythonReference empty = ImportSource("empty", "def GetInfo():\n    return ([], [], [])\n");
    // Three empty lists describe nothing, and the result is a failure, not a successful reading.
    EXPECT_EQ(PythonSupport::CallGetInfo(empty.Get(), {&init, &input, &output}), PythonSupport::GetInfoFailed);
    // A failed call must clean up after itself: an exception left behind would surface in the next
    // Python call, far from its cause.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Broken modules: the text each one logs when it is analysed as a plug-in (Init, CleanUp,
// GetInfo), with no exception left pending.
struct BrokenModule
{
    const char* source;
    // A text to be found in the log. Some cases end at a colon, ahead of the details that Python
    // supplies.
    const char* logged;
};

// PythonAnalysisFixture already brings the gtest base class, so only the parameter interface is
// added here.
class BrokenModules : public PythonAnalysisFixture, public ::testing::WithParamInterface<BrokenModule>
{
};

// Every source goes through all three analyses, whichever of its functions is broken. Checking for
// a pending exception after each one shows which of them left it.
TEST_P(BrokenModules, AreReportedAndLeaveNoExceptionPending)
{
    PythonReference module = ImportSource("broken", GetParam().source);
    // The faults are of a kind that the import does not notice; a source that failed here would
    // never reach the analysis.
    ASSERT_TRUE(module);
    // The returned reference is owned by a temporary and released at once; only the log and the
    // pending exception matter here.
    PythonReference(PythonSupport::AnalyseInit(module.Get(), "broken", PythonSupport::SignatureStyle, inputs));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    PythonReference(PythonSupport::AnalyseCleanUp(module.Get(), "broken"));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    std::vector<ProcessParameter> init, input, output;
    PythonSupport::CallGetInfo(module.Get(), {&init, &input, &output});
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    // The other analyses add lines of their own, for example for a missing CleanUp, so the test
    // asks only that the expected text is among them.
    EXPECT_GE(CountLog(GetParam().logged), 1) << AllLogText();
}

// The __future__ import turns annotations into strings, and the mismatch must still be found. An
// int64 ends at 9223372036854775807, so 2**70 and 2**64 are reported as out of range. In "return
// 1, None" the second value has no usable type and, counted from 0, is Output1. CleanUp() -> int
// is refused for its annotation, though its body returns nothing. Odd can be called, but its
// __signature__ is no signature object, so reading its arguments fails.
INSTANTIATE_TEST_SUITE_P(
    PythonAnalysis, BrokenModules,
    ::testing::Values(
        BrokenModule{"def Init(x: int = 1.0) -> None:\n    pass\n",
                     "Input parameter '0' of function 'Init' has type mismatch with the default value: found type "
                     "Integer with default value of type Float"},
        BrokenModule{"from __future__ import annotations\ndef Init(x: int = 1.0) -> None:\n    pass\n",
                     "Input parameter '0' of function 'Init' has type mismatch with the default value: found type "
                     "Integer with default value of type Float"},
        BrokenModule{"def Init(x) -> None:\n    pass\n",
                     "Input parameter '0' has Unknown type: Please specify it by either explicitly providing it OR by "
                     "default value initialization!"},
        BrokenModule{"def Init(a=1, x: tuple = ()) -> None:\n    pass\n",
                     "Input parameter 1 of function 'Init' has unknown or unsupported type"},
        BrokenModule{"def Init(x=None) -> None:\n    pass\n",
                     "Default value of the input parameter 0 of function 'Init' has unknown or unsupported type"},
        BrokenModule{"def Init(x=[1]) -> None:\n    pass\n", "Input parameter '0' has List type: Not allowed!"},
        BrokenModule{"def Init(x=2**70) -> None:\n    pass\n",
                     "Argument 'x': the integer 1180591620717411303424 lies outside the 64-bit range"},
        BrokenModule{"def Init(threshold=10):\n    return 5\n",
                     "Init() function in module 'broken' returns output arguments: not supported!"},
        BrokenModule{"import numpy\ndef Init(image: numpy.ndarray) -> None:\n    pass\n",
                     "Init() function in module 'broken' returns an array (image?) as input: not supported!"},
        BrokenModule{"def Init():\n    raise ValueError('no camera')\n",
                     "Error while calling function Init() with the found output parameter: ValueError('no camera')"},
        BrokenModule{
            "def Init():\n    return 1, None\n",
            "Output parameter 'Output1' has Unknown type: Please specify it by either explicitly providing it!"},
        BrokenModule{"Init = 5\n", "Init() function in module 'broken' failed"},
        BrokenModule{"def CleanUp() -> None:\n    pass\n",
                     "Cannot find function 'Init': AttributeError(\"module 'broken' has no attribute 'Init'\")"},
        BrokenModule{"def Init() -> None:\n    pass\ndef CleanUp(x=1) -> None:\n    pass\n",
                     "CleanUp() function in module 'broken' expects input arguments: not supported!"},
        BrokenModule{"def Init() -> None:\n    pass\ndef CleanUp() -> int:\n    pass\n",
                     "CleanUp() function in module 'broken' returns output arguments: not supported!"},
        BrokenModule{"def Init() -> None:\n    pass\n", "CleanUp() function in module 'broken' failed"},
        BrokenModule{"def GetInfo(x):\n    return ()\n", "Too many arguments in function 'GetInfo'"},
        BrokenModule{"def GetInfo():\n    return []\n",
                     "Error while calling function GetInfo() with wrong output parameter"},
        BrokenModule{"def GetInfo():\n    raise RuntimeError('no info')\n",
                     "Error while calling function GetInfo() with the found output parameter: RuntimeError('no info')"},
        BrokenModule{"GetInfo = 3\n", "Error in function 'GetInfo': "},
        BrokenModule{"class Odd:\n    __signature__ = 5\n    def __call__(self):\n        return ()\nGetInfo = Odd()\n",
                     "Cannot launch or parse GetFullArgSpec() for function 'GetInfo': "},
        BrokenModule{"class PluginParameter:\n"
                     "    Name = 'big'\n"
                     "    def Get(self):\n        return 2**64\n"
                     "def GetInfo():\n    return ([PluginParameter()],)\n",
                     "PluginParameter 'big': the integer 18446744073709551616 lies outside the 64-bit range"}));
} // namespace
