// ON FAIL planning of one SELECT scope: each applicable policy's predicate
// for the scope, paired with the action its ON FAIL asks for.
//
// The predicate decides about rows, or about groups where the constraint
// aggregates and the scope groups. An action that replaces the SELECT (KILL,
// UDF) or judges its result (RELATION UDF) reads its predicate as a column of
// the SELECT itself, so in a scope that groups a row predicate is read per
// group as "every row of the group passes".
#include <algorithm>
#include <functional>
#include <utility>

#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/scope_analysis.h"
#include "registry/name_parts.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/constraint_push.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "rewriter/policy_inputs/output_predicates.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

// A FROM relation that may hold the rows of a policy's sources: a table of
// a source's name, whatever its schema or catalog.
std::function<bool(const vsql::Relation&)> reads_a_source(const PolicyRecord& record) {
    return [&record](const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (table == nullptr || table->name.parts.empty()) return false;
        const std::string& name = table->name.parts.back().value;
        return std::any_of(record.sources.begin(), record.sources.end(), [&](const std::string& source) {
            const std::vector<vsql::Ident> parts = identifier_parts_of_name(source);
            return !parts.empty() && ascii_iequals(parts.back().value, name);
        });
    };
}

// Whether the policy's constraint counts rows (asked where a join pads
// them); one that did not compile is taken to.
std::function<bool()> policy_counts_rows(const CompiledPolicy& policy) {
    return [&policy] { return policy.parsed_constraint == nullptr || constraint_counts_rows(*policy.parsed_constraint); };
}

bool has_ui_policy(const std::vector<ScopePolicy>& applicable) {
    for (const ScopePolicy& entry : applicable)
        if (asks_user(entry.record->on_fail)) return true;
    return false;
}

// Where a recorded output policy of the INSERT is planned: only in the main
// SELECT of its source query, over the hidden columns of its aggregation CTE
// (every written row passes through there). Every other scope of the
// statement leaves it out.
enum class OutputPolicy : std::uint8_t { NotRecorded, InMainSelect, Elsewhere };

OutputPolicy output_policy_place(const RewriteContext& context, std::uint64_t policy_id) {
    if (!context.insert_output || !context.insert_output->output_policy_ids.contains(policy_id)) {
        return OutputPolicy::NotRecorded;
    }
    return context.cte_name.state == CtePosition::State::TopLevel ? OutputPolicy::InMainSelect : OutputPolicy::Elsewhere;
}

// coalesce(max(CASE WHEN P THEN 0 ELSE 1 END), 0) = 0: every row of the group
// passes P; an unknown result fails; a group of no rows (a global aggregate
// over nothing) passes, whether the engine's max over no row is NULL or, as
// ClickHouse's, the type's default 0 (a min would be 0 there too: the empty
// group would fail).
vsql::ExprPtr every_row_passes(vsql::ExprPtr row_predicate) {
    std::vector<vsql::ExprPtr> failed;
    failed.push_back(case_when(std::move(row_predicate), number_literal(0), number_literal(1)));
    std::vector<vsql::ExprPtr> args;
    args.push_back(function_call("max", std::move(failed)));
    args.push_back(number_literal(0));
    return binary_op(function_call("coalesce", std::move(args)), vsql::BinaryOperator::Eq, number_literal(0));
}

// A predicate over groups reads each column of a dimension joined to the
// group's rows through an aggregate; a bare one (the link of the dimension
// to its source, for one) has no one value per group: engines refuse it, or
// read it from any one row of the group.
Result<void> check_dimensions_aggregated(const Planner& planner, std::uint64_t policy_id, const PolicyRecord& record,
                                         const vsql::Expr& predicate) {
    if (record.dimension_tables.empty() && record.dimension_queries.empty()) return {};
    // The names the constraint reads a dimension under: its table's name
    // (or the last part of it), an alias, a subquery's name.
    NameKeySet names;
    for (const std::string& table : record.dimension_tables) {
        names.insert(normalized_identifier_key(table));
        const std::vector<vsql::Ident> parts = identifier_parts_of_name(table);
        if (!parts.empty()) names.insert(normalized_identifier_key(ident_text(parts.back())));
    }
    for (const auto& [alias, table] : record.dimension_aliases) names.insert(normalized_identifier_key(alias));
    for (const auto& [alias, query] : record.dimension_queries) names.insert(normalized_identifier_key(alias));
    const vsql::Expr* column = unaggregated_column_of(predicate, names, planner.aggregate_registry);
    if (column == nullptr) return {};
    return make_err(unsupported_statement_error(
        "policy " + std::to_string(policy_id) + " reads the dimension column " + vsql::to_sql(*column) +
        " outside an aggregate, which has no one value over a group of rows: it cannot judge groups (those of a "
        "SELECT that groups, or of a partial-push policy query)"));
}

// P where the check is every_row_passes(P); null for any other check.
const vsql::Expr* row_predicate_of(const vsql::Expr& check) {
    const auto* eq = check.as<vsql::BinaryExpr>();
    const auto* coalesce = eq && eq->left ? eq->left->as<vsql::FunctionCall>() : nullptr;
    const auto* max = coalesce && !coalesce->args.empty() && coalesce->args.front().value
                          ? coalesce->args.front().value->as<vsql::FunctionCall>()
                          : nullptr;
    const auto* failed = max && !max->args.empty() && max->args.front().value
                             ? max->args.front().value->as<vsql::CaseExpr>()
                             : nullptr;
    if (failed == nullptr || failed->whens.size() != 1 || !failed->whens.front().condition) return nullptr;
    const vsql::Expr* row_predicate = failed->whens.front().condition.get();
    return vsql::equal(check, *every_row_passes(vsql::clone(*row_predicate))) ? row_predicate : nullptr;
}

}  // namespace

Result<PlannedResolutions> plan_policy_resolutions(const Planner& planner, const CatalogIndex& catalog,
                                                   RewriteStatsSlot* stats, vsql::Select& select, const RewriteContext& context,
                                                   bool is_aggregation, std::vector<ScopePolicy> applicable,
                                                   std::vector<std::string>& warnings) {
    PlannedResolutions planned;
    if (is_aggregation && has_ui_policy(applicable)) {
        // The source query of an INSERT is told as the INSERT ... SELECT;
        // any other query as the SELECT it is.
        return make_err(RewriteError(UnsupportedError{
            ErrorKind::UnsupportedStatement, context.ui_mode == UiMode::InsertTarget
                                                 ? "UI resolution for aggregate INSERT ... SELECT is not supported yet"
                                                 : "UI resolution for a SELECT that aggregates is not supported yet"}));
    }
    if (context.suppress_scope_planning) return planned;
    ScopeTables tables = collect_scope_tables(select);
    const PolicySlots& slots = planner.registry.compiled_policies;
    for (const ScopePolicy& entry : applicable) {
        if (entry.policy_id >= slots.size() || !slots[entry.policy_id] || !slots[entry.policy_id]->active) continue;
        if (context.derived_policy_ids.contains(entry.policy_id)) continue;
        const CompiledPolicy& policy = *slots[entry.policy_id];
        const PolicyRecord& record = *entry.record;
        const OutputPolicy output = output_policy_place(context, entry.policy_id);
        if (output == OutputPolicy::Elsewhere) continue;
        if (output == OutputPolicy::InMainSelect &&
            (!record.dimension_tables.empty() || !record.dimension_queries.empty())) {
            // Its dimensions would be joined to the main SELECT, where the
            // source columns of their links are not read.
            return make_err(unsupported_statement_error(
                "output policy " + std::to_string(entry.policy_id) +
                " of this INSERT has dimensions, and an output policy with dimensions is not supported: they would be joined "
                "to the main SELECT of its source query, which does not read the rows of the policy's sources; the "
                "statement is refused"));
        }
        // The policy's dimensions joined into the SELECT, so that its
        // constraint reads them; one that cannot be joined, and that the
        // constraint needs, fails every row.
        Result<std::vector<std::string>> not_joined = plan_dimension_joins(
            select, record, catalog, warnings, policy.dimensions ? &*policy.dimensions : nullptr, context.dialect);
        if (!not_joined) return make_err(std::move(not_joined).error());
        if (!record.dimension_tables.empty() || !record.dimension_queries.empty()) tables = collect_scope_tables(select);
        bool over_groups = is_aggregation && policy.aggregate_analysis.aggregate_count > 0;
        if (over_groups) {
            if (Result<void> ok = check_single_grouping(select); !ok) return make_err(std::move(ok).error());
            if (Result<void> ok = check_group_rows(select, reads_a_source(record), policy_counts_rows(policy), context.dialect); !ok)
                return make_err(std::move(ok).error());
        }
        const PolicyHandle handle{planner, entry.policy_id, stats};
        vsql::ExprPtr built;
        if (dimension_join_links(record.constraint, not_joined.value(), record.dimension_aliases)) {
            built = bool_literal(false);
        } else if (output == OutputPolicy::InMainSelect) {
            Result<vsql::ExprPtr> predicate = output_policy_predicate(planner, entry.policy_id, record,
                                                                      entry.coverage == 1, context, tables,
                                                                      *context.insert_output);
            if (!predicate) return make_err(std::move(predicate).error());
            built = std::move(predicate).value();
        } else {
            const ScopeTables policy_tables = scope_tables_for_policy(tables, record);
            auto build = [&](bool groups) {
                const PolicyPredicateRequest request{record.sources,        record.constraint,
                                                     record.sink_alias,     record.source_aliases,
                                                     entry.coverage == 1, groups,
                                                     record.sink.has_value()};
                return build_insert_policy_predicate(request, context, policy_tables, handle);
            };
            std::optional<Result<vsql::ExprPtr>> predicate;
            // A constraint on the written row (through _OUTPUT_ or the sink)
            // or on the projection (_OUTPUT_, without a sink) reads what the
            // grouping SELECT projects: an output that aggregates makes the
            // predicate one over each group.
            if (!over_groups && is_aggregation &&
                ((record.sink && context.sink_table) || may_read_output_columns(policy))) {
                Result<vsql::ExprPtr> grouped = build(true);
                if (grouped && contains_aggregate_call(planner.aggregate_registry, *grouped.value())) {
                    if (Result<void> ok = check_single_grouping(select); !ok) return make_err(std::move(ok).error());
                    if (Result<void> ok = check_group_rows(select, reads_a_source(record), policy_counts_rows(policy), context.dialect); !ok)
                        return make_err(std::move(ok).error());
                    predicate.emplace(std::move(grouped));
                    over_groups = true;
                }
            }
            if (!predicate) predicate.emplace(build(over_groups));
            if (!*predicate) return make_err(std::move(*predicate).error());
            built = std::move(*predicate).value();
        }
        if (over_groups) {
            if (Result<void> ok = check_dimensions_aggregated(planner, entry.policy_id, record, *built); !ok) {
                return make_err(std::move(ok).error());
            }
            if (vsql::ExprPtr bounds = build_aggregate_bound_predicates(record.constraint, record.sources, handle))
                built = and_expr(std::move(bounds), std::move(built));
        } else if (is_aggregation && !filters_rows(record.on_fail)) {
            built = every_row_passes(std::move(built));
        }
        const bool reads_groups = is_aggregation && (over_groups || !filters_rows(record.on_fail));
        PlannedResolution action{entry.policy_id, record.on_fail, std::move(built), reads_groups,
                                 record.description, std::nullopt, std::nullopt};
        if (asks_user(record.on_fail)) {
            action.ui_target = UiResolutionTarget{record.constraint, record.description, record.sink, entry.policy_id};
            action.ui_record = record;
        }
        planned.push_back(std::move(action));
    }
    return planned;
}

void fold_row_checks_of_groups(PlannedResolutions& actions) {
    std::vector<vsql::ExprPtr> rows;
    std::vector<std::size_t> folded;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const PlannedResolution& action = actions[i];
        if (!kills(action.action) || !action.over_groups || !action.predicate) continue;
        if (const vsql::Expr* row_predicate = row_predicate_of(*action.predicate)) {
            rows.push_back(vsql::clone(*row_predicate));
            folded.push_back(i);
        }
    }
    if (rows.size() < 2) return;
    actions[folded.front()].predicate = every_row_passes(and_all(std::move(rows)));
    // (the others leave the list, the order of the rest kept)
    for (auto it = folded.rbegin(); it + 1 != folded.rend(); ++it)
        actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(*it));
}

}  // namespace quorvel
