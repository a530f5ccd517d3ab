// The output columns of a relation, as a reader of it sees them: what a FROM
// relation outputs (its column aliases, a table's catalog columns, a derived
// table's or a CTE's outputs) and what a projection's wildcards (`*`, `q.*`,
// COLUMNS(...)) stand for. Two questions are asked of them:
// - which columns exactly, each under the name that reads it, to qualify a
//   column or spell a wildcard out (FromRelation, expand_projection_wildcards);
// - which names a wildcard may bring in, to keep a name the rewrite reserves
//   out of a projection (wildcard_names, wildcard_may_yield): a superset
//   does, and a table whose columns are not told may be named by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;

// The columns (normalised) of what a query outputs, when its body is a
// SELECT whose projection names every one of them.
std::optional<std::vector<std::string>> query_output_columns(const vsql::Query& query);
// The catalog's columns of a table (normalised), when it lists the table.
std::optional<std::vector<std::string>> catalog_table_columns(const CatalogIndex& catalog, std::string_view table);

// One relation of a FROM list: the qualifier that names it in the SELECT's
// clauses (a table's, table function's or derived table's alias, else a
// table's name; none for the other kinds) and its columns (normalised) when
// they are known: its column aliases, else a table's catalog columns or a
// derived table's output columns; for a parenthesised join under an alias
// without column aliases, the columns of its relations when all are known.
// Any other relation has no known columns.
struct FromRelation {
    std::vector<vsql::Ident> qualifier;
    std::optional<std::vector<std::string>> columns;
};
// The relations of the item and its joins, an unaliased parenthesised join's
// own relations in its place, appended to `relations`.
void add_from_relations(const vsql::FromItem& item, const CatalogIndex& catalog, std::vector<FromRelation>& relations);

// Spells out the projection's wildcards (`*`, `q.*`, with EXCLUDE / EXCEPT,
// REPLACE and RENAME) as the columns they stand for, each qualified by its
// relation and named as the wildcard names it (`o.id AS id`), so that a wrap
// can read them back by name. Only where every relation a wildcard covers is
// known whole: a table the catalog lists (and `is_cte` does not claim), or a
// derived table whose SELECT names each output; joined by inner, outer or
// cross joins without USING or NATURAL, which merge columns. Otherwise, or
// without a wildcard, the SELECT is left as it is and false returned.
bool expand_projection_wildcards(vsql::Select& select, const CatalogIndex& catalog,
                                 const std::function<bool(const vsql::ObjectName&)>& is_cte);

// What a wildcard's EXCLUDE and RENAME make of a column it brings in, named
// `column`: excluded, or renamed (the last RENAME of it), where a written
// name's last part is the column's, ASCII case-insensitively.
struct WildcardColumn {
    bool excluded = false;
    const vsql::Ident* renamed = nullptr;
};
WildcardColumn wildcard_column(const vsql::Wildcard& star, std::string_view column);

// The output name of a projection item: its alias, a plain column's name,
// the last part of a qualified column; nothing for other items.
std::optional<vsql::Ident> projection_item_name(const vsql::SelectItem& item);

// The qualifiers of the wildcards in an expression: stars (but count(*)'s)
// and COLUMNS(...), anywhere in it; COLUMNS(...) as an unqualified star.
std::vector<std::vector<vsql::Ident>> wildcard_qualifiers(const vsql::Expr& expr);

// The reads of CTEs a walk follows, by the read: the CTE read.
using CteReads = std::unordered_map<const vsql::NamedTable*, vsql::Cte*>;

// Where the names a wildcard brings in are told from: the catalog's tables,
// the CTEs the reads of `ctes` resolve to, at most `max_depth` derived tables
// and CTEs deep. `unlisted_source` names a table the catalog does not list
// whose columns, whatever their names, the caller takes as told (an empty
// list, and `source_unlisted` set): a table a policy reserves a name over.
struct WildcardNameSources {
    const CatalogIndex* catalog = nullptr;
    const CteReads* ctes = nullptr;
    int max_depth = 0;
    std::function<bool(const vsql::NamedTable&)> unlisted_source;
};

// The names the wildcards of a projection bring in, when they can be told
// (nothing when not).
std::optional<std::vector<std::string>> wildcard_names(const vsql::Select& inner, const WildcardNameSources& sources,
                                                       bool& source_unlisted, int depth = 0);

// Whether a wildcard of the projection may bring in a column named
// `reserved` (ASCII case-insensitively, as DuckDB and SQLite match names):
// one of the relations it reads has it, or its columns cannot be told.
bool wildcard_may_yield(const vsql::Select& inner, const std::string& reserved, const WildcardNameSources& sources,
                        bool& source_unlisted);

}  // namespace quorvel
