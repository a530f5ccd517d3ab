// The one include of the interpreter's C API for the binding layer and the
// extension modules built on it. Everything is written against the stable
// ABI of CPython 3.11.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030b0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
