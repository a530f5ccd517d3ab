// The rewrite of a MERGE: the queries of its USING and of its clauses are
// rewritten scope by scope; a policed target is guarded (a hidden row
// matches no source row, and a clause that would write a failing row does
// nothing for it), and a named USING source is wrapped in a filtered
// derived table.
#include "rewriter/scope/write_statements.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/scope/update_merge_predicates.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// (check) IS NOT TRUE
vsql::ExprPtr not_true(vsql::ExprPtr check) {
    auto inner = std::make_unique<vsql::NestedExpr>();
    inner->inner = std::move(check);
    auto test = std::make_unique<vsql::IsExpr>();
    test->operand = std::move(inner);
    test->test = vsql::IsKind::NotTrue;
    return test;
}

// The per-row condition of a policy of the MERGE target over the target's
// reference (its alias, or its name).
Result<vsql::ExprPtr> merge_target_condition(const Planner& planner, std::uint64_t id, const std::string& reference,
                                             RewriteStatsSlot* stats, SqlDialect dialect) {
    const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
    const PolicyRecord& record = policy.record;
    if (!filters_rows(record.on_fail)) {
        return make_err(write_refused("a MERGE into a table with ON FAIL " + resolution_text(record.on_fail) +
                                      " policies"));
    }
    if (record.sources.size() != 1) {
        return make_err(write_refused("a MERGE into a table that a policy over several tables covers"));
    }
    if (policy.aggregate_analysis.aggregate_count > 0 && !policy.per_row_constraint) {
        return make_err(write_refused("a MERGE into a table whose aggregate policy has no per-row form"));
    }
    const PolicyHandle handle{planner, id, stats};
    Result<vsql::ExprPtr> chosen = policy_rewrite_constraint(handle, record.constraint);
    if (!chosen) return chosen;
    if (Result<void> checked = check_subquery_columns(*chosen.value(), record.sources); !checked) {
        return make_err(std::move(checked).error());
    }
    vsql::ExprPtr expr = expand_qualifier_aliases(std::move(chosen).value(), record.source_aliases);
    // The target's columns under the name the MERGE gives it, in the
    // constraint's subqueries too. `_OUTPUT_` names the target's row as the
    // statement leaves it, as in an UPDATE: the row as it stands in the ON
    // condition, and in a clause's check the values the clause writes (its
    // SET values or its INSERT values), as the target's own columns are.
    NameMap to_reference = single_identifier_map(trim_unicode_white_space(record.sources.front()), reference);
    insert_by_identifier(to_reference, kOutputQualifier, reference);
    requalify_columns(expr, to_reference);
    if (Result<void> ok = requalify_outer_references(expr, to_reference, dialect); !ok)
        return make_err(std::move(ok).error());
    return expr;
}

// A MERGE into a table that policies without a sink cover acts on its
// visible rows only, as if the hidden ones were not there: the target's
// condition joins the ON condition (a hidden row matches no source row), a
// MATCHED UPDATE whose new row would fail is preceded by a DO NOTHING clause
// for that row, and so is a NOT MATCHED INSERT of a row that would fail.
Result<void> guard_merge_target(const Planner& planner, vsql::Merge& merge, const RewriteContext& context,
                                ScopeWalkRecord& record) {
    if (!merge.target || merge.target->kind != vsql::RelationKind::Named) return {};
    const auto& table = static_cast<const vsql::NamedTable&>(*merge.target);
    const std::vector<std::uint64_t> ids = written_table_policies(planner, relation_name_of(table.name));
    if (ids.empty()) return {};
    const std::string target = rendered_name(table.name);
    vsql::ObjectName name;
    if (table.alias) {
        if (!table.alias->columns.empty()) return make_err(write_refused("a MERGE target under column aliases"));
        name.parts.push_back(table.alias->name);
    } else {
        name = table.name;
    }
    for (vsql::Ident& part : name.parts) part.pos = {};
    const std::string reference = rendered_name(name);
    const std::vector<std::string> unique = unique_columns_any_naming(planner.catalog, target);
    std::vector<vsql::MergeClause> clauses;
    for (vsql::MergeClause& clause : merge.clauses) {
        if (clause.match == vsql::MergeMatch::NotMatchedBySource) {
            return make_err(write_refused("a WHEN NOT MATCHED BY SOURCE clause of a MERGE into a policed table"));
        }
        const bool inserts = clause.action == vsql::MergeActionKind::Insert;
        const bool updates = clause.action == vsql::MergeActionKind::Update;
        if (!inserts && !updates) {
            clauses.push_back(std::move(clause));
            continue;
        }
        // The values the clause writes, by column.
        ProjectionAliases written;
        if (updates) {
            if (clause.update_by_name) return make_err(write_refused("a MERGE UPDATE without SET into a policed table"));
            for (const vsql::Assignment& a : clause.assignments) {
                if (a.tuple || a.targets.size() != 1 || a.targets.front().parts.empty() || !a.value) {
                    return make_err(write_refused("a tuple assignment of a MERGE into a policed table"));
                }
                written.outputs.insert_or_assign(ascii_lower(a.targets.front().parts.back().value),
                                                 written_value(a.targets.front().parts.back(), *a.value));
            }
            if (Result<void> ok = refuse_written_keys(planner, target, assigned_columns(clause.assignments),
                                                      "a MERGE UPDATE", context.dialect);
                !ok) {
                return ok;
            }
        } else {
            // A row inserted beside a hidden one of the same key would fail
            // on that key, and the failure would tell the hidden row is there.
            if (!unique.empty()) {
                return make_err(write_refused("a WHEN NOT MATCHED INSERT of a MERGE into a policed table with key "
                                              "columns"));
            }
            if (clause.insert_star || clause.insert_default_values) {
                return make_err(write_refused("a MERGE INSERT * or DEFAULT VALUES into a policed table"));
            }
            std::vector<vsql::Ident> columns = clause.insert_columns;
            if (columns.empty()) {
                if (const auto* listed = catalog_columns_named(planner.catalog, target)) {
                    for (const std::string& column : *listed) columns.emplace_back(column);
                }
            }
            if (columns.size() != clause.insert_values.size()) {
                return make_err(write_refused("a MERGE INSERT into a policed table whose columns are not known"));
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (!clause.insert_values[i]) continue;
                written.outputs.insert_or_assign(ascii_lower(columns[i].value),
                                                 written_value(columns[i], *clause.insert_values[i]));
            }
        }
        std::unordered_set<std::string> written_columns;
        for (const auto& [column, value] : written.outputs) written_columns.insert(column);
        std::vector<vsql::ExprPtr> checks;
        for (const std::uint64_t id : ids) {
            // (the check of the written row maps the constraint's own columns)
            if (constraint_subquery_reads(planner, id, written_columns)) {
                return make_err(subquery_reads_written_column_refusal("a MERGE"));
            }
            if (inserts && constraint_subquery_reads_row(planner, id)) {
                return make_err(subquery_reads_inserted_row_refusal("a MERGE"));
            }
            Result<vsql::ExprPtr> condition =
                merge_target_condition(planner, id, reference, stats_of(planner, context), context.dialect);
            if (!condition) return make_err(std::move(condition).error());
            const std::string before = vsql::to_sql(*condition.value());
            Result<vsql::ExprPtr> mapped =
                updates ? map_sink_table_references(std::move(condition).value(), reference, written)
                        : replace_output_references(std::move(condition).value(), reference, written);
            if (!mapped) return make_err(std::move(mapped).error());
            if (const std::optional<std::string> column = reads_default_value(*mapped.value())) {
                return make_err(default_value_refusal("a MERGE", *column));
            }
            if (updates && vsql::to_sql(*mapped.value()) == before) continue;
            checks.push_back(std::move(mapped).value());
        }
        if (!checks.empty()) {
            vsql::MergeClause skip;
            skip.match = clause.match;
            skip.action = vsql::MergeActionKind::DoNothing;
            vsql::ExprPtr failing = not_true(conjoin_all(std::move(checks)));
            skip.condition = clause.condition ? and_expr(vsql::clone(*clause.condition), std::move(failing))
                                              : std::move(failing);
            clauses.push_back(std::move(skip));
        }
        clauses.push_back(std::move(clause));
    }
    merge.clauses = std::move(clauses);
    std::vector<vsql::ExprPtr> visible;
    for (const std::uint64_t id : ids) {
        Result<vsql::ExprPtr> condition =
            merge_target_condition(planner, id, reference, stats_of(planner, context), context.dialect);
        if (!condition) return make_err(std::move(condition).error());
        visible.push_back(std::move(condition).value());
        record.applied_policy_ids.insert(id);
    }
    vsql::ExprPtr on = conjoin_all(std::move(visible));
    merge.on = merge.on ? and_expr(std::move(merge.on), std::move(on)) : std::move(on);
    return {};
}

// A constraint's `_OUTPUT_` column that a query of the MERGE (its USING
// query, a clause's subquery) does not project, told as such: the policy
// reads that query's outputs there, not the row the MERGE writes.
RewriteError in_merge_queries(RewriteError error) {
    const CatalogErrorDetails* details = error.catalog();
    if (details == nullptr || details->kind != ErrorKind::InvalidSinkColumn) return error;
    return catalog_error(details->kind,
                         details->message + " of the query inside this MERGE that reads the policy's table (its "
                                            "USING query or a clause's subquery), whose outputs a constraint that "
                                            "names _OUTPUT_ reads there",
                         details->table, details->column, details->constraint, details->validation_phase);
}

}  // namespace

Result<void> rewrite_merge(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                           ScopeWalkRecord& record) {
    auto& merge = static_cast<vsql::Merge&>(*statement);
    // As in an UPDATE, the queries of USING and of the clauses feed what is
    // written: a sink policy of the target holds in their scopes.
    if (merge.target && merge.target->kind == vsql::RelationKind::Named) {
        context.sink_table = rendered_name(static_cast<const vsql::NamedTable&>(*merge.target).name);
    }
    context.in_write_queries = true;
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok)
        return make_err(in_merge_queries(std::move(ok).error()));
    context.in_write_queries = false;
    context.sink_table.reset();
    if (Result<void> ok = guard_merge_target(planner, merge, context, record); !ok) return ok;
    if (!merge.source) return {};
    if (merge.source->kind != vsql::RelationKind::Named) {
        // The queries of a derived source applied their policies in their
        // own scopes; the statement's step over the source is logged as well,
        // with nothing of its own to add.
        ScopePolicies found =
            policies_for_scope(planner, table_factor_relation_names(*merge.source), std::nullopt, false, {}, {});
        log_plan(planner, context, found.plan);
        return {};
    }
    const auto& source = static_cast<const vsql::NamedTable&>(*merge.source);
    std::optional<NameKey> target;
    if (merge.target && merge.target->kind == vsql::RelationKind::Named) {
        target = relation_name_of(static_cast<const vsql::NamedTable&>(*merge.target).name);
    }
    vsql::Ident name = source.alias ? source.alias->name : source.name.parts.back();
    name.pos = {};
    vsql::ObjectName reference;
    reference.parts.push_back(std::move(name));
    Result<TablePolicyPredicates> collected = collect_table_policy_predicates(
        planner, stats_of(planner, context), table_factor_relation_names(*merge.source), rendered_name(reference),
        target);
    if (!collected) return make_err(std::move(collected).error());
    TablePolicyPredicates predicates = std::move(collected).value();
    log_plan(planner, context, predicates.summary);
    if (predicates.predicates.empty()) return {};
    Result<FilterWrap> wrap = wrap_table_with_filter(merge.source, conjoin_all(std::move(predicates.predicates)));
    if (!wrap) return make_err(std::move(wrap).error());
    if (!wrap.value().applied) return make_err(unsupported_statement_error("the MERGE source could not be filtered"));
    record.applied_policy_ids.insert(predicates.policy_ids.begin(), predicates.policy_ids.end());
    return {};
}

}  // namespace quorvel
