/*
 * Checks the conversions between C++ values and Python objects: kinds, typed arguments, process
 * parameters, function calls and images shared as NumPy arrays. A test creates an argument, fills
 * it through a C++ setter or from a Python object, and then reads it on the other side, comparing
 * values, the Python repr, pixel addresses or the number of log lines. The fixture modules
 * "images" and "plugin_parameters" play the Python side. What ToPython returns belongs to the
 * argument, so the tests use it without releasing it, while new references are owned by a
 * PythonReference.
 */
#include "PythonFixture.h"

#include <opencv2/core.hpp>

#include <cstring>
#include <limits>
#include <vector>

namespace
{
using Kind = PythonSupport::ArgumentKind;

class PythonArgumentFixture : public PythonFixture
{
  protected:
    // Names the arguments by position, so the first is "a0" and the third "a2". The tests below
    // rely on these names, both to pair arguments with parameters and to find the log line of one
    // argument.
    static PythonSupport::ArgumentVector Arguments(std::initializer_list<Kind> kinds)
    {
        PythonSupport::ArgumentVector arguments;
        int index = 0;
        for (Kind kind : kinds)
        {
            arguments.push_back(PythonSupport::CreateArgument(kind));
            arguments.back()->name = "a" + std::to_string(index++);
        }
        return arguments;
    }
};

// One Python expression and the kind expected for it. The expression may yield a value or a class,
// as GetKind takes both: "1" and "int" both give KindInteger.
struct KindCase
{
    const char* expression;
    Kind kind;
};

class KindOfObjects : public PythonArgumentFixture, public ::testing::WithParamInterface<KindCase>
{
};

TEST_P(KindOfObjects, FollowTheValueOrTheClass)
{
    PythonReference object = Evaluate(GetParam().expression);
    EXPECT_EQ(PythonSupport::GetKind(object.Get()), GetParam().kind)
        << GetParam().expression << " is " << PythonSupport::GetKindName(PythonSupport::GetKind(object.Get()));
}

// Python's bool is a subclass of int, so "True" gives KindBoolean only if GetKind tells booleans
// apart before it accepts integers. Values without a kind of their own, such as a tuple, None or
// bytes, give KindUnknown and not an error.
INSTANTIATE_TEST_SUITE_P(
    PythonArguments, KindOfObjects,
    ::testing::Values(KindCase{"True", Kind::KindBoolean}, KindCase{"1", Kind::KindInteger},
                      KindCase{"1.0", Kind::KindFloat}, KindCase{"'abc'", Kind::KindString},
                      KindCase{"[]", Kind::KindList}, KindCase{"{}", Kind::KindDictionary},
                      KindCase{"()", Kind::KindUnknown}, KindCase{"None", Kind::KindUnknown},
                      KindCase{"b'x'", Kind::KindUnknown}, KindCase{"numpy.zeros((2, 2))", Kind::KindArray},
                      // A NumPy integer scalar is no Python int; a NumPy float64 is a float.
                      KindCase{"numpy.int64(3)", Kind::KindUnknown}, KindCase{"numpy.float64(3)", Kind::KindFloat},
                      KindCase{"int", Kind::KindInteger}, KindCase{"bool", Kind::KindBoolean},
                      KindCase{"float", Kind::KindFloat}, KindCase{"str", Kind::KindString},
                      KindCase{"numpy.ndarray", Kind::KindArray}, KindCase{"dict", Kind::KindDictionary},
                      KindCase{"tuple", Kind::KindUnknown}));

TEST_F(PythonArgumentFixture, KindNamesAndTheArgumentClassOfEachKind)
{
    // The position in this table is the numeric value of the kind, so names[2] must be the name of
    // kind 2. A new kind needs an entry here and a higher loop bound.
    const char* names[] = {"Unknown", "Integer", "Float", "String", "Boolean", "Array", "List", "Dictionary"};
    for (int kind = 0; kind < 8; ++kind)
    {
        EXPECT_STREQ(PythonSupport::GetKindName(kind), names[kind]);
        const auto argument = PythonSupport::CreateArgument(kind);
        EXPECT_EQ(argument->kind, kind);
        EXPECT_EQ(argument->name, "");
    }
    // 8 is the first number past the table. Its name differs from that of kind 0, which is
    // "Unknown", whereas CreateArgument turns a number out of range into a usable argument of
    // KindUnknown.
    EXPECT_STREQ(PythonSupport::GetKindName(8), "Unsupported");
    EXPECT_EQ(PythonSupport::CreateArgument(9)->kind, Kind::KindUnknown);
}

TEST_F(PythonArgumentFixture, ScalarArgumentsTakeOnlyTheirOwnKind)
{
    auto number = PythonSupport::CreateArgument(Kind::KindFloat);
    // A refused object leaves the argument as it was: here the initial 0.0, and further down the
    // integer 1 after 2.0 was refused.
    EXPECT_FALSE(number->FromPython(Evaluate("3").Get())) << "a Float argument does not take an int";
    EXPECT_EQ(number->GetFloat(), 0.0);
    EXPECT_TRUE(number->FromPython(Evaluate("numpy.float64(2.5)").Get()));
    EXPECT_EQ(number->GetFloat(), 2.5);

    auto integer = PythonSupport::CreateArgument(Kind::KindInteger);
    // True is an int to Python, so an Integer argument takes it as 1. The reverse does not hold: a
    // Boolean argument refuses the int 1.
    EXPECT_TRUE(integer->FromPython(Py_True));
    EXPECT_EQ(integer->GetInt(), 1);
    EXPECT_FALSE(integer->FromPython(Evaluate("2.0").Get()));
    EXPECT_EQ(integer->GetInt(), 1);

    auto flag = PythonSupport::CreateArgument(Kind::KindBoolean);
    EXPECT_FALSE(flag->FromPython(Evaluate("1").Get())) << "only True and False";
    EXPECT_TRUE(flag->FromPython(Py_True));
    EXPECT_TRUE(flag->GetBool());

    auto text = PythonSupport::CreateArgument(Kind::KindString);
    EXPECT_TRUE(text->FromPython(Evaluate("'abc'").Get()));
    EXPECT_EQ(text->GetString(), "abc");
    // The empty text is a special case: FromPython returns false and yet replaces the held "abc"
    // by an empty string. A caller cannot read false as "value unchanged" for a String argument.
    EXPECT_FALSE(text->FromPython(Evaluate("''").Get()));
    EXPECT_EQ(text->GetString(), "");
    EXPECT_FALSE(text->FromPython(nullptr));

    // Unlike a String argument, these three accept a null object. Each then hands out an empty
    // array, list or dict, so that a Python function still receives an object of the expected
    // kind.
    for (Kind kind : {Kind::KindArray, Kind::KindList, Kind::KindDictionary})
    {
        auto holder = PythonSupport::CreateArgument(kind);
        EXPECT_TRUE(holder->FromPython(nullptr));
        EXPECT_EQ(PythonSupport::GetKind(holder->ToPython()), kind) << "an empty object of its kind";
    }
    // Checked after all the refusals above: an exception left pending would surface in some later,
    // unrelated Python call.
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(PythonArgumentFixture, IntegersBeyondSixtyFourBitsAreReportedAndCleared)
{
    auto integer = PythonSupport::CreateArgument(Kind::KindInteger);
    integer->name = "count";
    // Starts from a value other than the default, so that the check after the failed conversion
    // can tell "kept" from "reset to 0".
    integer->SetInt(7);
    // The largest 64-bit integer is 2**63 - 1 = 9223372036854775807, so 2**63 is too large by one.
    EXPECT_FALSE(integer->FromPython(Evaluate("2**63").Get()));
    EXPECT_EQ(integer->GetInt(), 7);
    EXPECT_EQ(PyErr_Occurred(), nullptr) << "no exception left pending";
    EXPECT_EQ(
        CountLog("Argument 'count': the integer 9223372036854775808 lies outside the 64-bit range", LogType::Error), 1);
    // Python reads this as -(2**63), which is exactly the smallest 64-bit integer and therefore
    // still fits.
    EXPECT_TRUE(integer->FromPython(Evaluate("-2**63").Get()));
    EXPECT_EQ(integer->GetInt(), std::numeric_limits<int64_t>::min());
}

TEST_F(PythonArgumentFixture, TextsSurviveAnyNumberOfRoundTripsUnchanged)
{
    PythonReference images = ImportFixture("images");
    PythonReference echo(PyObject_GetAttrString(images.Get(), "Echo"));
    // The texts cover a backslash, both quotes with a newline, multi-byte UTF-8 and bytes that are
    // not valid UTF-8. The third literal is split because a hexadecimal escape takes in every hex
    // digit that follows: unsplit, the letter e would become part of \x9F.
    for (const std::string& original : {std::string("C:\\temp"), std::string("quote ' and \" and \n"),
                                        std::string("Gr\xC3\xBC\xC3\x9F"
                                                    "e \xE2\x82\xAC"),
                                        std::string("not UTF-8 \xFF\xFE")})
    {
        auto argument = PythonSupport::CreateArgument(Kind::KindString);
        argument->SetString(original);
        // Repeating the trip exposes changes that build up. If escaping were applied without being
        // undone, "C:\temp" would gain backslashes on each pass.
        for (int trip = 0; trip < 3; ++trip)
        {
            PythonSupport::ArgumentVector arguments;
            // The vector takes the argument over for the call, which leaves the variable empty
            // until a new argument is created for the result.
            arguments.push_back(std::move(argument));
            PythonReference result(PythonSupport::CallFunction(echo.Get(), arguments));
            ASSERT_TRUE(result) << PythonSupport::GetErrorText();
            argument = PythonSupport::CreateArgument(Kind::KindString);
            // Echo returns its arguments as a tuple. PyTuple_GetItem only lends the item, so the
            // result must stay alive until FromPython has read it.
            argument->FromPython(PyTuple_GetItem(result.Get(), 0));
        }
        EXPECT_EQ(argument->GetString(), original);
    }
    // After C++ has read the literal, Python sees 'C:\\temp', which is the text C:\temp with a
    // single backslash. The name is set from that text whatever the kind of the argument, here an
    // Integer.
    PythonReference text = Evaluate("'C:\\\\temp'");
    auto named = PythonSupport::CreateArgument(Kind::KindInteger);
    PythonSupport::SetArgumentName(*named, text.Get());
    EXPECT_EQ(named->name, "C:\\temp");
}

TEST_F(PythonArgumentFixture, ParametersSetArgumentsOfTheMatchingKind)
{
    ProcessParameter zero = IntParameter("flag", 0);
    auto flag = PythonSupport::CreateArgument(Kind::KindBoolean);
    // Set to true first, so that the false expected after the parameter value 0 can only come from
    // SetParameter.
    flag->SetBool(true);
    EXPECT_TRUE(PythonSupport::SetParameter(zero, "Proc.Init", *flag));
    EXPECT_FALSE(flag->GetBool());

    auto text = PythonSupport::CreateArgument(Kind::KindString);
    EXPECT_TRUE(PythonSupport::SetParameter(TextParameter("label", "C:\\temp"), "Processing", *text));
    EXPECT_EQ(text->GetString(), "C:\\temp");

    // A Real parameter is not rounded into an Integer argument: 1.5 is refused and logged with
    // both type names. The second argument of SetParameter becomes the prefix of that message.
    ProcessParameter real = RealParameter("gain", 1.5, 0.0, 10.0);
    auto integer = PythonSupport::CreateArgument(Kind::KindInteger);
    EXPECT_FALSE(PythonSupport::SetParameter(real, "Processing", *integer));
    EXPECT_EQ(CountLogExact("Processing: Parameter 'gain' cannot be set: Type (Real) and the Argument type "
                            "(Integer) mismatch!",
                            LogType::Error),
              1);
    // The type is left as default-constructed, which SetParameter refuses before any comparison of
    // types. The message therefore differs from the mismatch above.
    ProcessParameter unknown;
    unknown.name = "odd";
    EXPECT_FALSE(PythonSupport::SetParameter(unknown, "Com.Pre", *integer));
    EXPECT_EQ(CountLogExact("Com.Pre: Parameter 'odd' cannot be set: Type is unknown or unsupported!", LogType::Error),
              1);
}

TEST_F(PythonArgumentFixture, ArgumentValuesGoIntoParametersOfTheSameNameWithinTheirRange)
{
    auto arguments = Arguments(
        {Kind::KindInteger, Kind::KindFloat, Kind::KindBoolean, Kind::KindString, Kind::KindArray, Kind::KindList});
    arguments[0]->SetInt(50);
    arguments[1]->SetFloat(0.5);
    arguments[2]->SetBool(true);
    arguments[3]->SetString("text");
    // The names decide the pairing, not the positions. "a3" has no partner because the fourth
    // parameter is called "other", so the text in arguments[3] goes nowhere.
    std::vector<ProcessParameter> parameters = {IntParameter("a0", 5, 0, 10), RealParameter("a1", 2.0, 0.0, 10.0),
                                                IntParameter("a2", 0),        IntParameter("other", 1),
                                                IntParameter("a4", 3),        IntParameter("a5", 4)};
    // A value out of range is dropped and not clamped: a0 stays 5 and does not become 10. For a1,
    // 0.5 lies within 0..10 and replaces 2.0, and the boolean a2 arrives as the integer 1.
    PythonSupport::UpdateParameters(arguments, parameters);
    EXPECT_EQ(parameters[0].intValue, 5) << "50 lies outside 0..10";
    EXPECT_EQ(parameters[1].realValue, 0.5);
    EXPECT_EQ(parameters[2].intValue, 1);
    EXPECT_EQ(parameters[3].type, ParameterInt) << "another name at the same position is left alone";
    EXPECT_EQ(parameters[4].intValue, 3) << "arrays are skipped silently";
    // An unsupported list costs only a warning here and the other parameters are still updated.
    // ToParameterList logs the same text as an error and gives up.
    EXPECT_EQ(CountLog("Argument 'a5' cannot be converted to ProcessParameter: Argument type is not supported!",
                       LogType::Warning),
              1);
    EXPECT_EQ(CountLog("Argument 'a4'"), 0);
}

TEST_F(PythonArgumentFixture, NewParameterListsLeaveArraysOutAndRefuseLists)
{
    auto arguments = Arguments({Kind::KindInteger, Kind::KindArray, Kind::KindBoolean, Kind::KindFloat});
    arguments[0]->SetInt(-4);
    arguments[2]->SetBool(true);
    arguments[3]->SetFloat(std::numeric_limits<double>::infinity());
    bool ok = true;
    const auto parameters = PythonSupport::ToParameterList(arguments, ok);
    EXPECT_TRUE(ok);
    // The array a1 is left out without a gap, so positions shift: a0, a2 and a3 become entries 0,
    // 1 and 2. The boolean a2 turns into an integer parameter limited to 0..1.
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[0].type, ParameterInt);
    EXPECT_EQ(parameters[0].intValue, -4);
    EXPECT_EQ(parameters[1].name, "a2");
    EXPECT_EQ(parameters[1].intValue, 1);
    EXPECT_EQ(parameters[1].intMin, 0);
    EXPECT_EQ(parameters[1].intMax, 1);
    EXPECT_EQ(parameters[2].type, ParameterReal);
    EXPECT_EQ(parameters[2].realValue, 0.0) << "a value beyond the double range becomes 0";

    auto withList = Arguments({Kind::KindInteger, Kind::KindList});
    // One list spoils the whole result: although a0 alone could be converted, nothing is returned.
    // The flag is still true from the first call, so the false below must have been set by this
    // one.
    EXPECT_TRUE(PythonSupport::ToParameterList(withList, ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(CountLog("Argument 'a1' cannot be converted to ProcessParameter: Argument type is not supported!",
                       LogType::Error),
              1);
}

TEST_F(PythonArgumentFixture, FunctionsAreCalledWithTheArgumentsInVectorOrder)
{
    PythonReference images = ImportFixture("images");
    PythonReference echo(PyObject_GetAttrString(images.Get(), "Echo"));
    PythonReference none(PythonSupport::CallFunction(echo.Get(), {}));
    EXPECT_EQ(Repr(none.Get()), "()");

    // The dictionary and the unknown argument are left unset on purpose: they reach Python as {}
    // and None, so each argument keeps its position in the call.
    auto arguments = Arguments({Kind::KindInteger, Kind::KindString, Kind::KindDictionary, Kind::KindUnknown});
    arguments[0]->SetInt(3);
    arguments[1]->SetString("x");
    PythonReference result(PythonSupport::CallFunction(echo.Get(), arguments));
    EXPECT_EQ(Repr(result.Get()), "(3, 'x', {}, None)");
    PyObject* dictionary = arguments[2]->ToPython();
    // Compares addresses and not contents. Because the same dict is passed on, entries that a
    // Python function adds to it can be seen through the argument afterwards.
    EXPECT_EQ(PyTuple_GetItem(result.Get(), 2), dictionary) << "the held dict itself is handed over";

    PythonReference failing = Evaluate("lambda: 1 / 0");
    // A failed call returns null and leaves the exception pending. GetErrorText then turns it into
    // text.
    EXPECT_FALSE(PythonReference(PythonSupport::CallFunction(failing.Get(), {})));
    EXPECT_EQ(PythonSupport::GetErrorText(), "ZeroDivisionError('division by zero')");
}

TEST_F(PythonArgumentFixture, PluginParameterListsCarryIntRealAndStringParameters)
{
    PythonReference module = ImportFixture("plugin_parameters");
    PythonReference parameterClass(PyObject_GetAttrString(module.Get(), "PluginParameter"));
    ProcessParameter unknown;
    unknown.name = "odd";
    // The parameter of unknown type stands in the middle to show that it is skipped without ending
    // the list: four parameters yield three Python objects.
    const std::vector<ProcessParameter> parameters = {IntParameter("threshold", 7, -3, 9), unknown,
                                                      TextParameter("folder", "C:\\temp"),
                                                      RealParameter("gain", 0.5, 0.25, 4.0)};
    EXPECT_EQ(PythonSupport::BuildPluginParameterList(parameters, nullptr), nullptr);
    PythonReference list(PythonSupport::BuildPluginParameterList(parameters, parameterClass.Get()));
    ASSERT_TRUE(list);
    PythonReference described = Call(module.Get(), "Describe", PythonReference(PyTuple_Pack(1, list.Get())).Get());
    // Each tuple ends with value, minimum and maximum; a text has no range and shows None twice.
    // The four backslashes are C++ for the two that the repr prints for a single one.
    EXPECT_EQ(Repr(described.Get()),
              "[('PluginParameter', 'threshold', '', 7, -3, 9), ('PluginParameter', 'folder', '', 'C:\\\\temp', None, "
              "None), ('PluginParameter', 'gain', '', 0.5, 0.25, 4.0)]");

    // The vector starts with an unrelated argument and the list gets a trailing None. Finding
    // exactly three arguments afterwards shows that the old content is replaced and that an entry
    // which is no parameter is skipped.
    PythonSupport::ArgumentVector arguments = Arguments({Kind::KindList});
    PyList_Append(list.Get(), Py_None);
    PythonSupport::ReadPluginParameters(list.Get(), arguments);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0]->kind, Kind::KindInteger);
    EXPECT_EQ(arguments[0]->name, "threshold");
    EXPECT_EQ(arguments[0]->GetInt(), 7);
    EXPECT_EQ(arguments[1]->GetString(), "C:\\temp");
    EXPECT_EQ(arguments[2]->kind, Kind::KindFloat);
    EXPECT_EQ(arguments[2]->GetFloat(), 0.5);
}

// ---- Images ----

struct ImageCase
{
    int type;
    // Written as Python prints the tuple. An image with one channel has only rows and columns,
    // with no trailing 1.
    const char* shape;
    const char* dtype;
};

class ImagesAsArrays : public PythonArgumentFixture, public ::testing::WithParamInterface<ImageCase>
{
};

TEST_P(ImagesAsArrays, HaveTheImageShapeAndElementTypeAndComeBackUnchanged)
{
    cv::Mat image(4, 6, GetParam().type);
    // The upper bound is exclusive, so the values stay below 100 and fit every element type of the
    // cases, even int8 with its limit of 127.
    cv::randu(image, 0, 100);
    PythonReference images = ImportFixture("images");
    auto argument = PythonSupport::CreateArgument(Kind::KindArray);
    argument->SetMat(image);
    PythonReference description =
        Call(images.Get(), "Describe", PythonReference(PyTuple_Pack(1, argument->ToPython())).Get());
    EXPECT_EQ(Repr(description.Get()),
              std::string("(") + GetParam().shape + ", '" + GetParam().dtype + "', True, True)");
    EXPECT_EQ(PyArray_DATA(reinterpret_cast<PyArrayObject*>(argument->ToPython())), image.data)
        << "the pixels are shared";

    cv::Mat back;
    // GetMat is called on the array class, hence the cast, which holds because the argument was
    // created with KindArray. Its result has pixels of its own, unlike the array that Python sees.
    ASSERT_TRUE(static_cast<PythonSupport::ArgumentArray&>(*argument).GetMat(back));
    EXPECT_EQ(back.type(), image.type());
    EXPECT_NE(back.data, image.data);
    // The infinity norm is the largest single difference, so 0 means that every element is equal.
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
}

// Each element type from CV_8U to CV_16F appears once, with one to four channels spread over the
// cases.
INSTANTIATE_TEST_SUITE_P(
    PythonArguments, ImagesAsArrays,
    ::testing::Values(ImageCase{CV_8UC3, "(4, 6, 3)", "uint8"}, ImageCase{CV_8SC1, "(4, 6)", "int8"},
                      ImageCase{CV_16UC1, "(4, 6)", "uint16"}, ImageCase{CV_16SC2, "(4, 6, 2)", "int16"},
                      ImageCase{CV_32SC1, "(4, 6)", "int32"}, ImageCase{CV_32FC1, "(4, 6)", "float32"},
                      ImageCase{CV_64FC4, "(4, 6, 4)", "float64"}, ImageCase{CV_16FC1, "(4, 6)", "float16"}));

TEST_F(PythonArgumentFixture, AWriteInPythonChangesTheImage)
{
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    PythonReference images = ImportFixture("images");
    auto argument = PythonSupport::CreateArgument(Kind::KindArray);
    argument->SetMat(image);
    // The array belongs to the argument, so it is wrapped with Borrow. The plain constructor takes
    // over a reference, which would be one too many to give back.
    PythonReference array = PythonReference::Borrow(argument->ToPython());
    PythonReference description = Call(images.Get(), "Describe", PythonReference(PyTuple_Pack(1, array.Get())).Get());
    EXPECT_EQ(Repr(description.Get()), "((480, 640, 3), 'uint8', True, True)");
    EXPECT_EQ(*static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.Get()))), image.data[0]);

    Call(images.Get(), "Fill", PythonReference(Py_BuildValue("(Oi)", array.Get(), 9)).Get());
    // countNonZero accepts one channel only, so reshape(1) views the 640 pixels of a row as 1920
    // single values. The comparison marks each value other than 9, and none may be marked.
    EXPECT_EQ(cv::countNonZero(image.reshape(1) != 9), 0);
}

TEST_F(PythonArgumentFixture, AnArrayAModuleKeepsOutlivesTheImage)
{
    PythonReference images = ImportFixture("images");
    {
        cv::Mat image(480, 640, CV_8UC3, cv::Scalar(1, 1, 1));
        auto argument = PythonSupport::CreateArgument(Kind::KindArray);
        argument->SetMat(image);
        Call(images.Get(), "Keep", PythonReference(PyTuple_Pack(1, argument->ToPython())).Get());
        // With the image and the argument both gone, only the array kept by the module can still
        // hold the pixels.
        image.release();
        argument.reset();
    }
    // Freed pixels would be a use after free under AddressSanitizer.
    PythonReference sum = Call(images.Get(), "KeptSum", PythonReference(PyTuple_New(0)).Get());
    // Every byte was set to 1, so the sum equals the number of bytes, 921600.
    EXPECT_EQ(PyLong_AsLong(sum.Get()), 480 * 640 * 3);
}

TEST_F(PythonArgumentFixture, AnImageOverForeignPixelsIsCopied)
{
    PythonReference images = ImportFixture("images");
    {
        // A cv::Mat built over outside memory does not own it and cannot keep it alive. The array
        // therefore needs a copy, which the sum of 20 * 10 * 2 = 400 confirms after the vector is
        // gone.
        std::vector<uint8_t> pixels(20 * 10, 2);
        cv::Mat image(20, 10, CV_8UC1, pixels.data());
        auto argument = PythonSupport::CreateArgument(Kind::KindArray);
        argument->SetMat(image);
        EXPECT_NE(PyArray_DATA(reinterpret_cast<PyArrayObject*>(argument->ToPython())), pixels.data());
        Call(images.Get(), "Keep", PythonReference(PyTuple_Pack(1, argument->ToPython())).Get());
    }
    PythonReference sum = Call(images.Get(), "KeptSum", PythonReference(PyTuple_New(0)).Get());
    EXPECT_EQ(PyLong_AsLong(sum.Get()), 20 * 10 * 2);
}

TEST_F(PythonArgumentFixture, ARegionOfAnImageFollowsTheImageRows)
{
    cv::Mat image(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    // The rectangle is given as x, y, width, height: columns 2 to 5 of rows 3 and 4. In Python the
    // rows come first, so the shape is (2, 4, 3).
    cv::Mat region = image(cv::Rect(2, 3, 4, 2));
    PythonReference images = ImportFixture("images");
    auto argument = PythonSupport::CreateArgument(Kind::KindArray);
    argument->SetMat(region);
    PythonReference description =
        Call(images.Get(), "Describe", PythonReference(PyTuple_Pack(1, argument->ToPython())).Get());
    // The first flag is True for the whole images above and False here: a row of the region uses
    // 12 bytes, but the next one starts 24 bytes later, in step with the full image.
    EXPECT_EQ(Repr(description.Get()), "((2, 4, 3), 'uint8', False, True)");
    Call(images.Get(), "Fill", PythonReference(Py_BuildValue("(Oi)", argument->ToPython(), 5)).Get());
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 2 * 4 * 3) << "only the region changed";
    EXPECT_EQ(region.at<cv::Vec3b>(1, 3), cv::Vec3b(5, 5, 5));

    cv::Mat back;
    // The copy made by ArrayToMat drops the gaps between the rows, so the result is continuous
    // even though its source is not.
    ASSERT_TRUE(PythonSupport::ArrayToMat(argument->ToPython(), back));
    EXPECT_TRUE(back.isContinuous());
    EXPECT_EQ(back.size(), cv::Size(4, 2));
}

TEST_F(PythonArgumentFixture, EmptyImagesAndArraysOfOtherTypes)
{
    auto argument = PythonSupport::CreateArgument(Kind::KindArray);
    // An empty image becomes a real array with no elements and not None, so Python code can still
    // ask for its shape.
    argument->SetMat(cv::Mat());
    EXPECT_EQ(Repr(argument->ToPython()), "array([], shape=(0, 0), dtype=uint8)");
    cv::Mat image(2, 2, CV_8UC1);
    // Three refusals: an element type with no counterpart in the cases above, an array with one
    // dimension, and a list. The image passed in starts as 2 x 2 so that an overwrite would show.
    EXPECT_FALSE(PythonSupport::ArrayToMat(Evaluate("numpy.zeros((2, 2), dtype=numpy.int64)").Get(), image));
    EXPECT_FALSE(PythonSupport::ArrayToMat(Evaluate("numpy.zeros(4)").Get(), image));
    EXPECT_FALSE(PythonSupport::ArrayToMat(Evaluate("[1, 2]").Get(), image));
    EXPECT_EQ(image.size(), cv::Size(2, 2)) << "left alone";
    // '>u2' stores the high byte first. Element (1, 2) is 1 * 3 + 2 = 5; taken over without
    // swapping, a little-endian machine would read it as 1280.
    ASSERT_TRUE(PythonSupport::ArrayToMat(Evaluate("numpy.arange(6, dtype='>u2').reshape(2, 3)").Get(), image));
    EXPECT_EQ(image.type(), CV_16UC1);
    EXPECT_EQ(image.at<uint16_t>(1, 2), 5) << "in the machine's byte order";
}
} // namespace
