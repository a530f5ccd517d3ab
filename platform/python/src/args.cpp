/*
 * Matches the arguments of a Python call to a static parameter list and converts them to C++
 * values on request. Both constructors follow the same path: count the positionals, store them by
 * index, place the keywords by name, then look for gaps. Nothing is converted at that stage; a
 * body later calls the typed readers with a parameter index, and those raise errors naming the
 * argument. The stored pointers are borrowed from the caller's tuple, dict or array, so a matcher
 * must not outlive the call it was built for.
 */
#include "vpy/args.h"

#include <string>

#include "vpy/convert.h"
#include "vpy/errors.h"

namespace vpy {

namespace {

std::string plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Joins names the way Python words its own messages: one gives 'a', two give 'a' and 'b', three
// give 'a', 'b', and 'c', with the comma before "and" only from three names up.
std::string quoted_names(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        text += "'";
        text += names[i];
        text += "'";
    }
    return text;
}

// The text of a str; a TypeError from the interpreter (not a str) or a
// UnicodeEncodeError (lone surrogates) is left pending.
bool utf8_of(PyObject* object, std::string_view& out) {
    Py_ssize_t size = 0;
    // The bytes belong to a cache inside the str object, so the view stays valid only while that
    // object is alive.
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

// Serves the tp_new convention, where positionals come as a tuple and keywords as a dict, and
// either pointer may be null.
Args::Args(std::string_view callee, std::span<const Param> params, PyObject* args, PyObject* kwargs)
    : callee_(callee), params_(params) {
    // Tested before any slot is written, so every parameter index stays below kMaxParams. A longer
    // list is a mistake in the binding, not in the call, hence Failure instead of TypeError.
    if (params.size() > kMaxParams) throw Failure("too many parameters for the argument matcher");
    const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
    if (positional < 0) throw_error_already_set();
    // Must come before the copy loop: it throws when there are more positionals than parameters,
    // which keeps the loop's index within the list.
    match_positional(static_cast<std::size_t>(positional));
    for (Py_ssize_t i = 0; i < positional; ++i) values_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        // PyDict_Next needs the position to start at 0 and hands out borrowed keys and values.
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) match_keyword(key, value);
    }
    check_required();
}

// Serves the fastcall convention, where one array holds the positionals followed by the keyword
// values, and kwnames holds only the names.
Args::Args(std::string_view callee, std::span<const Param> params, PyObject* const* args, std::size_t nargs,
           PyObject* kwnames)
    : callee_(callee), params_(params) {
    if (params.size() > kMaxParams) throw Failure("too many parameters for the argument matcher");
    match_positional(nargs);
    for (std::size_t i = 0; i < nargs; ++i) values_[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        if (count < 0) throw_error_already_set();
        for (Py_ssize_t i = 0; i < count; ++i) {
            // The value of keyword i sits after the positionals: for f(1, 2, c=3) nargs is 2, so
            // "c" pairs with args[2].
            match_keyword(PyTuple_GetItem(kwnames, i), args[nargs + static_cast<std::size_t>(i)]);
        }
    }
    check_required();
}

// Only rejects a surplus; too few positionals is legal here because keywords may still fill the
// rest. With parameters (a, b=None) and three values the text reads "takes from 1 to 2 positional
// arguments but 3 were given".
void Args::match_positional(std::size_t positional) {
    if (positional <= params_.size()) return;
    std::size_t required = 0;
    for (const Param& p : params_) required += p.required() ? 1 : 0;
    const std::string takes = required == params_.size()
                                  ? std::to_string(params_.size())
                                  : "from " + std::to_string(required) + " to " + std::to_string(params_.size());
    raise_type_error(std::string(callee_) + "() takes " + takes + " positional argument" +
                     (params_.size() == 1 ? "" : "s") + " but " + std::to_string(positional) +
                     (positional == 1 ? " was" : " were") + " given");
}

void Args::match_keyword(PyObject* key, PyObject* value) {
    const auto prefix = [this] { return std::string(callee_) + "()"; };
    std::string_view name;
    if (!PyUnicode_Check(key) || !utf8_of(key, name)) {
        // Drops the encoding error utf8_of leaves for a lone surrogate, so that both kinds of bad
        // key end in the same TypeError.
        PyErr_Clear();
        raise_type_error(prefix() + " keywords must be strings");
    }
    // The list size doubles as the "not found" mark, since no parameter can have that index.
    std::size_t index = params_.size();
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (name == params_[i].name) {
            index = i;
            break;
        }
    }
    if (index == params_.size()) {
        raise_type_error(prefix() + " got an unexpected keyword argument '" + std::string(name) + "'");
    }
    // A filled slot means the parameter already got a value, as in f(1, a=2) where the positional
    // 1 went to a. This relies on positionals being stored before keywords are matched.
    if (values_[index] != nullptr) {
        raise_type_error(prefix() + " got multiple values for argument '" + std::string(name) + "'");
    }
    values_[index] = value;
}

// Runs last, once positionals and keywords are both in place, and collects every gap so that one
// error names them all, such as "f() missing 2 required arguments: 'a' and 'b'".
void Args::check_required() {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        if (params_[i].required() && values_[i] == nullptr) missing.push_back(params_[i].name);
    }
    if (!missing.empty()) {
        raise_type_error(std::string(callee_) + "() missing " + plural(missing.size(), "required argument") + ": " +
                         quoted_names(missing));
    }
}

// Returns a borrowed pointer, or null when an optional parameter was not given; the default is not
// filled in here, so each reader decides what absence means.
PyObject* Args::get(std::size_t index) const {
    if (index >= params_.size()) throw Failure("argument index out of range");
    return values_[index];
}

void Args::conversion_error(std::size_t index, std::string_view detail) const {
    raise_type_error("argument '" + std::string(name(index)) + "': " + std::string(detail));
}

// A str that cannot be encoded has the right type and a bad value.
void Args::encoding_error(std::size_t index, std::string_view detail) const {
    raise_value_error("argument '" + std::string(name(index)) + "': " + std::string(detail));
}

// The view points into the argument's own str, so copy it if it has to outlast the call.
std::string_view Args::text(std::size_t index) const {
    PyObject* value = get(index);
    if (value == nullptr) conversion_error(index, "missing");
    if (!PyUnicode_Check(value)) conversion_error(index, "expected str, got " + type_name(value));
    std::string_view text;
    if (!utf8_of(value, text)) {
        // Takes the error out of the interpreter first, because describe runs Python code and
        // treats a pending exception as its own failure.
        const Ref error = fetch_exception();
        encoding_error(index, "str cannot be read as UTF-8: " + describe(error.get()));
    }
    return text;
}

std::optional<std::string_view> Args::optional_text(std::size_t index) const {
    PyObject* value = get(index);
    if (value == nullptr || value == Py_None) return std::nullopt;
    // Checked here although text checks again, so that the message mentions None as an accepted
    // value.
    if (!PyUnicode_Check(value)) conversion_error(index, "expected str or None, got " + type_name(value));
    return text(index);
}

std::vector<std::string> Args::text_list(std::size_t index) const {
    PyObject* value = get(index);
    if (value == nullptr) conversion_error(index, "missing");
    // A str is itself a sequence and would otherwise be split into one-character items without any
    // error.
    if (PyUnicode_Check(value)) conversion_error(index, "expected a sequence of str, got a str");
    // Lets through lists and tuples but refuses generators and sets, which can be iterated but are
    // not sequences.
    if (!PySequence_Check(value)) conversion_error(index, "expected a sequence of str, got " + type_name(value));
    const Ref iterator = checked(PyObject_GetIter(value));
    std::vector<std::string> items;
    while (true) {
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // the two apart.
        const Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) throw_error_already_set();
            break;
        }
        if (!PyUnicode_Check(item.get())) {
            // The count of items stored so far is the zero-based position of the current one, as
            // each earlier item was appended.
            conversion_error(index, "item " + std::to_string(items.size()) + " is " + type_name(item.get()) +
                                        ", expected str");
        }
        std::string_view text;
        if (!utf8_of(item.get(), text)) {
            const Ref error = fetch_exception();
            encoding_error(index, "item " + std::to_string(items.size()) +
                                      " cannot be read as UTF-8: " + describe(error.get()));
        }
        // Copies the text, since the item's reference is dropped at the end of this pass and the
        // view may then dangle.
        items.emplace_back(text);
    }
    return items;
}

std::optional<std::vector<std::string>> Args::optional_text_list(std::size_t index) const {
    PyObject* value = get(index);
    if (value == nullptr || value == Py_None) return std::nullopt;
    return text_list(index);
}

// Accepts real booleans only: 0, 1 or None raise a TypeError rather than being tested for truth.
bool Args::flag(std::size_t index, bool fallback) const {
    PyObject* value = get(index);
    if (value == nullptr) return fallback;
    if (PyBool_Check(value)) return value == Py_True;
    // NumPy's boolean scalar (numpy.bool_, numpy.bool) is accepted as well.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // A type without a readable __module__ simply does not match; the error is cleared so that the
    // calls below start with none pending.
    const Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
    PyErr_Clear();
    const std::string type_text = type_name(value);
    // NumPy is recognised by module and type name, which avoids importing it or linking against
    // it.
    if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (type_text == "bool_" || type_text == "bool")) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) throw_error_already_set();
        return truth == 1;
    }
    conversion_error(index, "expected bool, got " + type_text);
}

}  // namespace vpy
