// Owning references to Python objects.
#pragma once

#include <utility>

#include "vpy/python.h"

namespace vpy {

// Holds one strong reference and drops it on destruction.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a reference the caller owns (a "new reference").
    static Ref steal(PyObject* object) noexcept {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own to a borrowed object.
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return steal(object);
    }

    PyObject* get() const noexcept { return object_; }
    // Gives up the reference without dropping it.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// Takes over a new reference returned by the interpreter; a null pointer
// means the interpreter has set an exception, and throws ErrorAlreadySet.
Ref checked(PyObject* new_reference);

// A new reference to None.
Ref none();

}  // namespace vpy
