// Heap types built with PyType_FromSpec whose instances hold one C++ value
// inline, guarded by a borrow flag.
//
// A method or getter first has its arguments matched (TypeError), then checks
// that self is an instance of the class (TypeError) and borrows the value,
// shared or exclusive (RuntimeError when the flag refuses), then runs its body,
// which converts the arguments it reads. The borrow is released on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vpy/function.h"

namespace vpy {

// 0 when free, n > 0 while n shared borrows are held, -1 while one exclusive
// borrow is held; changed only by compare-and-swap.
class BorrowFlag {
public:
    void acquire_shared();     // RuntimeError "Already mutably borrowed"
    void acquire_exclusive();  // RuntimeError "Already borrowed"
    void release_shared() noexcept { value_.fetch_sub(1); }
    void release_exclusive() noexcept { value_.store(0); }
    std::int64_t value() const noexcept { return value_.load(); }

private:
    std::atomic<std::int64_t> value_{0};
};

enum class Borrow { Shared, Exclusive };

class BorrowGuard {
public:
    BorrowGuard(BorrowFlag& flag, Borrow kind);
    ~BorrowGuard();
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;

private:
    BorrowFlag& flag_;
    Borrow kind_;
};

template <class T>
struct Instance {
    PyObject header;
    T value;
    BorrowFlag flag;
};

template <class T>
struct Method {
    const char* name;
    std::span<const Param> params;
    Borrow borrow;
    Ref (*body)(T& self, const Args& args);
};

template <class T>
struct Getter {
    const char* name;
    Ref (*get)(const T& self);
};

template <class T>
struct Constructor {
    std::span<const Param> params;
    T (*make)(const Args& args);
};

namespace detail {

struct TypeStorage {
    std::string name;
    std::string doc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getters;
    std::vector<PyType_Slot> slots;
};

// Keeps the storage of a built type until the process ends.
void keep_for_process(TypeStorage* storage);

// Builds the type from the storage, which must live as long as the type;
// throws Failure when the interpreter refuses.
PyObject* build_type(TypeStorage& storage, int basicsize);

[[noreturn]] void raise_no_constructor(PyTypeObject* type);
[[noreturn]] void raise_wrong_self(std::string_view callee, PyObject* type);
PyObject* allocate(PyTypeObject* type);
void free_instance(PyObject* self) noexcept;

}  // namespace detail

// The class of instances holding a T. One class per T; its type object is
// built once by ClassBuilder<T>::build and lives until the process ends.
template <class T>
class NativeClass {
public:
    static PyObject* type_object() { return type_; }

    // The instance behind self; TypeError when self is not one.
    static Instance<T>& instance(PyObject* self, std::string_view callee) {
        if (type_ == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type_))) {
            detail::raise_wrong_self(callee, type_);
        }
        return *reinterpret_cast<Instance<T>*>(self);
    }

    // A new instance owning `value`, made from C++ (also for classes without
    // a constructor callable from Python).
    static Ref create(T value) {
        if (type_ == nullptr) throw Failure("type object used before it was built");
        return adopt(reinterpret_cast<PyTypeObject*>(type_), std::move(value));
    }

    static Ref adopt(PyTypeObject* type, T value) {
        PyObject* object = detail::allocate(type);
        auto* inst = reinterpret_cast<Instance<T>*>(object);
        new (&inst->value) T(std::move(value));
        new (&inst->flag) BorrowFlag();
        return Ref::steal(object);
    }

    template <const Method<T>& M>
    static PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept {
        return guarded([&] {
            const Args matched(M.name, M.params, args, static_cast<std::size_t>(nargs), kwnames);
            Instance<T>& inst = instance(self, M.name);
            const BorrowGuard borrow(inst.flag, M.borrow);
            return M.body(inst.value, matched);
        });
    }

    template <const Getter<T>& G>
    static PyObject* getter_entry(PyObject* self, void*) noexcept {
        return guarded([&] {
            Instance<T>& inst = instance(self, G.name);
            const BorrowGuard borrow(inst.flag, Borrow::Shared);
            return G.get(inst.value);
        });
    }

    template <const Constructor<T>& C>
    static PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        return guarded([&] {
            const Args matched(type_short_name(), C.params, args, kwargs);
            return adopt(type, C.make(matched));
        });
    }

    static PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
        return guarded([&]() -> Ref { detail::raise_no_constructor(type); });
    }

    static void dealloc(PyObject* self) noexcept {
        auto* inst = reinterpret_cast<Instance<T>*>(self);
        inst->value.~T();
        inst->flag.~BorrowFlag();
        detail::free_instance(self);
    }

    static const char* type_short_name() { return short_name_; }

private:
    template <class>
    friend class ClassBuilder;
    static inline PyObject* type_ = nullptr;
    static inline const char* short_name_ = "";
};

template <class T>
class ClassBuilder {
public:
    // `qualified_name` is "package.module.Class"; the part after the last dot
    // is the class name.
    explicit ClassBuilder(std::string qualified_name) : storage_(std::make_unique<detail::TypeStorage>()) {
        storage_->name = std::move(qualified_name);
    }

    template <const Constructor<T>& C>
    ClassBuilder& constructor() {
        storage_->doc = text_signature(short_name(), C.params, false);
        storage_->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&NativeClass<T>::template new_entry<C>)});
        has_constructor_ = true;
        return *this;
    }

    template <const Method<T>& M>
    ClassBuilder& method() {
        storage_->methods.push_back(PyMethodDef{
            M.name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&NativeClass<T>::template method_entry<M>)),
            METH_FASTCALL | METH_KEYWORDS,
            intern_doc(text_signature(M.name, M.params, true)),
        });
        return *this;
    }

    template <const Getter<T>& G>
    ClassBuilder& getter() {
        storage_->getters.push_back(PyGetSetDef{G.name, &NativeClass<T>::template getter_entry<G>, nullptr, nullptr, nullptr});
        return *this;
    }

    // Builds the type object once; throws Failure when the interpreter refuses.
    PyObject* build() {
        if (NativeClass<T>::type_ != nullptr) return NativeClass<T>::type_;
        if (!has_constructor_) {
            storage_->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&NativeClass<T>::refuse_new)});
        }
        storage_->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&NativeClass<T>::dealloc)});
        PyObject* type = detail::build_type(*storage_, static_cast<int>(sizeof(Instance<T>)));
        // The storage lives as long as the type: the whole process.
        detail::TypeStorage* storage = storage_.release();
        detail::keep_for_process(storage);
        NativeClass<T>::short_name_ = storage->name.c_str() + storage->name.rfind('.') + 1;
        NativeClass<T>::type_ = type;
        return type;
    }

private:
    std::string short_name() const { return storage_->name.substr(storage_->name.rfind('.') + 1); }

    std::unique_ptr<detail::TypeStorage> storage_;
    bool has_constructor_ = false;
};

}  // namespace vpy
