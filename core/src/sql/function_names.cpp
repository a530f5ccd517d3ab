/*
 * Turns outside text into the name of a call: the SQL expression parser judges whether it is a
 * chain of identifiers, and anything else is quoted whole.
 */
#include "sql/function_names.h"

#include <string>

#include "base/text_util.h"
#include "vsql/parser.h"

namespace quorvel {

bool is_udf_function_name(std::string_view name) {
    const std::string_view text = trim_unicode_white_space(name);
    if (text.empty()) return false;
    auto parsed = vsql::parse_expression(text);
    if (!parsed.ok() || !parsed.expr) return false;
    if (const auto* id = parsed.expr->as<vsql::Identifier>()) return !id->name.value.empty();
    const auto* compound = parsed.expr->as<vsql::CompoundIdentifier>();
    if (compound == nullptr) return false;
    for (const vsql::Ident& part : compound->parts)
        if (part.value.empty()) return false;
    return true;
}

vsql::ObjectName udf_function_name(std::string_view name) {
    vsql::ObjectName out;
    if (is_udf_function_name(name)) {
        // The check above parsed this same trimmed text, so the parse succeeds and gives one of
        // the two forms.
        auto parsed = vsql::parse_expression(trim_unicode_white_space(name));
        if (const auto* id = parsed.expr->as<vsql::Identifier>()) out.parts.push_back(id->name);
        else out.parts = parsed.expr->as<vsql::CompoundIdentifier>()->parts;
        // These positions refer to the name's own text, not to a statement.
        for (vsql::Ident& part : out.parts) part.pos = {};
        return out;
    }
    // The text `f(1)` becomes one part holding those four characters.
    out.parts.push_back(vsql::Ident(std::string(name), vsql::QuoteStyle::Double));
    return out;
}

}  // namespace quorvel
