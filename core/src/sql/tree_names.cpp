#include "sql/tree_names.h"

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

std::optional<std::pair<std::string, std::string>> split_qualified_name(const std::vector<vsql::Ident>& parts) {
    if (parts.size() < 2) return std::nullopt;
    std::string qualifier;
    append_joined(qualifier, parts.data(), parts.data() + parts.size() - 1);
    return std::pair{std::string(trim_unicode_white_space(qualifier)), vsql::to_sql(parts.back())};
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
