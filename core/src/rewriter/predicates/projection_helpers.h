// Helpers that prepare a SELECT for being wrapped in an outer query and read
// what leaves it: stable names for computed projection items, the output
// names of a projection and the column lists built from them, the grouping
// keys as they leave the SELECT, whether the SELECT aggregates, and a policy
// constraint read as one comparison. The output columns of a relation and
// what a wildcard stands for are relation_columns.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rewriter/predicates/relation_columns.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct CatalogIndex;
struct Planner;
class RewriteStatsSlot;

// Gives every unnamed computed projection item the alias that
// sanitize_identifier makes of its rendered text. Column references,
// aliased items and wildcards stay as they are. A generated alias never
// equals (ASCII case-insensitively) another output name of the projection:
// a taken name gets the first free suffix _2, _3, ...
void alias_projection_items(vsql::Select& select);

// Gives every unaliased qualified column of the projection (`o.id`) its
// column name as alias (`o.id AS id`), where nothing in the SELECT, nor the
// expressions `also_read` that read its aliases (a predicate the wrap adds to
// it, its query's ORDER BY), reads that name bare, as a qualifier or as a
// relation, so that the alias changes no other read.
// ClickHouse names such a column `o.id` where another relation of the FROM
// clause also has an `id`, and a wrap reading `t1.id` back would find none.
void alias_qualified_columns(vsql::Select& select, const std::vector<const vsql::Expr*>& also_read);

// Whether a projection item's expression may stand for several columns whose
// names the statement does not spell: DuckDB's unnest of a struct (or of
// anything under `recursive :=`) makes one column per field, whatever the
// item's alias, and ClickHouse's untuple one per tuple element. An unnest of
// a list literal gives one column. Such an item counts as a wildcard.
bool expands_into_columns(const vsql::Expr& expr);

// The output names of a projection, in order: the alias of an aliased item,
// the identifier of a column, the last part of a qualified column. Wildcards
// and unaliased computed items have none. Each name keeps the quoting the
// statement gave it, so a reference built from it reads the same column.
std::vector<vsql::Ident> projection_output_names(const std::vector<vsql::SelectItem>& projection);

// Prepares a SELECT for a wrap that appends hidden columns: computed items
// aliased, then its output names. Refuses, naming `what`, a projection
// without output names. The wrap names its columns after these
// (fresh_column_name), so that a check never reads a value of the
// statement's choosing.
Result<std::vector<vsql::Ident>> wrap_output_names(vsql::Select& select, std::string_view what);

// `usual`, unless one of the names has it (ASCII case aside) or the
// statement being transformed or the catalog spells it
// (transformed_statement_spells); then the first of usual_2, usual_3, ...
// that none has and none spells: a column the rewrite adds beside the
// statement's own never takes the name of one of them, nor of a column the
// statement reads.
std::string fresh_column_name(std::string_view usual, const std::vector<vsql::Ident>& taken);

// One unaliased two-part column reference `prefix.name` per output name.
std::vector<vsql::SelectItem> qualified_output_columns(std::string_view prefix, const std::vector<vsql::Ident>& names);
// input.c for each name (input: the wrap's CTE holding the SELECT, t1 unless
// the SELECT reads a relation of that name), as projection items and as call
// arguments.
std::vector<vsql::SelectItem> tuple_input_columns(std::string_view input, const std::vector<vsql::Ident>& names);
std::vector<vsql::ExprPtr> tuple_udf_call_args(std::string_view input, const std::vector<vsql::Ident>& names);
// __quorvel_resolved_row.c for each name, and input.c (input: the relation
// UDF resolution's CTE holding the SELECT).
std::vector<vsql::SelectItem> tuple_resolution_items(const std::vector<vsql::Ident>& names);
std::vector<vsql::SelectItem> relation_input_columns(std::string_view input, const std::vector<vsql::Ident>& names);

// Whether the SELECT aggregates: GROUP BY ALL, a non-empty GROUP BY, a
// HAVING clause, or an aggregate call in a projected expression.
bool select_is_aggregation(const vsql::Select& select, const AggregateRegistry& registry);

// A policy constraint read as `left op right`, both sides rendered.
struct PolicyComparison {
    std::string left;
    std::string right;
    std::string op;  // ">", "<", ">=", "<=", "=", "!="
};

// The registry's cached constraint when the policy is active and has one,
// else the text parsed now (and counted when stats are given).
Result<PolicyComparison> parse_policy_comparison(const Planner& planner, std::uint64_t policy_id,
                                                 std::string_view constraint_text, RewriteStatsSlot* stats);

// Whether the expression reads the column (a name already ASCII
// lower-cased): a bare identifier of that name, or a qualified column whose
// last part it is, found through operators, parentheses, call arguments and
// CASE.
bool expr_mentions_column(const vsql::Expr& expr, std::string_view column);

}  // namespace quorvel
