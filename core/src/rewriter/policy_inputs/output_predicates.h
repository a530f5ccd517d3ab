// The expression work of an INSERT's output policies: a constraint taken
// apart into the aggregate terms that the aggregation CTE computes (each
// count(DISTINCT ...) = 1 conjunct and each arbitrary(...) call), and the
// predicate the INSERT's main SELECT tests instead, with the terms read from
// their hidden columns and `_OUTPUT_` and sink references mapped onto the
// written values.
//
// Hidden column names: every distinct term (by printed text) has a name of
// its own in the plan, `__quorvel_count_distinct_one` or
// `__quorvel_arbitrary_<column>` for the first term of a kind, numbered
// (`_2`, `_3`, ...) after it, so no term is ever checked against another
// term's value. References are resolved through the plan only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "planner/planner.h"
#include "rewriter/scope/rewrite_context.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct CompiledPolicy;
struct InsertOutputState;
struct Planner;
struct PolicyRecord;
struct RewriteContext;
struct ScopeTables;

inline constexpr std::string_view kCountDistinctOneColumn = "__quorvel_count_distinct_one";
inline constexpr std::string_view kArbitraryColumnPrefix = "__quorvel_arbitrary_";

// One aggregate term with the base of its hidden column's name.
struct OutputTerm {
    vsql::ExprPtr term;
    std::string hidden_column;
};
using OutputTerms = std::vector<OutputTerm>;
using PrintedTexts = std::unordered_set<std::string, SeededHash, TransparentEqual>;

// The constraint's terms in conjunct order, each distinct printed term once.
// The constraint is the compiled one when the policy is active, else `text`
// parsed; the policy's own aliases are expanded first, as the predicate
// does, so both print a term alike.
Result<OutputTerms> output_policy_conjuncts(const Planner& planner, std::uint64_t policy_id,
                                            std::string_view constraint, const AggregateRegistry& registry);

// count(DISTINCT ...) = 1 (count unquoted and unqualified, the literal
// exactly 1, in this order).
std::optional<OutputTerm> pair_count_equals_one(const vsql::Expr& expr);

// The arbitrary calls reached through operators, parentheses and CASE (not
// through other calls), appended once per printed text.
void rewrite_arbitrary_aggregates(const vsql::Expr& expr, const AggregateRegistry& registry, OutputTerms& terms,
                                  PrintedTexts& seen);

// A bare column's name, or the last part of a qualified one.
std::optional<std::string> argument_column_name(const vsql::Expr& expr);

// The name of the hidden column carrying the term printed as `printed`: the
// plan's name for it when it has one, else a new name from `base` that no
// other term of the plan uses (names compared ASCII case-insensitively, as
// the engines compare unquoted names), recorded in the plan.
std::string assign_hidden_column(InsertOutputState& plan, const std::string& printed, std::string_view base);

// Every node whose printed text the plan records becomes a bare reference
// to its hidden column; the search goes through operators, parentheses,
// CASE, IN lists and BETWEEN, not into calls.
vsql::ExprPtr rewrite_output_aggregates(vsql::ExprPtr expr, const InsertOutputState& plan);

// The predicate of a policy the INSERT's output plan records, for the main
// SELECT of the INSERT's source: its terms read from their hidden columns,
// `_OUTPUT_` and sink references mapped onto the written values; FALSE when
// a required source is missing. A term the plan does not carry (an aggregate
// the main SELECT cannot compute) refuses the statement.
Result<vsql::ExprPtr> output_policy_predicate(const Planner& planner, std::uint64_t policy_id,
                                              const PolicyRecord& record, bool required_source_missing,
                                              const RewriteContext& context, const ScopeTables& tables,
                                              const InsertOutputState& plan);

// a.b...c becomes c through operators, parentheses, IS tests, call
// arguments and FILTER, and CASE; every other form keeps its qualifiers.
void strip_column_qualifiers(vsql::ExprPtr& expr);

}  // namespace quorvel
