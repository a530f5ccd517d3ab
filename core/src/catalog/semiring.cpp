/*
 * Finds the aggregate calls of an expression by walking its tree, then folds the findings into a
 * count, a list of the non-distributive calls as SQL text and one verdict. Texts are parsed first,
 * while trees go straight to the walk; both meet in collect_aggregate_diagnostics, so a call is
 * judged alike either way. A parse failure is an error from analyze_policy_expression, but the two
 * analyses of constraint texts turn it into a list entry.
 */
#include "catalog/semiring.h"

#include "catalog/aggregates.h"
#include "base/errors.h"
#include "policy/policy.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

// Both pointers must be set before traverse, since the visit reads them without a check.
struct DiagnosticCollector : ExpressionWalk<DiagnosticCollector> {
    const AggregateRegistry* registry = nullptr;
    std::vector<AggregateDiagnostic>* out = nullptr;

    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        std::string name = function_name_text(call);
        if (is_aggregate_name(*registry, name)) {
            const AggregateFunctionEntry* entry = lookup_aggregate(*registry, name);
            AggregateDiagnostic d;
            // A name that counts as an aggregate but has no registry entry is reported as not
            // distributive, the cautious answer.
            d.distributive = entry != nullptr && counts_as_distributive(entry->classification);
            if (!d.distributive) d.reason = kNotDistributiveReason;
            d.expression = vsql::to_sql(call);
            d.function_name = std::move(name);
            out->push_back(std::move(d));
        }
        // Going on into the arguments is what reports nested calls: sum(max(x)) gives sum first,
        // then max.
        return vsql::Walk::Continue;
    }
};

}  // namespace

void collect_aggregate_diagnostics(const vsql::Expr& expr, const AggregateRegistry& registry,
                                   std::vector<AggregateDiagnostic>& out) {
    DiagnosticCollector collector;
    collector.registry = &registry;
    collector.out = &out;
    collector.traverse(expr);
}

// Takes the diagnostics by value so that the expression texts can be moved out. With none at all
// the count is 0 and the verdict is distributive.
SemiringAnalysis semiring_analysis_from_diagnostics(std::vector<AggregateDiagnostic> diagnostics) {
    SemiringAnalysis analysis;
    analysis.aggregate_count = diagnostics.size();
    for (AggregateDiagnostic& d : diagnostics) {
        if (!d.distributive) analysis.non_distributive.push_back(std::move(d.expression));
    }
    analysis.all_distributive = analysis.non_distributive.empty();
    return analysis;
}

SemiringAnalysis semiring_analysis(const vsql::Expr& expr, const AggregateRegistry& registry) {
    std::vector<AggregateDiagnostic> diagnostics;
    collect_aggregate_diagnostics(expr, registry, diagnostics);
    return semiring_analysis_from_diagnostics(std::move(diagnostics));
}

std::vector<std::string> non_distributive_aggregates(const vsql::Expr& expr, const AggregateRegistry& registry) {
    return semiring_analysis(expr, registry).non_distributive;
}

Result<std::vector<AggregateDiagnostic>> analyze_policy_expression(std::string_view text,
                                                                   const AggregateRegistry& registry) {
    Result<vsql::ExprPtr> parsed = parse_policy_expression(text);
    if (!parsed) return make_err(std::move(parsed).error());
    std::vector<AggregateDiagnostic> diagnostics;
    collect_aggregate_diagnostics(*parsed.value(), registry, diagnostics);
    return diagnostics;
}

namespace {

std::string unparseable(std::string_view text) { return "unparseable::" + std::string(text); }

}  // namespace

SemiringAnalysis policy_semiring_analysis(std::string_view constraint) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    Result<std::vector<AggregateDiagnostic>> diagnostics = analyze_policy_expression(constraint, registry);
    // The count of 0 beside a non-empty list marks a parse failure here, as a parsed text never
    // lists more calls than it counts.
    if (!diagnostics) return SemiringAnalysis{{unparseable(constraint)}, 0, false};
    return semiring_analysis_from_diagnostics(std::move(diagnostics).value());
}

// A record that does not parse adds to the list but not to the count, and the rest are still read.
// One record with two aggregates, one of them non-distributive, and one unparseable record give a
// count of 2, two entries and false.
SemiringAnalysis analyze_policy_expressions(const std::vector<PolicyRecord>& records,
                                            const AggregateRegistry& registry) {
    SemiringAnalysis analysis;
    for (const PolicyRecord& record : records) {
        Result<std::vector<AggregateDiagnostic>> diagnostics = analyze_policy_expression(record.constraint, registry);
        if (!diagnostics) {
            analysis.non_distributive.push_back(unparseable(record.constraint));
            analysis.all_distributive = false;
            continue;
        }
        analysis.aggregate_count += diagnostics.value().size();
        for (AggregateDiagnostic& d : diagnostics.value()) {
            if (d.distributive) continue;
            analysis.non_distributive.push_back(std::move(d.expression));
            analysis.all_distributive = false;
        }
    }
    return analysis;
}

}  // namespace quorvel
