// Policies carried out of derived tables and CTEs. When an aggregating SELECT
// reads a policy's source only through derived tables or CTEs that hand on
// its rows one by one (at any depth), the policy's check belongs to
// the SELECT's groups: the derived table exposes the expression the policy's
// aggregate ranges over (a projected column, or a hidden one appended), and
// the SELECT's HAVING gets the policy's comparison over that column:
//
//   SELECT r, sum(a) FROM (SELECT * FROM orders) o GROUP BY r
//   -> SELECT r, sum(a) FROM (SELECT *, amount AS __quorvel_filter_policy_0_amount
//                             FROM orders) o GROUP BY r
//      HAVING sum(o.__quorvel_filter_policy_0_amount) > 100
//
// A carried policy is left out of the planning of the carrying SELECT itself
// and of the bodies it was carried through. Every other read of its tables
// (the other side of a set operation, subqueries, other derived tables,
// nested queries inside the derived table) keeps the policy. A count(*)
// check needs no column: the outer group's count(*) counts the same rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "catalog/aggregates.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/relation_columns.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;

// Tells derived tables the rewrite itself generated (which the pass leaves
// alone) from the statement's own; by mark, never by alias text.
using GeneratedRelationTest = std::function<bool(const vsql::DerivedTable&)>;

// The policies to carry out of the SELECT's derived tables, or nothing when
// the SELECT does not aggregate or none is carried. Reads the tree only.
// With `carry_row_kills` (the SELECT that forms the statement's result), a
// KILL's check of rows read by a derived table's body alone goes out with
// them too, to be judged where the SELECT forms its rows or groups; the same
// for `row_reader` of the CTE pass. `result_query` is the query whose body
// the SELECT is: under its limit a relation an outer join pads hands on its
// rows' checks too (judges_padding_after_its_limit).
// Each constraint parsed on the way is counted in `stats` when given; the
// dialect decides which outer joins' padding the groups may hold.
// `visible_ctes` (keyed as `cte_name_key` keys them) are the CTEs in scope
// at the SELECT: a relation that reads one hands on what the CTE's body
// reads, which the CTE pass of its WITH judges (carry_policies_out_of_ctes).
Result<std::optional<DerivedPolicies>> collect_derived_policies(
    const PolicyRegistry& registry, const vsql::Select& select, const AggregateRegistry& aggregates,
    const GeneratedRelationTest& generated = {}, RewriteStatsSlot* stats = nullptr,
    SqlDialect dialect = SqlDialect::DuckDb, const NameKeySet* visible_ctes = nullptr, bool carry_row_kills = false,
    const vsql::Query* result_query = nullptr);

// Appends to each carrying derived table the hidden columns its carried
// policies read, unless it already projects their argument under that name.
// Refuses when it projects another expression under that name. A wildcard of
// the SELECT over a table so widened becomes the list of the columns the
// statement asked for; where they cannot be listed (the derived table's own
// projection has a wildcard or an unnamed item, a bare star over several
// relations, COLUMNS(...), the table read as a row value) the statement is
// refused, so that no added column reaches the result.
// `catalog` lists the columns a wildcard of a derived table's projection
// brings in from a table, when it is given.
Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                             const GeneratedRelationTest& generated = {},
                                             RewriteStatsSlot* stats = nullptr, const CatalogIndex* catalog = nullptr);

// One SELECT that reads a query's CTEs and the checks it carries out of them.
struct CteReader {
    const vsql::Select* reader = nullptr;
    DerivedPolicies derived;
};

// The checks carried out of the CTEs of `query` (its own WITH), before any
// of its CTEs is rewritten: a CTE hands its table's rows on to the
// aggregating SELECTs that read it (directly, through derived tables or
// through other CTEs of the WITH) as a derived table does, and carries a
// policy out only where every read of it, anywhere in the query, carries it
// (a CTE's body is one for all its reads). The hidden columns are added to
// the CTEs and derived tables on the way and each reader's wildcards over
// them listed; each reader's checks are its to take into its HAVING, or the
// policy goes unenforced. A recursive WITH carries nothing.
Result<std::vector<CteReader>> carry_policies_out_of_ctes(vsql::Query& query, const PolicyRegistry& registry,
                                                          const AggregateRegistry& aggregates, SqlDialect dialect,
                                                          const GeneratedRelationTest& generated = {},
                                                          RewriteStatsSlot* stats = nullptr,
                                                          const CatalogIndex* catalog = nullptr,
                                                          const vsql::Select* row_reader = nullptr);

// HAVING := ((HAVING) AND p1) AND p2 ..., each predicate alone when there was
// no HAVING.
void fold_derived_predicates(vsql::Select& select, const DerivedPolicies& derived);

// The ids carried through the derived table whose body is `body`; empty for
// any other SELECT.
const PolicyIdSet64& carried_policy_ids_for(const DerivedPolicies& derived, const vsql::Select& body);

}  // namespace quorvel
