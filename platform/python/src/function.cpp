/*
 * Produces the documentation strings that method and type definitions point to. text_signature
 * writes the parameter list in the form CPython parses for inspect.signature, and intern_doc gives
 * such a text a permanent address.
 */
#include "vpy/function.h"

#include <memory>
#include <vector>

namespace vpy {

// A method f with parameters a and b=None gives "f($self, a, b=None)" followed by the "--" line
// and a blank line, which mark the end of the signature.
std::string text_signature(std::string_view name, std::span<const Param> params, bool method) {
    std::string text(name);
    text += "(";
    bool first = true;
    if (method) {
        text += "$self";
        first = false;
    }
    for (const Param& p : params) {
        if (!first) text += ", ";
        first = false;
        text += p.name;
        if (!p.required()) {
            text += "=";
            text += p.default_text;
        }
    }
    text += ")\n--\n\n";
    return text;
}

const char* intern_doc(std::string text) {
    // Documentation strings are referenced by method and type definitions for
    // the whole process.
    static std::vector<std::unique_ptr<std::string>>* docs = new std::vector<std::unique_ptr<std::string>>();
    // Each string has its own heap allocation, so growth of the vector moves only the pointers and
    // addresses handed out earlier stay valid.
    docs->push_back(std::make_unique<std::string>(std::move(text)));
    return docs->back()->c_str();
}

}  // namespace vpy
