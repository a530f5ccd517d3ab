// What the EXISTS and IN subquery rewrites share: choosing the one policy a
// rewrite may enforce for a subquery, reading that policy as a per-key metric
// whose check is exactly the policy's per-row check, and deciding which table
// a column of the subquery belongs to.
//
// The rule both rewrites keep: a rewrite moves where a policy is checked, it
// never changes what the query means or which policies apply. Whatever would
// change either is declined (the subquery stays, and the ordinary walk
// applies its policies in the subquery's own scope).
//
// The exact metric. In the subquery's own scope a policy whose constraint has
// a per-row form P(r) = (L(r) op c) removes each row r with not P(r). A
// correlated EXISTS or an IN over those rows holds for a key exactly when some
// row of the key passes, that is when max(L(r)) op c over the key's rows, for
// op > or >= (max ignores NULLs, and a NULL L(r) fails P(r) alike). No other
// operator, and no constraint without a per-row form, is read this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/planner.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;
struct CompiledPolicy;

// The per-key reading of one policy: max(metric) op threshold.
struct ExactMetric {
    // The per-row form of the constraint's left operand, as the policy
    // writes its columns.
    vsql::ExprPtr metric;
    // ">" or ">=".
    std::string op;
    vsql::ExprPtr threshold;
};

// The metric reading of the policy, or nothing when the policy cannot be
// read exactly that way: not a comparison by > or >=, no per-row form, a
// threshold that reads columns, aggregates or subqueries; nothing too for a
// metric that reads no column (count(*)), whose check asks nothing of a key's
// rows.
std::optional<ExactMetric> exact_metric_of(const Planner& planner, std::uint64_t id);
// value op threshold, the threshold copied.
vsql::ExprPtr metric_check(vsql::ExprPtr value, const ExactMetric& metric);

// Whether the policy is one a subquery rewrite may take over alone: REMOVE,
// exactly one source, no sink, no required sources, no dimensions.
bool is_single_source_remove(const CompiledPolicy& policy);

// Whether the subquery's rows of `source` alone decide the policy where a
// subquery rewrite takes it over: a single-source REMOVE policy, or a REMOVE
// policy over several sources (no sink, required sources or dimensions)
// whose other sources the outer SELECT reads and the subquery does not, and
// whose metric reads columns of `source` only, each qualified by its name.
// An outer row and a subquery row are then judged by the subquery row
// alone, as the scope that joins them would judge each joined row.
bool subquery_source_decides(const CompiledPolicy& policy, const NameKey& source, const NameKeySet& outer,
                             const NameKeySet& inner, const vsql::Expr& metric);

// The active candidate policies of a set of tables, ascending.
std::vector<std::uint64_t> candidate_ids(const Planner& planner, const NameKeySet& tables);

// The first active candidate of the union of the two sets whose ON FAIL
// action is REMOVE and that has a source in `inner` (with
// `source_outside_outer`, a source in `inner` and not in `outer`): its id and
// that source's normalised name, the first such source in record order.
struct ChosenPolicy {
    std::uint64_t id = 0;
    NameKey source;
};
std::optional<ChosenPolicy> choose_subquery_policy(const Planner& planner, const NameKeySet& outer,
                                                   const NameKeySet& inner, bool source_outside_outer);

// The table a subquery reads, as its columns are recognised.
struct SourceTable {
    NameKey name;                     // normalised
    std::optional<std::string> alias;  // normalised alias, when written
    // The catalog's columns of the table (normalised); null without them.
    const std::vector<std::string>* columns = nullptr;
};

// A column reference belongs to the source when it is qualified with the
// table's name or alias (and, with the catalog, names one of the table's
// columns), or, bare, when it names one of the catalog's columns
// of the table (without a catalog: when it begins with the table's alias
// prefix, the first letter of its name and "_").
bool column_of_source(const vsql::Expr& expr, const SourceTable& source);

// True when every column the expression reads belongs to the source and it
// holds no subquery.
bool reads_only_source(const vsql::Expr& expr, const SourceTable& source);

// True when the expression reads no column and holds no aggregate call and
// no subquery: a value the same for every row.
bool is_row_independent(const Planner& planner, const vsql::Expr& expr);

// True when the projection has a bare wildcard (`*`, COLUMNS(...)), whose
// columns a join added to the SELECT would change.
bool has_unqualified_wildcard(const vsql::Select& select);

// True when some FROM relation or joined relation of the SELECT carries the
// alias (ASCII case-insensitive).
bool select_has_relation_alias(const vsql::Select& select, std::string_view alias);

// Whether a relation of the SELECT's FROM clause other than a named table
// (a table function, a derived table) has no alias: ClickHouse refuses to
// join such a relation with another ("no alias for subquery or table
// function"), so the EXISTS and IN rewrites leave the subquery in place.
bool has_unaliased_computed_relation(const vsql::Select& select);

// The index of the FROM item whose join list may take a join whose condition
// reads `column`: the one FROM item there is, or the FROM item whose relation
// or joined relation is named or aliased as the column's qualifier; nothing
// when that is not known for certain.
std::optional<std::size_t> from_item_for_column(const vsql::Select& select, const vsql::Expr& column);

// The same for any expression: the FROM item of its one column reference, or
// the only FROM item when it reads none; nothing otherwise.
std::optional<std::size_t> from_item_for_expr(const vsql::Select& select, const vsql::Expr& expr);
bool holds_subquery(const vsql::Expr& expr);
// True when the expression reads a column of the source.
bool reads_source(const vsql::Expr& expr, const SourceTable& source);

// The named table of the SELECT's own FROM list (FROM items and joined
// relations) that is the policy source, when exactly one is.
const vsql::NamedTable* single_source_relation(const vsql::Select& select, const NameKey& source);
// The policy's metric with its table qualifiers (its own aliases expanded)
// turned into the name under which the subquery reads the table.
vsql::ExprPtr metric_for_relation(const CompiledPolicy& policy, const vsql::Expr& metric,
                                  const vsql::NamedTable& table);
// True when every column the query's own scope reads is bound by its own
// FROM list: a qualifier names one of its relations (and a column the
// catalog gives that table; without the catalog, a qualifier no relation of
// the enclosing SELECT `outer` answers to), and a bare name is a column of
// one of its tables where the catalog knows them all. A query that reads an
// outer column cannot move into a derived table, which does not see the
// outer query.
bool reads_only_own_relations(const Planner& planner, const vsql::Query& query, const vsql::Select& outer);
// True when a relation of the SELECT's FROM list is named or aliased
// `qualifier`.
bool select_answers_to(const vsql::Select& select, std::string_view qualifier);
// How the subquery's columns of its source table are recognised.
SourceTable source_table_of(const Planner& planner, const vsql::NamedTable& table);
// True when a named table of the SELECT's own FROM list has the bare column,
// as column_of_source recognises its columns: the SELECT's own column, not
// a reference to an enclosing query.
bool select_binds_column(const Planner& planner, const vsql::Select& select, const vsql::Identifier& column);

// Appends `JOIN (query) AS alias ON condition` to the FROM item; returns the
// derived table.
const vsql::Relation* append_inner_join(vsql::FromItem& item, vsql::QueryPtr query, std::string_view alias,
                       vsql::ExprPtr condition);

}  // namespace quorvel
