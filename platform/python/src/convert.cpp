/*
 * Builds Python objects from C++ values and reads text back out of Python objects. The builders
 * return owning references and turn an interpreter failure into a thrown ErrorAlreadySet. The
 * type-name helpers differ: they serve error messages, so they swallow failures and fall back to a
 * fixed word.
 */
#include "vpy/convert.h"

namespace vpy {

// Takes the length from the view, so embedded NULs survive; bytes that are not valid UTF-8 throw.
Ref str(std::string_view text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// True and False are shared objects, so a reference is added for the returned Ref to drop later.
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref integer(unsigned long long value) { return checked(PyLong_FromUnsignedLongLong(value)); }

Ref floating(double value) { return checked(PyFloat_FromDouble(value)); }

Ref text_list(const std::vector<std::string>& items) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SetItem takes over the item's reference.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), str(items[i]).release()) < 0) {
            throw_error_already_set();
        }
    }
    return list;
}

Ref new_dict() { return checked(PyDict_New()); }

void dict_set(const Ref& dict, std::string_view key, std::string_view value) {
    const Ref k = str(key);
    const Ref v = str(value);
    // Unlike PyList_SetItem, this adds references of its own, so k and v still drop theirs. An
    // existing key gets the new value.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw_error_already_set();
}

// The result points into the str's cached UTF-8 and must not be used after the object is gone.
std::string_view utf8_view(PyObject* object) {
    if (!PyUnicode_Check(object)) raise_type_error("expected str, got " + type_name(object));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) throw_error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

std::string type_name(PyObject* object) { return name_of_type(Py_TYPE(object)); }

std::string name_of_type(PyTypeObject* type) {
    const Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace vpy
