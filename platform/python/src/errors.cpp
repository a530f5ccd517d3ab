/*
 * Connects C++ exceptions with the interpreter's error indicator. Raising sets the indicator and
 * then throws ErrorAlreadySet, a marker that carries no message; at the entry point the guard
 * calls set_error_from_current_exception, which leaves that indicator alone and translates other
 * C++ exceptions. Code that wants to reword a pending error takes it out with fetch_exception and
 * turns it into text with describe.
 */
#include "vpy/errors.h"

#include <new>
#include <string>

#include "vpy/guard.h"

namespace vpy {

Ref checked(PyObject* new_reference) {
    if (new_reference == nullptr) throw_error_already_set();
    return Ref::steal(new_reference);
}

Ref none() { return Ref::borrow(Py_None); }

void throw_error_already_set() { throw ErrorAlreadySet{}; }

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // If the message itself cannot be built, the interpreter has set an error for that, so
    // something is pending when the throw below happens either way.
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw_error_already_set();
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_runtime_error(std::string_view message) { raise(PyExc_RuntimeError, message); }

void raise_instance(const Ref& exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    throw_error_already_set();
}

// Empties the error indicator and returns the exception as an owned instance, or an empty Ref when
// nothing was pending.
Ref fetch_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    // The fetched value may still be null or a bare argument; normalising makes it a real instance
    // of the type. The traceback comes separately and has to be attached by hand.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

// Never leaves an error pending of its own making. Exceptions get their type name around the text,
// so ValueError("bad") becomes "ValueError(bad)"; other objects yield just their str.
std::string describe(PyObject* object) {
    if (object == nullptr) return "<no exception>";
    std::string result;
    if (PyObject* text = PyObject_Str(object)) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) result.assign(data, static_cast<std::size_t>(size));
        Py_DECREF(text);
    }
    // Reached with an error when str() raised or its result could not be encoded.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        if (PyObject* name = PyType_GetName(Py_TYPE(object))) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(name, &size)) {
                result = std::string(data, static_cast<std::size_t>(size)) + "(" + result + ")";
            }
            Py_DECREF(name);
        }
        PyErr_Clear();
    }
    return result;
}

void fail_with_pending_error(std::string_view expectation) {
    const Ref pending = fetch_exception();
    throw Failure(std::string(expectation) + ": " + describe(pending.get()));
}

PyObject* internal_failure_type() {
    // Made under the interpreter lock on first use and kept for the whole process.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        // Deriving from BaseException keeps an ordinary "except Exception" from swallowing it. On
        // failure the pointer stays null and the next call tries again.
        type = PyErr_NewException("vpy_runtime.InternalFailure", PyExc_BaseException, nullptr);
    }
    return type;
}

void set_internal_failure(std::string_view message) noexcept {
    // Creating a class or a string with an exception still pending is not allowed, so old errors
    // go first.
    PyErr_Clear();
    PyObject* type = internal_failure_type();
    if (type == nullptr) type = PyExc_SystemError;  // the interpreter refused to make the class
    PyErr_Clear();
    // An exception's what() may hold arbitrary bytes; "replace" substitutes the invalid ones
    // instead of failing.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

namespace detail {

// Call it only from inside a catch block: the bare throw rethrows the current exception to sort it
// by type, and with none active it would terminate the process. The bad_alloc handler has to
// precede std::exception, its base class.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred()) set_internal_failure("a Python error was reported but none is set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure("unknown C++ exception");
    }
}

}  // namespace detail

}  // namespace vpy
