#include "sql/tree_names.h"

#include <algorithm>
#include <string_view>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

void append_joined(std::string& out, const vsql::Ident* first, const vsql::Ident* last) {
    for (const vsql::Ident* p = first; p != last; ++p) {
        if (p != first) out.push_back('.');
        vsql::append_ident(out, *p);
    }
}

}  // namespace

std::string object_name_text(const std::vector<vsql::Ident>& parts) {
    std::string out;
    append_joined(out, parts.data(), parts.data() + parts.size());
    return out;
}

std::string object_name_text(const vsql::ObjectName& name) { return object_name_text(name.parts); }

std::string normalized_name_text(const vsql::Ident* first, const vsql::Ident* last) {
    // A part of ASCII letters, digits and underscores renders as itself,
    // quoted or not, and normalises to its lower case.
    std::string out;
    for (const vsql::Ident* p = first; p != last; ++p) {
        const std::string& value = p->value;
        const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!plain) {
            out.clear();
            append_joined(out, first, last);
            return normalize_identifier(out);
        }
        if (p != first) out.push_back('.');
        for (const char c : value) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::optional<std::string> qualifier_name_text(const std::vector<vsql::Ident>& parts) {
    if (parts.size() < 2) return std::nullopt;
    std::string qualifier;
    append_joined(qualifier, parts.data(), parts.data() + parts.size() - 1);
    const std::string_view trimmed = trim_unicode_white_space(qualifier);
    if (trimmed.size() != qualifier.size()) return std::string(trimmed);
    return qualifier;
}

std::optional<std::pair<std::string, std::string>> split_qualified_name(const std::vector<vsql::Ident>& parts) {
    std::optional<std::string> qualifier = qualifier_name_text(parts);
    if (!qualifier) return std::nullopt;
    return std::pair{std::move(*qualifier), vsql::to_sql(parts.back())};
}

std::optional<std::string> expr_column_name(const vsql::Expr& expr) {
    if (const auto* id = expr.as<vsql::Identifier>()) return vsql::to_sql(id->name);
    if (const auto* compound = expr.as<vsql::CompoundIdentifier>()) {
        if (compound->parts.empty()) return std::nullopt;
        return vsql::to_sql(compound->parts.back());
    }
    return std::nullopt;
}

}  // namespace quorvel
