/*
 * Carries values between C++ and Python: typed arguments are filled from Python objects,
 * parameters or images, turned into a positional tuple for a call, and read back afterwards.
 * CreateArgument picks the class for a kind, and that kind then decides which setter, getter and
 * parameter type apply in the conversions to and from ProcessParameter. Images cross by sharing
 * pixels on the way out, with a capsule keeping them alive, and by copying on the way back. The
 * main thing to watch is reference ownership: plain arguments give a new object for each call,
 * while arrays, lists and dicts lend the one they hold, and CallFunction evens out the difference.
 */
#include "plugins/PythonApi.h"

#include "plugins/PythonArguments.h"

#include "core/Log.h"
#include "plugins/PlugInBase.h"
#include "plugins/PythonReference.h"
#include "plugins/PythonSupport.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// The error handler that lets every byte sequence through a str and back unchanged.
constexpr const char* TextErrors = "surrogateescape";
// The name of the base object that keeps an image's pixels alive for its array.
constexpr const char* ImageCapsuleName = "quorix.image";
// A NumPy array of an image has the image's rows and columns and, for more than one
// channel, a third axis of the channels.
constexpr int PlaneAxes = 2;
constexpr int ChannelAxes = 3;

void LogError(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Error, text);
}

void LogWarning(const std::string& text)
{
    Log::Instance().AddEscaped(LogType::Warning, text);
}

// The NumPy element type of an image depth; every OpenCV depth has one.
int NumpyType(int depth)
{
    switch (depth)
    {
    case CV_8U:
        return NPY_UINT8;
    case CV_8S:
        return NPY_INT8;
    case CV_16U:
        return NPY_UINT16;
    case CV_16S:
        return NPY_INT16;
    case CV_32S:
        return NPY_INT32;
    case CV_32F:
        return NPY_FLOAT32;
    case CV_64F:
        return NPY_FLOAT64;
    // CV_16F is the depth not named above, so it takes the default and ImageDepth maps it back.
    default:
        return NPY_FLOAT16;
    }
}

// The image depth of a NumPy element type; -1 for a type no image has.
int ImageDepth(int numpyType)
{
    switch (numpyType)
    {
    case NPY_UINT8:
        return CV_8U;
    case NPY_INT8:
        return CV_8S;
    case NPY_UINT16:
        return CV_16U;
    case NPY_INT16:
        return CV_16S;
    case NPY_INT32:
        return CV_32S;
    case NPY_FLOAT32:
        return CV_32F;
    case NPY_FLOAT64:
        return CV_64F;
    case NPY_FLOAT16:
        return CV_16F;
    // Types such as bool, int64 or complex end here, and ArrayToMat refuses them on the negative
    // result instead of converting them.
    default:
        return -1;
    }
}

// Gives a new reference, or null with the exception pending when NumPy cannot allocate it.
PyObject* NewEmptyArray()
{
    npy_intp dimensions[PlaneAxes] = {0, 0};
    return PyArray_SimpleNew(PlaneAxes, dimensions, NPY_UINT8);
}

// Runs when the last reference to the capsule goes, normally with the array it is the base of. It
// deletes just the image header; the pixels are freed with it only if no other image still counts
// as a holder. The name must equal the one given to PyCapsule_New, or the pointer is not handed
// out.
void ReleaseImageCapsule(PyObject* capsule)
{
    delete static_cast<cv::Mat*>(PyCapsule_GetPointer(capsule, ImageCapsuleName));
}

// The printable form of an object; empty when it has none.
std::string Representation(PyObject* object)
{
    // A module's own __repr__ may raise. The exception is dropped here because this text serves
    // names, comparisons and log messages, none of which should fail over it.
    PythonReference representation(PyObject_Repr(object));
    std::string text;
    if (!representation)
        PyErr_Clear();
    else
        PythonArguments::ReadText(representation.Get(), text);
    return text;
}

// The printable form without its first and last character.
std::string InnerRepresentation(PyObject* object)
{
    // A tuple (1, 2) gives "1, 2" and the class int gives "class 'int'". A form shorter than two
    // characters, such as that of the number 7, gives an empty text, which also keeps size() - 2
    // from wrapping around.
    const std::string text = Representation(object);
    return text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
}

// Fills the caller's buffer and returns a reference to that same buffer, so the result stays valid
// only as long as the string passed in.
const std::string& UnsupportedArgumentText(const std::string& name, std::string& text)
{
    text = "Argument '" + name + "' cannot be converted to ProcessParameter: Argument type is not supported!";
    return text;
}
} // namespace

// ---- Texts and numbers ----

PyObject* PythonArguments::NewText(const std::string& text)
{
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), TextErrors);
}

bool PythonArguments::ReadText(PyObject* object, std::string& text)
{
    // Cleared before any check, so every failing path leaves an empty text and never the caller's
    // earlier one.
    text.clear();
    if (!object || !PyUnicode_Check(object))
        return false;
    // Plain UTF-8 encoding would raise on the lone surrogates that NewText makes from invalid
    // bytes. With the same error handler on both sides, a byte 0xFF becomes U+DCFF in the str and
    // 0xFF again here.
    PythonReference bytes(PyUnicode_AsEncodedString(object, "utf-8", TextErrors));
    if (!bytes)
    {
        PyErr_Clear();
        return false;
    }
    // The length is passed explicitly because a str may contain null characters, at which a C
    // string would end.
    text.assign(PyBytes_AS_STRING(bytes.Get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.Get())));
    return true;
}

bool PythonArguments::ReadInteger(PyObject* object, int64_t& value, const std::string& what)
{
    // Overflow is reported through this flag without an exception: 2**63 sets it to 1 and -2**63 -
    // 1 sets it to -1, the result being -1 in both cases. It therefore has to be tested before the
    // result is.
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0)
    {
        PyErr_Clear();
        LogError(what + ": the integer " + Representation(object) + " lies outside the 64-bit range");
        return false;
    }
    // -1 is both a legitimate value and the error mark, so only a pending exception tells them
    // apart.
    if (result == -1 && PyErr_Occurred())
    {
        LogError(what + ": " + PythonSupport::GetErrorText());
        return false;
    }
    // Written only after both checks, so a failed read leaves the caller's value untouched.
    value = result;
    return true;
}

// ---- Kinds ----

PythonArguments::ArgumentKind PythonArguments::GetKind(PyObject* object)
{
    if (!object)
        return KindUnknown;
    // Class objects come from annotations such as "gain: float", instances from default values and
    // returned results; both end in the same set of kinds.
    if (PyType_Check(object))
    {
        // Classes are compared by their exact printed form, so a subclass is not recognised here:
        // the class numpy.float64 gives Unknown, although an instance of it passes PyFloat_Check
        // below and gives Float.
        const std::string text = Representation(object);
        static const std::pair<const char*, ArgumentKind> classes[] = {
            {"<class 'int'>", KindInteger}, {"<class 'long'>", KindInteger},   {"<class 'float'>", KindFloat},
            {"<class 'str'>", KindString},  {"<class 'bool'>", KindBoolean},   {"<class 'numpy.ndarray'>", KindArray},
            {"<class 'list'>", KindList},   {"<class 'dict'>", KindDictionary}};
        for (const auto& [name, kind] : classes)
            if (text == name)
                return kind;
        return KindUnknown;
    }
    // Must come before the integer test: bool is a subclass of int, so True would pass
    // PyLong_Check and be taken for an Integer.
    if (PyBool_Check(object))
        return KindBoolean;
    if (PyLong_Check(object))
        return KindInteger;
    if (PyFloat_Check(object))
        return KindFloat;
    if (PyUnicode_Check(object))
        return KindString;
    if (PyArray_Check(object))
        return KindArray;
    if (PyList_Check(object))
        return KindList;
    if (PyDict_Check(object))
        return KindDictionary;
    return KindUnknown;
}

std::unique_ptr<PythonArguments::Argument> PythonArguments::CreateArgument(int kind)
{
    // Array, list and dict arguments start without a Python object; their ToPython makes an empty
    // one when it is first needed.
    switch (kind)
    {
    case KindInteger:
        return std::make_unique<ArgumentInt>();
    case KindFloat:
        return std::make_unique<ArgumentFloat>();
    case KindString:
        return std::make_unique<ArgumentString>();
    case KindBoolean:
        return std::make_unique<ArgumentBoolean>();
    case KindArray:
        return std::make_unique<ArgumentArray>();
    case KindList:
        return std::make_unique<ArgumentList>();
    case KindDictionary:
        return std::make_unique<ArgumentDictionary>();
    default:
        return std::make_unique<Argument>();
    }
}

const char* PythonArguments::GetKindName(int kind)
{
    switch (kind)
    {
    case KindUnknown:
        return "Unknown";
    case KindInteger:
        return "Integer";
    case KindFloat:
        return "Float";
    case KindString:
        return "String";
    case KindBoolean:
        return "Boolean";
    case KindArray:
        return "Array";
    case KindList:
        return "List";
    case KindDictionary:
        return "Dictionary";
    default:
        return "Unsupported";
    }
}

void PythonArguments::SetArgumentName(Argument& argument, PyObject* object)
{
    if (object && PyUnicode_Check(object))
        ReadText(object, argument.name);
    else
        argument.name = object ? InnerRepresentation(object) : std::string();
}

// ---- Parameters ----

bool PythonArguments::SetParameter(const ProcessParameter& parameter, const std::string& context, Argument& argument)
{
    // Shared by both error messages below, so that the log names the context and the parameter
    // whichever check fails.
    const std::string prefix = context + ": Parameter '" + parameter.name + "' cannot be set: ";
    switch (parameter.type)
    {
    case ParameterInt:
        if (argument.kind == KindInteger)
        {
            argument.SetInt(parameter.intValue);
            return true;
        }
        // Python's bool has no parameter type of its own and travels as an Int, the counterpart of
        // the 0 or 1 that ToParameterList writes.
        if (argument.kind == KindBoolean)
        {
            argument.SetBool(parameter.intValue != 0);
            return true;
        }
        break;
    case ParameterReal:
        if (argument.kind == KindFloat)
        {
            argument.SetFloat(parameter.realValue);
            return true;
        }
        break;
    case ParameterString:
        if (argument.kind == KindString)
        {
            argument.SetString(parameter.stringValue);
            return true;
        }
        break;
    default:
        LogError(prefix + "Type is unknown or unsupported!");
        return false;
    }
    LogError(prefix + "Type (" + PlugInBase::GetTypeName(parameter.type) + ") and the Argument type (" +
             GetKindName(argument.kind) + ") mismatch!");
    return false;
}

void PythonArguments::UpdateParameters(const ArgumentVector& arguments, std::vector<ProcessParameter>& parameters)
{
    std::string text;
    // Stops at the shorter of the two lists; surplus arguments or parameters are left alone.
    for (size_t i = 0; i < arguments.size() && i < parameters.size(); ++i)
    {
        const Argument& argument = *arguments[i];
        ProcessParameter& parameter = parameters[i];
        // Both position and name have to agree. A name found at another position is not searched
        // for, and that parameter keeps its value.
        if (argument.name != parameter.name)
            continue;
        switch (argument.kind)
        {
        case KindString:
            parameter.type = ParameterString;
            parameter.stringValue = argument.GetString();
            break;
        case KindInteger:
        case KindBoolean:
        {
            const int64_t value = argument.kind == KindInteger ? argument.GetInt() : (argument.GetBool() ? 1 : 0);
            // A value outside the range is dropped, not clamped: with a range of 0 to 10, a
            // returned 12 leaves the parameter as it was, type included.
            if (parameter.intMin <= value && value <= parameter.intMax)
            {
                parameter.type = ParameterInt;
                parameter.intValue = value;
            }
            break;
        }
        case KindFloat:
        {
            const double value = argument.GetFloat();
            // NaN fails both comparisons, so it never replaces a parameter's value.
            if (parameter.realMin <= value && value <= parameter.realMax)
            {
                parameter.type = ParameterReal;
                parameter.realValue = value;
            }
            break;
        }
        case KindArray:
        case KindDictionary:
            break;
        default:
            LogWarning(UnsupportedArgumentText(argument.name, text));
            break;
        }
    }
}

std::vector<ProcessParameter> PythonArguments::ToParameterList(const ArgumentVector& arguments, bool& ok)
{
    std::vector<ProcessParameter> parameters;
    std::string text;
    for (const auto& argument : arguments)
    {
        ProcessParameter parameter;
        parameter.name = argument->name;
        switch (argument->kind)
        {
        case KindString:
            parameter.type = ParameterString;
            parameter.stringValue = argument->GetString();
            break;
        case KindBoolean:
            parameter.type = ParameterInt;
            parameter.intValue = argument->GetBool() ? 1 : 0;
            // The limits confine the parameter to the two values a bool can take, so
            // UpdateParameters and a round trip through SetParameter stay within them.
            parameter.intMin = 0;
            parameter.intMax = 1;
            break;
        case KindInteger:
            parameter.type = ParameterInt;
            parameter.intValue = argument->GetInt();
            break;
        case KindFloat:
        {
            parameter.type = ParameterReal;
            const double value = argument->GetFloat();
            // Infinity and NaN are not taken over; the parameter then keeps the value it was
            // constructed with.
            if (std::isfinite(value))
                parameter.realValue = value;
            break;
        }
        // Still yields a parameter, which carries the name but keeps the type and value of a newly
        // constructed ProcessParameter.
        case KindUnknown:
            break;
        case KindArray:
        case KindDictionary:
            // Goes on with the outer loop and skips the push_back, so later entries move up: the
            // arguments (image, gain), an Array and a Float, give a list with gain at index 0.
            continue;
        default:
            LogError(UnsupportedArgumentText(argument->name, text));
            // One unsupported argument voids the whole result; the parameters gathered so far are
            // discarded, not returned in part.
            ok = false;
            return {};
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

// ---- Calls ----

PyObject* PythonArguments::CallFunction(PyObject* function, const ArgumentVector& arguments)
{
    if (arguments.empty())
        return PyObject_CallNoArgs(function);
    PythonReference tuple(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
    if (!tuple)
        return nullptr;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        // The kind tells who owns what ToPython returns: plain kinds give a new reference, which
        // the tuple can simply take over, while arrays, lists and dicts give a borrowed one.
        const ArgumentKind kind = arguments[i]->kind;
        PyObject* value = arguments[i]->ToPython();
        if (!value)
        {
            // Null has two meanings: with an exception pending, the conversion failed and the call
            // is given up; without one, the argument has no value. On the early return the partly
            // filled tuple is released along with the items already in it.
            if (PyErr_Occurred())
                return nullptr;
            // An argument without a value of its own (kind Unknown) passes None.
            value = Py_NewRef(Py_None);
        }
        else if (kind == KindArray || kind == KindList || kind == KindDictionary)
            Py_INCREF(value); // the argument keeps holding it; the tuple takes its own
        // PyTuple_SET_ITEM takes the reference over without counting it, hence the one added above
        // for borrowed objects. Without it, releasing the tuple would take away the reference the
        // argument still holds.
        PyTuple_SET_ITEM(tuple.Get(), static_cast<Py_ssize_t>(i), value);
    }
    // The tuple and its items are released on return. Arrays, lists and dicts live on in their
    // arguments, so changes the function makes inside them can be read there afterwards.
    return PyObject_Call(function, tuple.Get(), nullptr);
}

PyObject* PythonArguments::BuildPluginParameterList(const std::vector<ProcessParameter>& parameters,
                                                    PyObject* pluginParameterClass)
{
    if (!pluginParameterClass)
        return nullptr;
    PythonReference list(PyList_New(0));
    if (!list)
        return nullptr;
    for (const ProcessParameter& parameter : parameters)
    {
        PythonReference constructorArguments;
        // In the format strings, N hands the new str over to the tuple without a further
        // reference, and L expects a long long, which is why the 64-bit values are cast for the
        // variadic call.
        switch (parameter.type)
        {
        case ParameterInt:
            constructorArguments.Reset(Py_BuildValue("(NNLLL)", NewText(parameter.name), NewText(parameter.description),
                                                     static_cast<long long>(parameter.intValue),
                                                     static_cast<long long>(parameter.intMin),
                                                     static_cast<long long>(parameter.intMax)));
            break;
        case ParameterReal:
            constructorArguments.Reset(Py_BuildValue("(NNddd)", NewText(parameter.name), NewText(parameter.description),
                                                     parameter.realValue, parameter.realMin, parameter.realMax));
            break;
        case ParameterString:
            constructorArguments.Reset(Py_BuildValue("(NNN)", NewText(parameter.name), NewText(parameter.description),
                                                     NewText(parameter.stringValue)));
            break;
        default:
            continue;
        }
        // Without a constructor tuple the class is not called, and the failure is reported by the
        // same log line as an exception in the constructor. PyList_Append adds a reference of its
        // own, so this one is released at the end of each pass.
        PythonReference object(
            constructorArguments ? PyObject_Call(pluginParameterClass, constructorArguments.Get(), nullptr) : nullptr);
        if (!object || PyList_Append(list.Get(), object.Get()) != 0)
            LogError("Cannot create PluginParameter '" + parameter.name + "': " + PythonSupport::GetErrorText());
    }
    return list.Release();
}

void PythonArguments::ReadPluginParameters(PyObject* list, ArgumentVector& arguments)
{
    arguments.clear();
    if (!list || !PyList_Check(list))
        return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    {
        PyObject* element = PyList_GET_ITEM(list, i);
        // For a class written in Python, tp_name is the bare class name without its module. Any
        // class of that name is accepted, whichever module defines it, while a subclass under
        // another name is not.
        if (std::strcmp(Py_TYPE(element)->tp_name, "PluginParameter") != 0)
            continue;
        PythonReference name(PyObject_GetAttrString(element, "Name"));
        if (!name)
        {
            PyErr_Clear();
            continue;
        }
        // Calls into the module's own code, which may raise; such an element is skipped and the
        // remaining ones are still read.
        PythonReference value(PyObject_CallMethod(element, "Get", nullptr));
        if (!value)
        {
            PyErr_Clear();
            continue;
        }
        std::unique_ptr<Argument> argument;
        // No separate test for bool here: True passes PyLong_Check and gives an Integer argument
        // of value 1, unlike in GetKind.
        if (PyLong_Check(value.Get()))
            argument = CreateArgument(KindInteger);
        else if (PyFloat_Check(value.Get()))
            argument = CreateArgument(KindFloat);
        else if (PyUnicode_Check(value.Get()))
            argument = CreateArgument(KindString);
        else
            continue;
        SetArgumentName(*argument, name.Get());
        // The result is not tested, because ArgumentString also answers false for an empty str,
        // which is a valid value for a parameter.
        argument->FromPython(value.Get());
        arguments.push_back(std::move(argument));
    }
}

// ---- Images ----

PyObject* PythonArguments::MatToArray(const cv::Mat& image)
{
    // Handled first, since an empty image has no pixels for an array to refer to.
    if (image.empty())
        return NewEmptyArray();
    if (image.dims > PlaneAxes)
    {
        LogError("An image of " + std::to_string(image.dims) + " dimensions cannot be handed to Python");
        return nullptr;
    }
    const int channels = image.channels();
    const int axes = channels == 1 ? PlaneAxes : ChannelAxes;
    npy_intp dimensions[ChannelAxes] = {image.rows, image.cols, channels};
    // The array's base object owns a header of its own: the pixels live as long as the
    // array, whatever becomes of the caller's image. Pixels that no image owns are copied.
    auto* owned = new cv::Mat(image.u ? image : image.clone());
    // Strides are in bytes and come from the image, so rows with padding or a region of a larger
    // image need no copy. A continuous 480 x 640 image of three 8-bit channels gives 1920, 3 and
    // 1.
    npy_intp strides[ChannelAxes] = {static_cast<npy_intp>(owned->step[0]), static_cast<npy_intp>(owned->step[1]),
                                     static_cast<npy_intp>(owned->elemSize1())};
    // With a single channel, the step from column to column is the size of one element, for
    // example 2 for 16-bit pixels.
    if (axes == PlaneAxes)
        strides[1] = strides[2];
    PyObject* array = PyArray_New(&PyArray_Type, axes, dimensions, NumpyType(image.depth()), strides, owned->data, 0,
                                  NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr);
    // NumPy does not own memory passed in as data, so until the capsule exists the header has to
    // be deleted by hand on each failure.
    if (!array)
    {
        delete owned;
        return nullptr;
    }
    // From here on the capsule owns the header. The failure path after PyArray_SetBaseObject must
    // therefore not delete it: the released capsule does.
    PyObject* capsule = PyCapsule_New(owned, ImageCapsuleName, ReleaseImageCapsule);
    if (!capsule)
    {
        delete owned;
        Py_DECREF(array);
        return nullptr;
    }
    // Takes the capsule over, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) != 0)
    {
        Py_DECREF(array);
        return nullptr;
    }
    // PyArray_New was told only that the array is writeable and aligned; this derives the
    // contiguity and alignment flags from the actual address and strides, which NumPy routines
    // rely on when they choose a fast path.
    PyArray_UpdateFlags(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_UPDATE_ALL);
    return array;
}

void PythonArguments::PrepareToLend(cv::Mat& image)
{
    // Replaces the caller's own header, so that MatToArray, called later with this image, finds
    // counted pixels and shares them instead of cloning. Empty images need nothing, as their array
    // has no pixels.
    if (!image.empty() && image.u == nullptr)
        image = image.clone();
}

bool PythonArguments::ArrayToMat(PyObject* object, cv::Mat& image)
{
    if (!object || !PyArray_Check(object))
        return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int axes = PyArray_NDIM(array);
    const int depth = ImageDepth(PyArray_TYPE(array));
    // Checked before the dimensions are read, because the third one exists only for arrays of
    // three axes.
    if ((axes != PlaneAxes && axes != ChannelAxes) || depth < 0)
        return false;
    const npy_intp* dimensions = PyArray_DIMS(array);
    const npy_intp channels = axes == ChannelAxes ? dimensions[2] : 1;
    // NumPy sizes are wider than the int that OpenCV uses, so they are checked before the casts
    // below. A third axis of length 0 is refused even when there are no rows.
    if (channels < 1 || channels > CV_CN_MAX || dimensions[0] > std::numeric_limits<int>::max() ||
        dimensions[1] > std::numeric_limits<int>::max())
        return false;
    // An array without rows or columns counts as a success and empties the image, which mirrors
    // the 0 x 0 array MatToArray gives for an empty one.
    if (dimensions[0] == 0 || dimensions[1] == 0)
    {
        image.release();
        return true;
    }
    // In the machine's byte order and without gaps between the elements.
    PythonReference contiguous(PyArray_FromAny(object, PyArray_DescrFromType(PyArray_TYPE(array)), axes, axes,
                                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!contiguous)
    {
        PyErr_Clear();
        return false;
    }
    // A newly allocated image is continuous, just like the converted array, so a single block copy
    // is enough. A uint16 array of shape (4, 5, 3) gives 20 pixels of 6 bytes, 120 bytes in all.
    cv::Mat copy(static_cast<int>(dimensions[0]), static_cast<int>(dimensions[1]),
                 CV_MAKETYPE(depth, static_cast<int>(channels)));
    std::memcpy(copy.data, PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.Get())),
                copy.total() * copy.elemSize());
    // Assigned last, so failures above leave the caller's image alone. Only its header is
    // replaced: other images sharing the old pixels keep them unchanged.
    image = copy;
    return true;
}

// ---- The argument classes ----

PythonArguments::Argument::~Argument() = default;

bool PythonArguments::ArgumentInt::FromPython(PyObject* object)
{
    if (!object || !PyLong_Check(object))
        return false;
    return ReadInteger(object, value, "Argument '" + name + "'");
}

// A new reference, as for the other plain kinds; CallFunction puts it into its tuple without
// counting it again.
PyObject* PythonArguments::ArgumentInt::ToPython()
{
    return PyLong_FromLongLong(value);
}

bool PythonArguments::ArgumentFloat::FromPython(PyObject* object)
{
    if (!object || !PyFloat_Check(object))
        return false;
    // The type check above rules out the error case of PyFloat_AsDouble, so its result needs no
    // test for a pending exception.
    value = PyFloat_AsDouble(object);
    return true;
}

PyObject* PythonArguments::ArgumentFloat::ToPython()
{
    return PyFloat_FromDouble(value);
}

bool PythonArguments::ArgumentString::FromPython(PyObject* object)
{
    ReadText(object, text);
    return !text.empty();
}

PyObject* PythonArguments::ArgumentString::ToPython()
{
    return NewText(text);
}

bool PythonArguments::ArgumentBoolean::FromPython(PyObject* object)
{
    if (!object || !PyBool_Check(object))
        return false;
    // True and False are single objects in Python, so comparing addresses decides the value.
    value = object == Py_True;
    return true;
}

PyObject* PythonArguments::ArgumentBoolean::ToPython()
{
    return Py_NewRef(value ? Py_True : Py_False);
}

PythonArguments::ArgumentArray::~ArgumentArray()
{
    Py_XDECREF(array);
}

// Always succeeds: an object of the wrong type is replaced by an empty array, whereas the plain
// kinds report it with false. Callers cannot detect a mismatch from the result.
bool PythonArguments::ArgumentArray::FromPython(PyObject* object)
{
    Py_CLEAR(array);
    array = object && PyArray_Check(object) ? Py_NewRef(object) : NewEmptyArray();
    return true;
}

void PythonArguments::ArgumentArray::SetMat(const cv::Mat& image)
{
    Py_CLEAR(array);
    // Null for an image of more than two dimensions; the next ToPython then supplies an empty
    // array in its place.
    array = MatToArray(image);
}

// Lends the held reference: a caller that passes it to something taking ownership must add one
// first, as CallFunction does. Null means the empty array could not be made, with the exception
// pending.
PyObject* PythonArguments::ArgumentArray::ToPython()
{
    if (!array)
        array = NewEmptyArray();
    return array;
}

bool PythonArguments::ArgumentArray::GetMat(cv::Mat& image) const
{
    // With no array held, this gives false and leaves the image as it was.
    return ArrayToMat(array, image);
}

PythonArguments::ArgumentList::~ArgumentList()
{
    Py_XDECREF(list);
}

// Shares the caller's list instead of copying it, so later changes to that list show through this
// argument. Like the array version, it answers true for an object of another type as well.
bool PythonArguments::ArgumentList::FromPython(PyObject* object)
{
    Py_CLEAR(list);
    list = object && PyList_Check(object) ? Py_NewRef(object) : PyList_New(0);
    return true;
}

// The list made here is kept, so repeated calls lend the same object and anything a function
// appends to it stays visible.
PyObject* PythonArguments::ArgumentList::ToPython()
{
    if (!list)
        list = PyList_New(0);
    return list;
}

PythonArguments::ArgumentDictionary::~ArgumentDictionary()
{
    Py_XDECREF(dictionary);
}

bool PythonArguments::ArgumentDictionary::FromPython(PyObject* object)
{
    Py_CLEAR(dictionary);
    dictionary = object && PyDict_Check(object) ? Py_NewRef(object) : PyDict_New();
    return true;
}

// Follows the same lending rule as lists and arrays, which is why CallFunction treats the three
// kinds alike.
PyObject* PythonArguments::ArgumentDictionary::ToPython()
{
    if (!dictionary)
        dictionary = PyDict_New();
    return dictionary;
}
