#pragma once

// The C interfaces of the embedded interpreter and of NumPy, for the sources that call
// them. Included before every other header of such a source: Python's own configuration
// must come first. NumPy's array interface is one table for the whole program, obtained
// once when the interpreter starts (PythonSupport.cpp, which defines
// QUORIX_NUMPY_IMPORT); every other source uses that table.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL QuorixNumpyArrayInterface
#ifndef QUORIX_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
