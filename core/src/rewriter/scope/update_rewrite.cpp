// The rewrite of an UPDATE: the queries of its SET and WHERE are rewritten
// scope by scope; then the predicates of the tables it reads and writes
// (update_merge_predicates.h) are planned over the row it leaves and the row
// it reads, and each policy's ON FAIL action is applied to the UPDATE itself
// (actions), with the forms those predicates cannot judge refused.
#include "rewriter/scope/write_statements.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "planner/transform.h"
#include "registry/policy_registry.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/scope/scope_planning.h"
#include "rewriter/scope/scope_walk.h"
#include "rewriter/scope/update_merge_predicates.h"
#include "sql/builders.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// Each assigned column (last part, lower-cased) to its new value. A tuple
// assignment maps element by element when the value is a row constructor of
// the same arity; a one-column tuple takes the value whole, (5) and (SELECT 5)
// giving the column what a scalar does. Any other tuple's columns (a row
// subquery's, a row-valued expression's) take kUnnamedWrittenValue, and a
// column set to DEFAULT takes default_written_value.
// Unassigned catalog columns of the target read as they are, under the name
// the UPDATE reads the target by (its alias, else its name).
// With `current_row`, every column, assigned or not, reads the row as it is
// before the UPDATE: the output of the check of the old row.
ProjectionAliases update_output_aliases(const Planner& planner, const vsql::Update& update,
                                        const std::optional<std::string>& target,
                                        const std::optional<std::string>& reference, bool current_row) {
    ProjectionAliases aliases;
    auto assign = [&](const vsql::ObjectName& column, const vsql::Expr& value) {
        if (column.parts.empty()) return;
        vsql::ExprPtr read;
        if (current_row && (reference || target)) {
            auto own = std::make_unique<vsql::CompoundIdentifier>();
            own->parts.push_back(sql_ident(reference ? *reference : *target));
            own->parts.push_back(column.parts.back());
            own->parts.back().pos = {};
            read = std::move(own);
        } else {
            read = written_value(column.parts.back(), value);
        }
        aliases.outputs.insert_or_assign(ascii_lower(column.parts.back().value), std::move(read));
    };
    vsql::Identifier unnamed;
    unnamed.name.value = std::string(kUnnamedWrittenValue);
    for (const vsql::Assignment& a : update.assignments) {
        if (!a.value) {
            for (const vsql::ObjectName& column : a.targets) assign(column, unnamed);
            continue;
        }
        if (a.targets.size() == 1 && (!a.tuple || a.value->kind != vsql::ExprKind::Tuple)) {
            assign(a.targets.front(), *a.value);
            continue;
        }
        const auto* row = a.value->as<vsql::TupleExpr>();
        const bool named = row != nullptr && row->items.size() == a.targets.size() &&
                           std::all_of(row->items.begin(), row->items.end(), [](const auto& item) { return item != nullptr; });
        for (std::size_t i = 0; i < a.targets.size(); ++i) assign(a.targets[i], named ? *row->items[i] : unnamed);
    }
    if (target) {
        if (const auto* columns = catalog_columns_named(planner.catalog, *target)) {
            for (const std::string& column : *columns) {
                const std::string key = ascii_lower(column);
                if (!aliases.outputs.contains(key))
                    aliases.outputs.emplace(key, compound_identifier(reference ? *reference : *target, column));
            }
        }
    }
    return aliases;
}

Result<void> refuse_subqueries_reading_assigned_columns(const Planner& planner, const vsql::Update& update,
                                                         const UpdatePolicyPlan& plan) {
    const std::unordered_set<std::string> assigned = assigned_columns(update.assignments);
    const PolicySlots& slots = planner.registry.compiled_policies;
    for (const UpdatePolicyPredicate& p : plan.predicates) {
        if (p.policy_id >= slots.size() || !slots[p.policy_id] || slots[p.policy_id]->record.sink) continue;
        if (constraint_subquery_reads(planner, p.policy_id, assigned)) {
            return make_err(subquery_reads_written_column_refusal("an UPDATE"));
        }
    }
    return {};
}

}  // namespace

Result<void> rewrite_update(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record, const TransformOptions& options) {
    auto& update = static_cast<vsql::Update&>(*statement);
    std::optional<std::string> target;
    std::optional<vsql::ObjectName> target_reference;
    std::optional<std::string> reference_text;
    if (update.target.relation && update.target.relation->kind == vsql::RelationKind::Named) {
        const auto& named = static_cast<const vsql::NamedTable&>(*update.target.relation);
        target = rendered_name(named.name);
        reference_text = named.alias ? ident_text(named.alias->name) : *target;
        target_reference = named.alias ? vsql::ObjectName{{named.alias->name}} : named.name;
        for (vsql::Ident& part : target_reference->parts) part.pos = {};
    }
    // The queries of SET and WHERE feed what is written into the target: a
    // sink policy of the target holds over the sources they read, in their
    // own scopes, as in the queries of an INSERT.
    context.sink_table = target;
    context.in_write_queries = true;
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    context.in_write_queries = false;
    ScopeTables tables;
    // A table the UPDATE names twice (target and FROM, or twice in FROM):
    // a REMOVE policy gets its predicate for each read (and its check of the
    // written row for the target's); a sink policy, or one that acts
    // otherwise on the rows, has no sound form for the second read yet.
    NameKeySet named;
    bool named_twice = false;
    // Column aliases rename what a policy's columns would read.
    bool column_aliases = false;
    auto add_relation = [&](const vsql::Relation& relation) {
        add_relation_to_scope(tables, relation);
        if (relation.kind != vsql::RelationKind::Named) return;
        const auto& table = static_cast<const vsql::NamedTable&>(relation);
        column_aliases = column_aliases || (table.alias && !table.alias->columns.empty());
        if (!insert_relation_name(named, table.name)) named_twice = true;
    };
    auto add_item = [&](const vsql::FromItem& item) {
        if (item.relation) add_relation(*item.relation);
        for (const vsql::Join& join : item.joins)
            if (join.relation) add_relation(*join.relation);
    };
    add_item(update.target);
    for (const vsql::FromItem& item : update.from) add_item(item);
    context.sink_table = target;
    context.output_aliases = update_output_aliases(planner, update, target, reference_text, false);
    const ProjectionAliases current_row = update_output_aliases(planner, update, target, reference_text, true);
    if (planner.registry.ui_policy_count > 0) {
        context.ui_mode = options.ui_update_mode == UiUpdateMode::EditedRows ? UiMode::UpdateEditedRows
                                                                            : UiMode::UpdateApproval;
    }
    Result<UpdatePolicyPlan> planned = rewrite_update_policy_predicates(planner, planner.catalog,
                                                                        stats_of(planner, context), tables, target,
                                                                        context, current_row);
    if (!planned) return make_err(std::move(planned).error());
    UpdatePolicyPlan plan = std::move(planned).value();
    log_plan(planner, context, plan.summary);
    if (Result<void> ok = refuse_subqueries_reading_assigned_columns(planner, update, plan); !ok) return ok;
    // (A UI policy hides no row: it hands the rows it judges to a person,
    // who approves the write as it stands, keys included.)
    const auto hides_rows = [&](std::uint64_t id) {
        return !asks_user(planner.registry.compiled_policies[id]->record.on_fail);
    };
    const std::vector<std::uint64_t> target_policies =
        target ? written_table_policies(planner, normalized_identifier_key(*target)) : std::vector<std::uint64_t>{};
    // SQLite's OR REPLACE writes a column's default where the value set is
    // NULL and deletes the rows whose key the updated row takes: neither is
    // what the checks judge.
    if (!target_policies.empty() && update.or_action == vsql::InsertOr::Replace) {
        return make_err(write_refused("an UPDATE OR REPLACE of a policed table"));
    }
    if (std::any_of(target_policies.begin(), target_policies.end(), hides_rows)) {
        if (Result<void> ok = refuse_written_keys(planner, *target, assigned_columns(update.assignments), "an UPDATE",
                                                context.dialect);
            !ok) {
            return ok;
        }
    }
    if (column_aliases && !plan.predicates.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "an UPDATE that reads a table under column aliases under policies"));
    }
    const PolicySlots& slots = planner.registry.compiled_policies;
    // The predicates judge the joined rows in WHERE: a table that a join of
    // the UPDATE may null-extend would have its null-extended rows judged as
    // failing ones.
    if (!plan.predicates.empty()) {
        std::vector<const vsql::FromItem*> items{&update.target};
        for (const vsql::FromItem& item : update.from) items.push_back(&item);
        const std::vector<NameKey> outer = tables_read_outside_where(items);
        for (const UpdatePolicyPredicate& p : plan.predicates) {
            if (p.policy_id >= slots.size() || !slots[p.policy_id]) continue;
            for (const std::string& source : slots[p.policy_id]->record.sources) {
                for (const NameKey& table : outer) {
                    if (!policy_table_matches(source, table.view())) continue;
                    return make_err(not_supported_yet(
                        ErrorKind::UnsupportedStatement,
                        "an UPDATE that reads a policed table where one of its joins may null-extend it"));
                }
            }
        }
    }
    for (const UpdatePolicyPredicate& p : plan.predicates) {
        if (!named_twice || p.policy_id >= slots.size() || !slots[p.policy_id]) continue;
        const PolicyRecord& policy = slots[p.policy_id]->record;
        if (policy.sink || !filters_rows(policy.on_fail)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an UPDATE that names one table twice under policies"));
        }
    }
    for (UpdatePolicyPredicate& p : plan.predicates) {
        if (p.policy_id >= slots.size() || !slots[p.policy_id] || !slots[p.policy_id]->active) continue;
        const PolicyRecord& policy = slots[p.policy_id]->record;
        UpdateResolutionRequest request{update.assignments, update.where, std::move(p.predicate), policy.on_fail,
                                        policy.description, p.policy_id, policy, tables, target,
                                        target_reference, !update.from.empty() || !update.target.joins.empty()};
        if (Result<void> ok = resolve_update_policy(std::move(request), context, planner, planner.catalog,
                                                    planner.ui_followup_sql);
            !ok) {
            return ok;
        }
        record.applied_policy_ids.insert(p.policy_id);
    }
    return {};
}

}  // namespace quorvel
