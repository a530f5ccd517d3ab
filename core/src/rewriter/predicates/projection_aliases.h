// The output names of one SELECT and the expression each stands for: what
// `_OUTPUT_.column` and sink references of policy constraints resolve to.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;

struct ProjectionAliases {
    // ASCII lower-cased output name to the projected expression.
    std::unordered_map<std::string, vsql::ExprPtr, SeededHash, TransparentEqual> outputs;
    // Lower-cased names that two items yield with different SQL texts; never
    // also a key of `outputs`.
    std::unordered_set<std::string, SeededHash, TransparentEqual> ambiguous;

    bool empty() const { return outputs.empty() && ambiguous.empty(); }
};

ProjectionAliases clone_projection_aliases(const ProjectionAliases& aliases);

// Aliased items by their alias, column references by their column name, star
// items by the catalog columns of the named tables they cover.
ProjectionAliases collect_projection_aliases(const vsql::Select& select, const CatalogIndex& catalog);

// Records one name: a name met again with a different SQL text becomes
// ambiguous for good; the same text again changes nothing.
void resolve_output_alias(ProjectionAliases& aliases, std::string name, vsql::ExprPtr expr);

// Where a body of an INSERT's source stands among the rows it writes: outside
// the chain of bodies the written rows come from, in it as they are (the
// source's body, a query in parentheses, a side of UNION [ALL] at any depth:
// each SELECT there writes its items, by position), or in it below an
// INTERSECT, EXCEPT or union by name, which may drop or reorder its rows
// before they are written.
enum class SourceBranch { Absent, Written, Filtered };

// The branch of the body in `slot`, a child of `parent` (of `parent_branch`):
// a walk going down the source carries each body's branch to its children.
SourceBranch source_branch_below(const vsql::QueryBody& parent, SourceBranch parent_branch,
                                 const vsql::QueryBodyPtr& slot);

// The branch of `body` found from the source's top, for a walk that starts
// below it.
SourceBranch source_branch_of(const vsql::Query& source, const vsql::QueryBody& body);

// What `_OUTPUT_` and sink references mean in one SELECT of an INSERT's
// source query: the values written into the target's columns, by position.
// In the main SELECT they are `insert_aliases` (the INSERT's columns over
// its items); a main SELECT that is one `*` over a catalog table writes that
// table's columns in catalog order. The body of the one relation that a
// main `SELECT * FROM r` reads (a derived table, or a CTE of the source
// query) writes its own items, in order; under a main SELECT that passes on
// each row of r (no join, filter, grouping or limit; items that are r's
// columns, or expressions over `r.c` without calls or subqueries) it writes
// those items computed from its own. Every other SELECT writes nothing
// the INSERT names: its projection is not what lands in the target. A body
// that is not one SELECT writes the items of each SELECT it is made of (in
// parentheses, or a side of UNION [ALL]) by position.
ProjectionAliases written_value_aliases(const vsql::Query& source, const vsql::Select& select, SourceBranch branch,
                                        const std::vector<std::string>& insert_columns,
                                        const ProjectionAliases& insert_aliases, const CatalogIndex& catalog);

// On ClickHouse a bare name in a SELECT's WHERE, HAVING, ON or QUALIFY reads
// the SELECT's projection alias of that name before any column: the value
// `amount - 50` of `amount - 50 AS amount`, placed there as it stands, would
// read `(amount - 50) - 50`. Each value is made to read what ClickHouse reads
// for it in the projection: a bare name that an alias of `select` names (case
// and all) stands for that item's expression, read so in turn, unless the
// alias is already being read (the item's own alias among them), where it is
// the column, qualified with the one relation of the FROM clause that has it.
// A value with such a column that no known relation, or more than one, has
// becomes ambiguous, so that a check reading it is refused.
void qualify_alias_shadowed_columns(ProjectionAliases& aliases, const vsql::Select& select,
                                    const CatalogIndex& catalog);

// The form of an INSERT's source that writes no row of a SELECT of `branch`
// as it is, where a sink reference there names no written value, as a
// phrase: the SELECT is a subquery of a VALUES row, or a side of a set
// operation that may drop its rows; empty otherwise.
std::string_view unwritten_source_form(const vsql::Query& source, SourceBranch branch);

// The output names a star item takes from one relation: the catalog columns
// of a named table, each as `alias.column` (or `table.column`), less those
// the star excludes, under the names it renames them to and with the values
// it replaces. With a qualifier (`q.*`) only a table whose written name
// equals it counts.
void add_projection_item_aliases(const vsql::Relation& relation, const CatalogIndex& catalog,
                                 const vsql::Wildcard& star, ProjectionAliases& aliases);

}  // namespace quorvel
