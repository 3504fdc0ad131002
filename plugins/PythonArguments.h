#pragma once

#include "plugin-api/ProcessParameter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _object;
using PyObject = _object;

namespace cv
{
class Mat;
}

// The values exchanged with the functions of Python modules: one typed argument per input
// or output of a module function, the kind of any Python object, the call of a module
// function with an argument vector, the exchange with ProcessParameter lists and with the
// PluginParameter objects of modules that describe their parameters themselves, and
// images as NumPy arrays. Reached as members of PythonSupport, which derives from it.
//
// Every operation here expects the calling thread to hold the interpreter lock
// (PythonSupport::InterpreterLock or PythonSupport::PythonLock), and so do the
// destructors of arguments that hold Python objects.
//
// Texts cross as exact UTF-8: a str gives its text, a text gives the same str back, so a
// value survives any number of round trips. Bytes that are not UTF-8 travel as Python's
// surrogate escapes (as file names do) and come back unchanged.
class PythonArguments
{
  public:
    enum ArgumentKind : int32_t
    {
        KindUnknown = 0,
        KindInteger = 1,
        KindFloat = 2,
        KindString = 3,
        KindBoolean = 4,
        KindArray = 5,
        KindList = 6,
        KindDictionary = 7,
    };

    class Argument;
    class ArgumentInt;
    class ArgumentFloat;
    class ArgumentString;
    class ArgumentBoolean;
    class ArgumentArray;
    class ArgumentList;
    class ArgumentDictionary;

    // Owned arguments; clearing the vector destroys them.
    using ArgumentVector = std::vector<std::unique_ptr<Argument>>;

    // The kind of a Python object (null: Unknown). A class object gives the kind of its
    // instances (int, float, str, bool, numpy.ndarray, list, dict); an instance gives its
    // own: exactly bool is Boolean, other ints Integer, floats and their subclasses
    // (numpy.float64) Float, str String, NumPy arrays Array, lists List, dicts Dictionary;
    // anything else (None, tuples, bytes, NumPy integer scalars) is Unknown.
    static ArgumentKind GetKind(PyObject* object);
    // A new argument of the kind's class with an empty name and its initial value; a kind
    // outside 1 to 7 gives a base argument of kind Unknown.
    static std::unique_ptr<Argument> CreateArgument(int kind);
    // "Unknown", "Integer", "Float", "String", "Boolean", "Array", "List", "Dictionary";
    // "Unsupported" for any other value.
    static const char* GetKindName(int kind);
    // The argument's name from a Python object: a str gives its text; any other object
    // its printable form without the first and the last character.
    static void SetArgumentName(Argument& argument, PyObject* object);

    // Sets the argument from the parameter: Int on Integer (Boolean: value not 0), Real on
    // Float, String on String; any other pairing is logged as an error with the context
    // ("Proc.Init", "Processing", "Com.Init", ...) and gives false. No range check.
    static bool SetParameter(const ProcessParameter& parameter, const std::string& context, Argument& argument);
    // Copies argument values into the parameters at the same positions and with the same
    // names, within each parameter's range.
    static void UpdateParameters(const ArgumentVector& arguments, std::vector<ProcessParameter>& parameters);
    // One new parameter per argument (none for Array and Dictionary). A List or unknown
    // kind logs an error, clears `ok` and gives an empty list; `ok` is never set to true
    // here, so a caller may share it between calls.
    static std::vector<ProcessParameter> ToParameterList(const ArgumentVector& arguments, bool& ok);

    // Calls the function with one positional argument per element of the vector, in
    // order (without an argument tuple when the vector is empty). The result as a new
    // reference, or null when the call raised; the exception stays pending.
    static PyObject* CallFunction(PyObject* function, const ArgumentVector& arguments);

    // A new list of objects of the module's PluginParameter class, one per Int, Real and
    // String parameter (others are left out), built with (name, description, value
    // [, minimum, maximum]). Null without a class. An object that cannot be made is
    // logged and left out.
    static PyObject* BuildPluginParameterList(const std::vector<ProcessParameter>& parameters,
                                              PyObject* pluginParameterClass);
    // The arguments described by a list of PluginParameter objects: one Integer, Float or
    // String argument per element whose type is named exactly "PluginParameter", named
    // from its Name and valued from its Get(); other elements are skipped.
    static void ReadPluginParameters(PyObject* list, ArgumentVector& arguments);

    // An image as a new NumPy array over the image's pixels, as ArgumentArray::SetMat
    // builds it; a 0 x 0 uint8 array for an empty image. Null (with the reason logged)
    // for an image of more than two dimensions.
    static PyObject* MatToArray(const cv::Mat& image);
    // A NumPy array of two dimensions (one channel) or three (the last one the channels)
    // of the element types of MatToArray as a new image of its own (the pixels copied).
    // False, with the image left alone, for any other object.
    static bool ArrayToMat(PyObject* object, cv::Mat& image);
    // Makes an image that is lent to a module own its pixels: an image over memory of
    // someone else's (no pixel count of its own) becomes a copy, so that the array over it
    // may outlive the call and the module's writes reach the image; an image that counts
    // the holders of its pixels (its own, or a camera buffer's) is left as it is and shared.
    static void PrepareToLend(cv::Mat& image);

    // A new str from a text (see the class comment); never null but for lack of memory.
    static PyObject* NewText(const std::string& text);
    // The text of a str; false, with the text empty and no exception pending, for an
    // object that is not a str.
    static bool ReadText(PyObject* object, std::string& text);
    // The value of an int as a 64-bit integer. An int outside the 64-bit range is logged
    // as an error naming `what`, leaves `value` alone and gives false; no exception stays
    // pending.
    static bool ReadInteger(PyObject* object, int64_t& value, const std::string& what);
};

// One input or output of a module function: its kind, its name and a value of its own.
// The base class stands for kind Unknown and holds no value.
class PythonArguments::Argument
{
  public:
    explicit Argument(ArgumentKind kind = KindUnknown) : kind(kind) {}
    virtual ~Argument();
    Argument(const Argument&) = delete;
    Argument& operator=(const Argument&) = delete;

    // Takes the value from a Python object (may be null); false when the object is not of
    // the argument's kind, the value then left as it was.
    virtual bool FromPython(PyObject* object) { return false; }
    virtual void SetInt(int64_t value) {}
    virtual int64_t GetInt() const { return 0; }
    virtual void SetFloat(double value) {}
    virtual double GetFloat() const { return 0.0; }
    virtual void SetBool(bool value) {}
    virtual bool GetBool() const { return false; }
    virtual void SetString(const std::string& text) {}
    virtual std::string GetString() const { return {}; }
    virtual void SetMat(const cv::Mat& image) {}
    // The value for a call: a new object for the plain kinds; the held object itself
    // (borrowed) for arrays, lists and dicts. Null for the base class.
    virtual PyObject* ToPython() { return nullptr; }

    const ArgumentKind kind;
    std::string name;
};

class PythonArguments::ArgumentInt : public PythonArguments::Argument
{
  public:
    ArgumentInt() : Argument(KindInteger) {}
    // Any int, bool included.
    bool FromPython(PyObject* object) override;
    void SetInt(int64_t newValue) override { value = newValue; }
    int64_t GetInt() const override { return value; }
    PyObject* ToPython() override;

  private:
    int64_t value = 0;
};

class PythonArguments::ArgumentFloat : public PythonArguments::Argument
{
  public:
    ArgumentFloat() : Argument(KindFloat) {}
    // A float or a subclass of float; an int is not taken.
    bool FromPython(PyObject* object) override;
    void SetFloat(double newValue) override { value = newValue; }
    double GetFloat() const override { return value; }
    PyObject* ToPython() override;

  private:
    double value = 0.0;
};

class PythonArguments::ArgumentString : public PythonArguments::Argument
{
  public:
    ArgumentString() : Argument(KindString) {}
    // The exact text of a str; false (and an empty text) for the empty str and for any
    // object that is not a str.
    bool FromPython(PyObject* object) override;
    void SetString(const std::string& newText) override { text = newText; }
    std::string GetString() const override { return text; }
    PyObject* ToPython() override;

  private:
    std::string text;
};

class PythonArguments::ArgumentBoolean : public PythonArguments::Argument
{
  public:
    ArgumentBoolean() : Argument(KindBoolean) {}
    // Only True and False.
    bool FromPython(PyObject* object) override;
    void SetBool(bool newValue) override { value = newValue; }
    bool GetBool() const override { return value; }
    PyObject* ToPython() override;

  private:
    bool value = false;
};

// Holds one reference to a NumPy array.
//
// An array made from an image (SetMat) shares the image's pixels: a module that writes
// into it changes the image. The array keeps the pixels alive by itself (its base object
// owns an image header of its own), so a module that keeps the array never reads freed
// memory. An image that does not own its pixels (made over memory of someone else's) is
// copied first: the array then has pixels of its own, and writes do not reach the image
// (the back ends make the image they lend own its pixels first, see PrepareToLend).
class PythonArguments::ArgumentArray : public PythonArguments::Argument
{
  public:
    ArgumentArray() : Argument(KindArray) {}
    ~ArgumentArray() override;
    // Holds the object when it is a NumPy array, otherwise a new empty 0 x 0 uint8 array.
    bool FromPython(PyObject* object) override;
    // Element types by depth: uint8, int8, uint16, int16, int32, float32, float64 and
    // float16; shape (rows, columns) or (rows, columns, channels).
    void SetMat(const cv::Mat& image) override;
    // The held array; an empty one is made first when none is held.
    PyObject* ToPython() override;

    // The held array as a new image of its own (see PythonArguments::ArrayToMat).
    bool GetMat(cv::Mat& image) const;
    PyObject* GetArray() const { return array; }

  private:
    PyObject* array = nullptr;
};

// Holds one reference to a Python list.
class PythonArguments::ArgumentList : public PythonArguments::Argument
{
  public:
    ArgumentList() : Argument(KindList) {}
    ~ArgumentList() override;
    // Holds the object when it is a list, otherwise a new empty list.
    bool FromPython(PyObject* object) override;
    // The held list; an empty one is made first when none is held.
    PyObject* ToPython() override;

  private:
    PyObject* list = nullptr;
};

// Holds one reference to a Python dict.
class PythonArguments::ArgumentDictionary : public PythonArguments::Argument
{
  public:
    ArgumentDictionary() : Argument(KindDictionary) {}
    ~ArgumentDictionary() override;
    // Holds the object when it is a dict, otherwise a new empty dict.
    bool FromPython(PyObject* object) override;
    // The held dict; an empty one is made first when none is held.
    PyObject* ToPython() override;

  private:
    PyObject* dictionary = nullptr;
};
