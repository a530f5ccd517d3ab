/*
 * Implements the type-independent half of native classes: borrow counting, building the type
 * object, and allocating and freeing instances. The templates in the header construct the C++
 * value after allocate and destroy it before free_instance, which handle only raw memory and the
 * reference to the type.
 */
#include "vpy/type.h"

#include "vpy/convert.h"

namespace vpy {

void BorrowFlag::acquire_shared() {
    std::int64_t current = value_.load();
    while (true) {
        if (current == -1) raise_runtime_error("Already mutably borrowed");
        // A failed exchange reloads current, so the next pass tests for -1 again before it tries
        // to go, say, from 1 to 2.
        if (value_.compare_exchange_weak(current, current + 1)) return;
    }
}

void BorrowFlag::acquire_exclusive() {
    std::int64_t expected = 0;
    // Succeeds only from 0, so one shared borrow or another exclusive one is enough to refuse.
    // There is no waiting.
    if (!value_.compare_exchange_strong(expected, -1)) raise_runtime_error("Already borrowed");
}

// If acquiring throws, the object was never constructed and its destructor does not run, so a
// refused borrow is never released.
BorrowGuard::BorrowGuard(BorrowFlag& flag, Borrow kind) : flag_(flag), kind_(kind) {
    if (kind_ == Borrow::Shared) {
        flag_.acquire_shared();
    } else {
        flag_.acquire_exclusive();
    }
}

BorrowGuard::~BorrowGuard() {
    if (kind_ == Borrow::Shared) {
        flag_.release_shared();
    } else {
        flag_.release_exclusive();
    }
}

namespace detail {

void keep_for_process(TypeStorage* storage) {
    static auto* kept = new std::vector<std::unique_ptr<TypeStorage>>();
    kept->emplace_back(storage);
}

PyObject* build_type(TypeStorage& storage, int basicsize) {
    if (!storage.methods.empty()) {
        // CPython finds the end of the table by this empty entry. It goes in before data() is
        // taken, because a push_back can relocate the array.
        storage.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        storage.slots.push_back({Py_tp_methods, storage.methods.data()});
    }
    if (!storage.getters.empty()) {
        storage.getters.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        storage.slots.push_back({Py_tp_getset, storage.getters.data()});
    }
    if (!storage.doc.empty()) storage.slots.push_back({Py_tp_doc, const_cast<char*>(storage.doc.c_str())});
    // The terminator must be the last slot added; anything after it would be ignored.
    storage.slots.push_back({0, nullptr});
    PyType_Spec spec{
        storage.name.c_str(),
        basicsize,
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        storage.slots.data(),
    };
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) fail_with_pending_error("type object " + storage.name + " could not be built");
    return type;
}

void raise_no_constructor(PyTypeObject* type) {
    raise_type_error("No constructor defined for " + name_of_type(type));
}

void raise_wrong_self(std::string_view callee, PyObject* type) {
    // The type is null when the class has not been built yet, and the message then falls back to
    // "native".
    const std::string expected = type == nullptr ? "native" : name_of_type(reinterpret_cast<PyTypeObject*>(type));
    raise_type_error(std::string(callee) + "() must be called on a " + expected + " object");
}

PyObject* allocate(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc == nullptr ? nullptr : alloc(type, 0);
    if (object == nullptr) {
        // Makes sure an exception is pending before ErrorAlreadySet is thrown, even when the type
        // has no allocator.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw_error_already_set();
    }
    return object;
}

void free_instance(PyObject* self) noexcept {
    // Read before the memory is released, since self cannot be touched afterwards, while the type
    // is still needed for the last step.
    PyTypeObject* type = Py_TYPE(self);
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));  // instances of heap types own a reference to their type
}

}  // namespace detail

}  // namespace vpy
