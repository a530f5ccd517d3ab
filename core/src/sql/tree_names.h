// Names read off the syntax tree: the text of a dotted name, the split of a
// qualified column name and the column name of an expression. A name text
// holds each identifier's value as a name every dialect reads alike: bare, or
// between double quotes (a bracketed or backquoted identifier is written
// between double quotes too), never its source text; callers normalise them
// where they compare names.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "sql/dialect.h"
#include "vsql/ast.h"

namespace quorvel {

// One identifier's name text.
std::string ident_text(const vsql::Ident& ident);
// The identifiers' name texts joined with "." (empty for an empty list).
std::string object_name_text(const std::vector<vsql::Ident>& parts);
std::string object_name_text(const vsql::ObjectName& name);
// normalize_identifier of the rendered identifiers joined with "." (of
// object_name_text), without rendering them where that cannot matter.
std::string normalized_name_text(const vsql::Ident* first, const vsql::Ident* last);
// normalized_name_text(first, last) written into `buffer`, where every part
// is plain (ASCII letters, digits, underscores) and the text fits; else empty.
std::string_view plain_normalized_name(const vsql::Ident* first, const vsql::Ident* last, std::span<char> buffer);
// Whether normalized_name_text(first, last) is `key`, without building it
// where the parts are plain.
bool normalized_name_is(const vsql::Ident* first, const vsql::Ident* last, std::string_view key);

// For two or more identifiers: (qualifier, column), the column being the
// rendered last identifier and the qualifier the rendered others joined with
// "." and trimmed of surrounding white space. Fewer than two: nothing.
std::optional<std::pair<std::string, std::string>> split_qualified_name(const std::vector<vsql::Ident>& parts);
// The qualifier of that split alone, for callers that read the column only
// when the qualifier matches.
std::optional<std::string> qualifier_name_text(const std::vector<vsql::Ident>& parts);

// A plain identifier gives its rendered form, a compound identifier its
// rendered last part; anything else gives nothing.
std::optional<std::string> expr_column_name(const vsql::Expr& expr);

// The alias of a named table, derived table, nested join, table function or
// UNNEST; nothing for the other relations or without one.
const vsql::Ident* relation_alias_ident(const vsql::Relation& relation);
// The names a relation may be read by, ASCII lower-cased: its alias, and a
// named table's last name part.
std::vector<std::string> relation_names_lower(const vsql::Relation& relation);
// Whether the query (or SELECT) reads a column through a qualifier that no
// relation inside it answers to: a column of a query around it.
bool reads_outer_qualifiers(const vsql::Query& query);
bool reads_outer_qualifiers(const vsql::Select& select);

// Whether a WITH entry defines a relation that FROM can read by its name:
// ClickHouse's `WITH expr AS name` names a value, and a FROM name read there
// is still the table.
inline bool names_relation(const vsql::Cte& cte) { return cte.expr == nullptr; }

// The key a one-part name has where FROM may read a CTE by it: two names have
// one key exactly where the dialect takes them for one CTE name. DuckDB and
// SQLite fold the case of every name, PostgreSQL (DataFusion, Umbra) of
// unquoted ones only, ClickHouse (and the generic dialect) of none. A name whose case counts and that has an upper-case
// letter keys as its value, which no folded name equals.
NameKey cte_name_key(const vsql::Ident& ident, SqlDialect dialect);
// Whether FROM reading the name reads one of the CTEs (keyed as above).
bool reads_cte(const vsql::ObjectName& name, const NameKeySet& cte_names, SqlDialect dialect);

// The one-part names that FROM or TABLE reads anywhere in the expression's
// queries (or in the query), as written, in walk order: the names that a CTE
// visible where the expression is printed could read in place of a table.
std::vector<vsql::Ident> one_part_table_reads(const vsql::Expr& expr);
std::vector<vsql::Ident> one_part_table_reads(const vsql::Query& query);

}  // namespace quorvel
