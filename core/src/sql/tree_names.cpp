#include "sql/tree_names.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// A bracketed or backquoted identifier is written between double quotes:
// the same value, read alike by every dialect that has those quotes.
void append_name(std::string& out, const vsql::Ident& ident) {
    if (ident.quote != vsql::QuoteStyle::Backtick && ident.quote != vsql::QuoteStyle::Bracket) {
        vsql::append_ident(out, ident);
        return;
    }
    out.push_back('"');
    for (const char c : ident.value) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
    }
    out.push_back('"');
}

void append_joined(std::string& out, const vsql::Ident* first, const vsql::Ident* last) {
    for (const vsql::Ident* p = first; p != last; ++p) {
        if (p != first) out.push_back('.');
        append_name(out, *p);
    }
}

}  // namespace

std::string object_name_text(const std::vector<vsql::Ident>& parts) {
    std::string out;
    append_joined(out, parts.data(), parts.data() + parts.size());
    return out;
}

std::string object_name_text(const vsql::ObjectName& name) { return object_name_text(name.parts); }

std::string ident_text(const vsql::Ident& ident) {
    std::string out;
    append_name(out, ident);
    return out;
}

namespace {

// A part of ASCII letters, digits and underscores renders as itself, quoted
// or not, and normalises to its lower case.
constexpr bool plain_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool plain_part(const std::string& value) {
    return !value.empty() && std::all_of(value.begin(), value.end(), plain_char);
}

constexpr char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each plain character's lower case; 0 for every other character.
constexpr std::array<char, 256> kPlainLower = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c)
        if (plain_char(static_cast<char>(c))) table[static_cast<std::size_t>(c)] = ascii_lower_char(static_cast<char>(c));
    return table;
}();

}  // namespace

bool normalized_name_is(const vsql::Ident* first, const vsql::Ident* last, std::string_view key) {
    if (!std::all_of(first, last, [](const vsql::Ident& part) { return plain_part(part.value); })) {
        return normalized_name_text(first, last) == key;
    }
    std::size_t at = 0;
    for (const vsql::Ident* p = first; p != last; ++p) {
        if (p != first) {
            if (at >= key.size() || key[at] != '.') return false;
            ++at;
        }
        if (key.size() - at < p->value.size()) return false;
        for (const char c : p->value)
            if (ascii_lower_char(c) != key[at++]) return false;
    }
    return at == key.size();
}

namespace {

// The size of the parts joined with ".", as written.
std::size_t joined_size(const vsql::Ident* first, const vsql::Ident* last) {
    std::size_t size = 0;
    for (const vsql::Ident* p = first; p != last; ++p) size += p->value.size() + (p != first ? 1 : 0);
    return size;
}

// Writes the parts lowered and joined with "." at `at`, each character
// checked as it is lowered: whether every part was plain (the text is then
// the name's normal text).
bool lower_plain_parts(const vsql::Ident* first, const vsql::Ident* last, char* at) {
    for (const vsql::Ident* p = first; p != last; ++p) {
        if (p != first) *at++ = '.';
        const std::string& value = p->value;
        if (value.empty()) return false;
        for (const char c : value) {
            const char lower = kPlainLower[static_cast<unsigned char>(c)];
            if (lower == 0) return false;
            *at++ = lower;
        }
    }
    return true;
}

}  // namespace

std::string normalized_name_text(const vsql::Ident* first, const vsql::Ident* last) {
    // A name of plain parts is written at its full size in one pass; the
    // first other character sends the whole name to the general rule.
    std::string out(joined_size(first, last), '.');
    if (lower_plain_parts(first, last, out.data())) return out;
    out.clear();
    append_joined(out, first, last);
    return normalize_identifier(out);
}

std::string_view plain_normalized_name(const vsql::Ident* first, const vsql::Ident* last, std::span<char> buffer) {
    const std::size_t size = joined_size(first, last);
    if (size == 0 || size > buffer.size() || !lower_plain_parts(first, last, buffer.data())) return {};
    return std::string_view(buffer.data(), size);
}

// Every relation kind is looked at, so a kind the parser gains has its alias
// found without a list to extend.
const vsql::Ident* relation_alias_ident(const vsql::Relation& relation) {
    const vsql::Ident* alias = nullptr;
    vsql::dispatch(relation, [&](const auto& r) {
        if constexpr (requires { r.alias->name; }) {
            if (r.alias) alias = &r.alias->name;
        }
    });
    return alias;
}

std::vector<std::string> relation_names_lower(const vsql::Relation& relation) {
    std::vector<std::string> names;
    if (const vsql::Ident* alias = relation_alias_ident(relation)) names.push_back(ascii_lower(alias->value));
    if (const auto* table = relation.as<vsql::NamedTable>(); table && !table->name.parts.empty())
        names.push_back(ascii_lower(table->name.parts.back().value));
    return names;
}

namespace {

// The names the relations inside a node answer to, and the qualifiers its
// columns are read through.
struct QualifiedReads : vsql::Visitor<QualifiedReads> {
    std::set<std::string> relations;
    std::set<std::string> qualifiers;

    vsql::Walk enter_relation(const vsql::Relation& relation) {
        for (std::string& name : relation_names_lower(relation)) relations.insert(std::move(name));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& column) {
        if (column.parts.size() >= 2) qualifiers.insert(ascii_lower(column.parts[column.parts.size() - 2].value));
        return vsql::Walk::Continue;
    }
    bool outer() const {
        return std::any_of(qualifiers.begin(), qualifiers.end(),
                           [&](const std::string& q) { return !relations.contains(q); });
    }
};

}  // namespace

bool reads_outer_qualifiers(const vsql::Query& query) {
    QualifiedReads reads;
    reads.traverse(query);
    return reads.outer();
}

bool reads_outer_qualifiers(const vsql::Select& select) {
    QualifiedReads reads;
    reads.traverse(static_cast<const vsql::QueryBody&>(select));
    return reads.outer();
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
    return std::pair{std::move(*qualifier), ident_text(parts.back())};
}

std::optional<std::string> expr_column_name(const vsql::Expr& expr) {
    if (const auto* id = expr.as<vsql::Identifier>()) return ident_text(id->name);
    if (const auto* compound = expr.as<vsql::CompoundIdentifier>()) {
        if (compound->parts.empty()) return std::nullopt;
        return ident_text(compound->parts.back());
    }
    return std::nullopt;
}

NameKey cte_name_key(const vsql::Ident& ident, SqlDialect dialect) {
    // DataFusion and Umbra keep a quoted name's case as PostgreSQL does; the
    // generic dialect is taken to keep every name's, which makes the fewest
    // names CTE reads.
    bool case_counts = false;
    switch (dialect) {
        case SqlDialect::DuckDb:
        case SqlDialect::Sqlite: break;
        case SqlDialect::PostgreSql:
        case SqlDialect::DataFusion:
        case SqlDialect::Umbra: case_counts = ident.quote != vsql::QuoteStyle::None; break;
        case SqlDialect::ClickHouse:
        case SqlDialect::Generic: case_counts = true; break;
    }
    if (case_counts && std::any_of(ident.value.begin(), ident.value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return NameKey(ident.value);
    return normalized_identifier_key(ident_text(ident));
}

bool reads_cte(const vsql::ObjectName& name, const NameKeySet& cte_names, SqlDialect dialect) {
    return name.parts.size() == 1 && !cte_names.empty() && cte_names.contains(cte_name_key(name.parts[0], dialect));
}

namespace {

struct OnePartTableReads : vsql::Visitor<OnePartTableReads> {
    std::vector<vsql::Ident> names;

    void add(const vsql::ObjectName& name) {
        if (name.parts.size() == 1) names.push_back(name.parts.front());
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        add(table.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        add(body.name);
        return vsql::Walk::Continue;
    }
};

template <class Node>
std::vector<vsql::Ident> one_part_reads_of(const Node& node) {
    OnePartTableReads walk;
    walk.traverse(node);
    return std::move(walk.names);
}

}  // namespace

std::vector<vsql::Ident> one_part_table_reads(const vsql::Expr& expr) { return one_part_reads_of(expr); }
std::vector<vsql::Ident> one_part_table_reads(const vsql::Query& query) { return one_part_reads_of(query); }

}  // namespace quorvel
