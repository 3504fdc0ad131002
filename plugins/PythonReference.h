#pragma once

#include "plugins/PythonApi.h"

// Owns one Python reference for its scope and releases it once. The interpreter lock must
// be held wherever the object changes hands or goes away.
class PythonReference
{
  public:
    PythonReference() = default;
    // Takes over a new reference (null is allowed).
    explicit PythonReference(PyObject* object) : object(object) {}
    ~PythonReference() { Py_XDECREF(object); }
    PythonReference(const PythonReference&) = delete;
    PythonReference& operator=(const PythonReference&) = delete;
    PythonReference(PythonReference&& other) noexcept : object(other.Release()) {}
    PythonReference& operator=(PythonReference&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }

    // A new reference of its own to a borrowed object.
    static PythonReference Borrow(PyObject* object)
    {
        Py_XINCREF(object);
        return PythonReference(object);
    }

    PyObject* Get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

    // Releases the held reference and takes over a new one.
    void Reset(PyObject* replacement = nullptr)
    {
        PyObject* previous = object;
        object = replacement;
        Py_XDECREF(previous);
    }
    // Hands the reference to the caller.
    PyObject* Release()
    {
        PyObject* released = object;
        object = nullptr;
        return released;
    }

  private:
    PyObject* object = nullptr;
};
