// The aggregate analysis of policy constraints: which aggregate calls an
// expression makes and whether each is distributive in the semiring that the
// full push evaluates inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct PolicyRecord;

struct AggregateDiagnostic {
    std::string function_name;
    std::string expression;
    std::optional<std::string> reason;
    bool distributive = false;

    friend bool operator==(const AggregateDiagnostic&, const AggregateDiagnostic&) = default;
};

struct SemiringAnalysis {
    std::vector<std::string> non_distributive;
    std::uint64_t aggregate_count = 0;
    bool all_distributive = true;

    friend bool operator==(const SemiringAnalysis&, const SemiringAnalysis&) = default;
};

inline constexpr const char* kNotDistributiveReason = "aggregate is not distributive in the supported semiring";

// Appends one diagnostic per aggregate call, a call before the calls inside
// it. Every expression part is searched except the insides of subqueries.
void collect_aggregate_diagnostics(const vsql::Expr& expr, const AggregateRegistry& registry,
                                   std::vector<AggregateDiagnostic>& out);
SemiringAnalysis semiring_analysis(const vsql::Expr& expr, const AggregateRegistry& registry);
SemiringAnalysis semiring_analysis_from_diagnostics(std::vector<AggregateDiagnostic> diagnostics);
// The rendered non-distributive aggregate calls, in order.
std::vector<std::string> non_distributive_aggregates(const vsql::Expr& expr, const AggregateRegistry& registry);

// The diagnostics of a policy expression text; fails when it does not parse.
Result<std::vector<AggregateDiagnostic>> analyze_policy_expression(std::string_view text,
                                                                   const AggregateRegistry& registry);
// With DuckDB's built-ins; a text that does not parse gives the one entry
// "unparseable::{text}", no aggregate call and not distributive.
SemiringAnalysis policy_semiring_analysis(std::string_view constraint);
// One analysis over the constraint texts of all the records.
SemiringAnalysis analyze_policy_expressions(const std::vector<PolicyRecord>& records,
                                            const AggregateRegistry& registry);

}  // namespace quorvel
