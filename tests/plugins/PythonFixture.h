#pragma once

#include "plugins/PythonApi.h"

#include "PlugInFixture.h"

#include "plugins/PythonReference.h"
#include "plugins/PythonSupport.h"
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// The settings files that name the procedure and communication folders, in a sandbox
// with fresh process-wide objects; Python not started yet.
class PythonFoldersFixture : public PlugInFixture
{
  protected:
    PythonFoldersFixture() : install(Settings::Instance().installFolder)
    {
        Settings& settings = Settings::Instance();
        WriteFile(settings.processing[0].GetFilePath(), R"({"Processing": {}})");
        WriteFile(settings.io.GetFilePath(), R"({"IO": {}})");
    }

    static void WriteFile(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::string ProcedureFolder() const { return install + "procedures"; }

    // The printable form of an expression evaluated in a module's namespace (empty when the
    // module or the expression fails); takes the interpreter lock for itself.
    static std::string Value(const std::string& module, const std::string& expression)
    {
        PythonSupport::InterpreterLock interpreter;
        PythonReference imported(PyImport_ImportModule(module.c_str()));
        PythonReference value(imported
                                  ? PyRun_String(expression.c_str(), Py_eval_input, PyModule_GetDict(imported.Get()),
                                                 PyModule_GetDict(imported.Get()))
                                  : nullptr);
        PythonReference representation(value ? PyObject_Repr(value.Get()) : nullptr);
        std::string text;
        PythonSupport::ReadText(representation.Get(), text);
        PyErr_Clear();
        return text;
    }

    const std::string install;
};

// Python started for the test (one user, ended when the test ends), the interpreter lock
// held by the test's thread throughout, and helpers to make Python objects.
class PythonFixture : public PythonFoldersFixture
{
  protected:
    PythonFixture()
    {
        PythonSupport::StartInterpreter();
        interpreter.emplace();
    }
    ~PythonFixture() override { interpreter.reset(); }

    void SetUp() override { ASSERT_TRUE(interpreter->IsHeld()) << AllLogText(); }

    // The value of an expression (numpy imported as numpy), a new reference.
    static PythonReference Evaluate(const std::string& expression)
    {
        PythonReference globals(PyDict_New());
        PyDict_SetItemString(globals.Get(), "__builtins__", PyEval_GetBuiltins());
        PythonReference numpy(PyImport_ImportModule("numpy"));
        PyDict_SetItemString(globals.Get(), "numpy", numpy.Get());
        PythonReference value(PyRun_String(expression.c_str(), Py_eval_input, globals.Get(), globals.Get()));
        EXPECT_TRUE(value) << expression << ": " << PythonSupport::GetErrorText();
        return value;
    }

    // Writes a module into the procedure folder and imports it.
    PythonReference ImportSource(const std::string& name, const std::string& source) const
    {
        WriteFile(ProcedureFolder() + "/" + name + ".py", source);
        return Import(name);
    }

    // Copies a module of tests/plugins/python into the procedure folder and imports it.
    PythonReference ImportFixture(const std::string& name) const
    {
        std::filesystem::copy_file(std::string(QUORIX_SOURCE_DIR) + "/tests/plugins/python/" + name + ".py",
                                   ProcedureFolder() + "/" + name + ".py");
        return Import(name);
    }

    static PythonReference Import(const std::string& name)
    {
        PythonReference importlib(PyImport_ImportModule("importlib"));
        PythonReference(PyObject_CallMethod(importlib.Get(), "invalidate_caches", nullptr));
        PythonReference module(PyImport_ImportModule(name.c_str()));
        EXPECT_TRUE(module) << name << ": " << PythonSupport::GetErrorText();
        return module;
    }

    // Calls a function of a module with the arguments given as a tuple expression.
    static PythonReference Call(PyObject* module, const char* function, PyObject* arguments)
    {
        PythonReference callable(PyObject_GetAttrString(module, function));
        PythonReference result(callable ? PyObject_Call(callable.Get(), arguments, nullptr) : nullptr);
        EXPECT_TRUE(result) << function << ": " << PythonSupport::GetErrorText();
        return result;
    }

    // The printable form of an object.
    static std::string Repr(PyObject* object)
    {
        PythonReference representation(PyObject_Repr(object));
        std::string text;
        PythonSupport::ReadText(representation.Get(), text);
        return text;
    }

    PythonSupport support;
    std::optional<PythonSupport::InterpreterLock> interpreter;
};
