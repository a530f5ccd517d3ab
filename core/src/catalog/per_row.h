// Rewrites of policy expressions call by call: the decomposition of averages
// into a sum divided by a count, and the per-row form, in which each
// aggregate call becomes the value it takes over a group of one row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;

// Replacements are parenthesised exactly where the printed text would
// otherwise parse back grouped differently (the printer adds no parentheses):
// as an operand of an operator that binds tighter than the replacement's own
// top operator, or as the right operand of one of equal strength.

// How a decomposed average divides. Engines that truncate the division of
// integers (PostgreSQL, SQLite) get sum(x) * 1.0 / count(x), so that an
// average of integers keeps its fraction.
enum class AverageDivision : std::uint8_t { Exact, ScaleSum };

// Every avg and mean call (by printed name) outside subqueries, casts and
// tests becomes sum(x) / count(x), with DISTINCT and FILTER carried to both.
// A call with OVER, WITHIN GROUP or ORDER BY in its arguments stays. Sets
// `*decomposed`, when given, to whether any call was decomposed.
vsql::ExprPtr decompose_average_calls(vsql::ExprPtr expr, AverageDivision division = AverageDivision::Exact,
                                      bool* decomposed = nullptr);
// sum(x) / count(x) for the call, or the call itself when it cannot be
// decomposed.
vsql::ExprPtr build_average_decomposition(vsql::ExprPtr call, AverageDivision division = AverageDivision::Exact);
// sum(x), or sum(x) * 1.0, and count(x) over the same x.
bool is_sum_count_pair(const vsql::Expr& a, const vsql::Expr& b);

// Whether an aggregate constraint holds over every group made of rows that
// each pass its per-row form on their own, however many and whichever:
// what makes the per-row form a sound stand-in at a read whose rows an
// aggregating SELECT above regroups. True for a conjunction of terms each an
// aggregate call of one plain argument (no FILTER, ordering or window)
// compared with a number: count(*), count(x) or count(DISTINCT x) > or >= k;
// sum(x) > c or >= c with c >= 0 (each x then exceeds c >= 0); min, max or
// avg against c by <, <=, > or >=. A term that reads no aggregate holds per
// row either way. False for anything else: upper bounds of sums and counts,
// = and <>, sums bounded below by a negative number, OR, arithmetic over
// aggregates, other aggregates.
bool per_row_form_holds_for_unions(const vsql::Expr& constraint, const AggregateRegistry& registry);

// The per-row form; count(DISTINCT x) = 1 as a whole becomes x IS NOT NULL.
vsql::ExprPtr inline_policy_aggregates(vsql::ExprPtr expr, const AggregateRegistry& registry);
// Replaces the aggregate calls that have a per-row form; a sum divided by the
// count of the same argument stays.
vsql::ExprPtr inline_aggregates_in_expr(vsql::ExprPtr expr, const AggregateRegistry& registry);
// The per-row form of one call, or the call unchanged.
vsql::ExprPtr inline_aggregate_call(vsql::ExprPtr call, const AggregateRegistry& registry);

}  // namespace quorvel
