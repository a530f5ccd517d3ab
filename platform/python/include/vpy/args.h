// Argument matching and conversion for functions and methods.
//
// Every parameter may be given positionally or by keyword. Matching happens
// first and raises TypeError for missing, surplus, unknown or doubled
// arguments; the conversions below run afterwards, when the body asks for a
// value, and raise TypeError naming the parameter.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpy/ref.h"

namespace vpy {

struct Param {
    const char* name;
    // The default as the text signature shows it ("None", "False"); null for
    // a required parameter.
    const char* default_text = nullptr;

    constexpr bool required() const { return default_text == nullptr; }
};

inline constexpr std::size_t kMaxParams = 8;

class Args {
public:
    // `callee` names the function in messages ("f" or "Class.method").
    // Arguments as a tuple and a dict (constructors) ...
    Args(std::string_view callee, std::span<const Param> params, PyObject* args, PyObject* kwargs);
    // ... or in the vectorcall form (functions and methods): `nargs`
    // positional values followed by the values of the names in `kwnames`.
    Args(std::string_view callee, std::span<const Param> params, PyObject* const* args, std::size_t nargs,
         PyObject* kwnames);

    std::size_t size() const { return params_.size(); }
    // The argument object (borrowed), or null when an optional parameter was left out.
    PyObject* get(std::size_t index) const;
    bool given(std::size_t index) const { return get(index) != nullptr; }

    // A str (or subclass), as UTF-8 text valid for the duration of the call.
    std::string_view text(std::size_t index) const;
    // None or left out gives nothing; otherwise a str.
    std::optional<std::string_view> optional_text(std::size_t index) const;
    // A sequence of str; a str itself is refused.
    std::vector<std::string> text_list(std::size_t index) const;
    std::optional<std::vector<std::string>> optional_text_list(std::size_t index) const;
    // A bool (or NumPy's boolean scalar); left out gives `fallback`.
    bool flag(std::size_t index, bool fallback) const;

private:
    void match_positional(std::size_t count);
    void match_keyword(PyObject* key, PyObject* value);
    void check_required();
    [[noreturn]] void conversion_error(std::size_t index, std::string_view detail) const;  // TypeError
    [[noreturn]] void encoding_error(std::size_t index, std::string_view detail) const;    // ValueError
    const char* name(std::size_t index) const { return params_[index].name; }

    std::string_view callee_;
    std::span<const Param> params_;
    std::array<PyObject*, kMaxParams> values_{};
};

}  // namespace vpy
