/*
 * Takes an output policy's constraint apart into the terms an aggregation CTE can compute, and
 * later turns the same constraint into the predicate the main SELECT tests.
 * output_policy_conjuncts finds the terms and assign_hidden_column names them in the plan;
 * output_policy_predicate afterwards swaps each planned term for its column. Terms are recognised
 * by their printed SQL, so both sides start from output_constraint and nothing may change a term's
 * text before the swap.
 */
#include "rewriter/policy_inputs/output_predicates.h"

#include <utility>

#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using vsql::Walk;

// A column name fit to follow the reserved prefix unquoted: ASCII letters,
// digits and underscores; anything else becomes an underscore.
std::string sanitized_column(std::string_view name) {
    // Works byte by byte: `unit-price` becomes `unit_price`, and a letter of two UTF-8 bytes
    // becomes two underscores. Different columns can end up alike; assign_hidden_column then
    // numbers them apart.
    std::string out(name);
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) c = '_';
    }
    return out.empty() ? std::string("value") : out;
}

// Collects the `arbitrary(...)` calls of one conjunct. The three pointers must be set before the
// traversal; `seen` is shared between conjuncts so that a repeated call is collected once.
struct ArbitraryCollector : vsql::Visitor<ArbitraryCollector, OutputTermForms> {
    const AggregateRegistry* registry = nullptr;
    OutputTerms* terms = nullptr;
    PrintedTexts* seen = nullptr;

    Walk visit_function_call(const vsql::FunctionCall& call) {
        // Skip keeps the walk out of a call's arguments, so an aggregate nested in another
        // function gets no term from here.
        if (!is_aggregate_name(*registry, function_name_text(call))) return Walk::Skip;
        if (!ascii_iequals(vsql::to_sql(call.name), "arbitrary")) return Walk::Skip;
        std::string printed = vsql::to_sql(static_cast<const vsql::Expr&>(call));
        if (!seen->insert(std::move(printed)).second) return Walk::Skip;
        // The base name comes from the argument: `arbitrary(orders.region)` gives the prefix
        // followed by `region`, while `arbitrary(a + b)` names no column and gives the prefix
        // followed by `value`.
        const vsql::ExprPtr first = first_function_arg(call);
        const std::optional<std::string> column = first ? argument_column_name(*first) : std::nullopt;
        terms->push_back({vsql::clone(static_cast<const vsql::Expr&>(call)),
                          std::string(kArbitraryColumnPrefix) + sanitized_column(column.value_or("value"))});
        return Walk::Skip;
    }
};

struct TermReplacer : vsql::MutatingVisitor<TermReplacer, OutputAggregateForms> {
    const InsertOutputState* plan = nullptr;

    Walk enter_expr(vsql::ExprPtr& slot) {
        if (!slot || plan->output_columns.empty()) return Walk::Continue;
        // The slot is compared before its children are entered, so a planned `count(DISTINCT x) =
        // 1` is replaced whole and not searched for smaller terms.
        const auto it = plan->output_columns.find(vsql::to_sql(*slot));
        if (it == plan->output_columns.end()) return Walk::Continue;
        auto column = std::make_unique<vsql::Identifier>();
        column->name = vsql::Ident(it->second);
        slot = std::move(column);
        return Walk::Replaced;
    }
};

struct QualifierStripper : vsql::MutatingVisitor<QualifierStripper, UnqualifyForms> {
    Walk enter_expr(vsql::ExprPtr& slot) {
        auto* column = slot ? slot->as<vsql::CompoundIdentifier>() : nullptr;
        if (column == nullptr || column->parts.size() < 2) return Walk::Continue;
        auto bare = std::make_unique<vsql::Identifier>();
        // `column` points into the slot, so its last part must be copied before the slot is
        // overwritten.
        bare->name = column->parts.back();
        slot = std::move(bare);
        return Walk::Replaced;
    }
};

// The constraint as the output-policy steps read it: compiled or parsed,
// with the policy's own aliases expanded.
Result<vsql::ExprPtr> output_constraint(const Planner& planner, std::uint64_t id, std::string_view text) {
    vsql::ExprPtr expr;
    const CompiledPolicy* policy = active_compiled_policy(planner, id);
    if (policy != nullptr && policy->parsed_constraint) {
        expr = vsql::clone(*policy->parsed_constraint);
    } else {
        Result<vsql::ExprPtr> parsed = parse_constraint_expression(text);
        if (!parsed) return parsed;
        expr = std::move(parsed).value();
    }
    if (policy != nullptr && !policy->record.source_aliases.empty()) {
        expr = expand_qualifier_aliases(std::move(expr), policy->record.source_aliases);
    }
    return expr;
}

}  // namespace

std::optional<std::string> argument_column_name(const vsql::Expr& expr) {
    if (const auto* bare = expr.as<vsql::Identifier>()) return bare->name.value;
    if (const auto* qualified = expr.as<vsql::CompoundIdentifier>()) {
        if (!qualified->parts.empty()) return qualified->parts.back().value;
    }
    return std::nullopt;
}

std::optional<OutputTerm> pair_count_equals_one(const vsql::Expr& expr) {
    // `count(DISTINCT x) = 1`, however the threshold is written (`1 =
    // count(DISTINCT x)`, `= 1.0`).
    const std::optional<CountDistinctThreshold> t = count_distinct_threshold(expr);
    // Other thresholds are turned away: `count(DISTINCT x) = 2` and `count(DISTINCT x) <= 1` give
    // no term.
    if (!t || t->bound != CountDistinctThreshold::Bound::Exactly || t->count != 1) return std::nullopt;
    // The threshold test above has already recognised a comparison, which is why the cast is not
    // checked. The call may stand on either side.
    const auto* eq = inside_parentheses(expr).as<vsql::BinaryExpr>();
    const auto* call = eq->left->as<vsql::FunctionCall>();
    if (call == nullptr) call = eq->right->as<vsql::FunctionCall>();
    if (call == nullptr || call->args_kind != vsql::FunctionArgs::List) return std::nullopt;
    // The whole comparison is the term, so the hidden column holds a truth value and not the
    // count.
    return OutputTerm{vsql::clone(expr), std::string(kCountDistinctOneColumn)};
}

void rewrite_arbitrary_aggregates(const vsql::Expr& expr, const AggregateRegistry& registry, OutputTerms& terms,
                                  PrintedTexts& seen) {
    ArbitraryCollector collector;
    collector.registry = &registry;
    collector.terms = &terms;
    collector.seen = &seen;
    collector.traverse(expr);
}

Result<OutputTerms> output_policy_conjuncts(const Planner& planner, std::uint64_t policy_id,
                                            std::string_view constraint, const AggregateRegistry& registry) {
    Result<vsql::ExprPtr> expr = output_constraint(planner, policy_id, constraint);
    if (!expr) return make_err(std::move(expr).error());
    OutputTerms terms;
    PrintedTexts seen;
    // Only top-level AND parts are tried as a pair count. `count(DISTINCT o.c) = 1 AND
    // arbitrary(o.r) = 'x'` gives two terms: the first comparison whole, and from the second just
    // `arbitrary(o.r)`. A conjunct with neither form adds nothing and raises no error.
    for (vsql::ExprPtr& conjunct : split_conjuncts(*expr.value())) {
        if (std::optional<OutputTerm> pair = pair_count_equals_one(*conjunct)) {
            if (seen.insert(vsql::to_sql(*pair->term)).second) terms.push_back(std::move(*pair));
            continue;
        }
        rewrite_arbitrary_aggregates(*conjunct, registry, terms, seen);
    }
    return terms;
}

std::string assign_hidden_column(InsertOutputState& plan, const std::string& printed, std::string_view base) {
    // A term already planned keeps its name, which lets several policies read one column.
    if (const auto it = plan.output_columns.find(printed); it != plan.output_columns.end()) return it->second;
    const auto taken = [&](const std::string& name) {
        for (const auto& [text, used] : plan.output_columns)
            if (ascii_iequals(used, name)) return true;
        return false;
    };
    std::string name(base);
    // Numbering starts at 2: the first term gets the base, the next different one `base_2`, then
    // `base_3`. Names are compared without case, and against the plan alone; a clash with the
    // CTE's own columns is caught when the term is appended.
    for (int n = 2; taken(name); ++n) name = std::string(base) + "_" + std::to_string(n);
    plan.output_columns.emplace(printed, name);
    return name;
}

vsql::ExprPtr rewrite_output_aggregates(vsql::ExprPtr expr, const InsertOutputState& plan) {
    TermReplacer replacer;
    replacer.plan = &plan;
    replacer.traverse_expr(expr);
    return expr;
}

Result<vsql::ExprPtr> output_policy_predicate(const Planner& planner, std::uint64_t policy_id,
                                              const PolicyRecord& record, bool required_source_missing,
                                              const RewriteContext& context, const ScopeTables& tables,
                                              const InsertOutputState& plan) {
    // A missing required source makes the predicate constant false before the constraint is even
    // read.
    if (required_source_missing) return bool_literal(false);
    Result<vsql::ExprPtr> constraint = output_constraint(planner, policy_id, record.constraint);
    if (!constraint) return constraint;
    vsql::ExprPtr expr = std::move(constraint).value();
    if (active_compiled_policy(planner, policy_id) == nullptr) {
        expr = expand_qualifier_aliases(std::move(expr), record.source_aliases);
    }
    // Without a sink table only `_OUTPUT_` references are mapped, and with no output aliases
    // either, the constraint stays as it is.
    if (context.sink_table) {
        Result<vsql::ExprPtr> mapped = map_sink_references(std::move(expr), *context.sink_table, record.sink_alias,
                                                           record.sources, context.output_aliases);
        if (!mapped) return mapped;
        expr = std::move(mapped).value();
    } else if (!context.output_aliases.empty()) {
        Result<vsql::ExprPtr> mapped =
            replace_output_references(std::move(expr), kOutputQualifier, context.output_aliases);
        if (!mapped) return mapped;
        expr = std::move(mapped).value();
    }
    expr = rewrite_output_aggregates(std::move(expr), plan);
    // What is left of the policy's aggregates has no column to be read from;
    // evaluated in the main SELECT it would aggregate the written rows
    // instead, so the statement is refused.
    if (contains_aggregate_call(planner.aggregate_registry, *expr)) {
        return make_err(unsupported_statement_error(
            "output policy " + std::to_string(policy_id) +
            " has aggregate terms that its aggregation CTE cannot carry (only count(DISTINCT ...) = 1 "
            "conjuncts and arbitrary(...) calls): '" + vsql::to_sql(*expr) + "'"));
    }
    // Has to follow the replacement: requalifying first would change the terms' printed text, and
    // the plan's keys would no longer match.
    requalify_columns(expr, tables.table_alias);
    return expr;
}

void strip_column_qualifiers(vsql::ExprPtr& expr) {
    QualifierStripper stripper;
    stripper.traverse_expr(expr);
}

}  // namespace quorvel
