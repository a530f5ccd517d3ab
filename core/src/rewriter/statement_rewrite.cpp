// The statement driver of the full-push rewrite. A query, INSERT, UPDATE or
// MERGE has every query inside it rewritten scope by scope (scope_walk.h);
// an INSERT first takes its target's catalog columns and plans its output
// policies; an UPDATE then gets its tables' predicates and ON FAIL actions
// applied to the UPDATE itself; a MERGE gets its named USING source wrapped
// in a filtered derived table. Every other form is left as it is.
//
// After the rewrite, every candidate policy of the statement must have been
// enforced somewhere; one that was not would be left unapplied, so the
// statement is refused.
#include "rewriter/statement_rewrite.h"
#include "sql/tree_names.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "planner/statement_analysis.h"
#include "planner/transform.h"
#include "registry/policy_registry.h"
#include "rewriter/resolution.h"
#include "rewriter/rewrite_context.h"
#include "rewriter/scope_planning.h"
#include "rewriter/scope_walk.h"
#include "rewriter/update_merge_predicates.h"
#include "source_sets/scope_hooks.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "sql/statement_description.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

std::string rendered_name(const vsql::ObjectName& name) { return object_name_text(name); }

RewriteContext statement_context(const Planner& planner, const TransformOptions& options) {
    RewriteContext context;
    context.aggregate_registry = clone_aggregate_registry(planner.aggregate_registry);
    context.ui_stream_endpoint = options.ui_stream_endpoint;
    context.collect_stats = options.collect_stats;
    context.dialect = options.dialect.value_or(planner.default_dialect);
    return context;
}

RewriteStatsSlot* stats_of(const Planner& planner, const RewriteContext& context) {
    return context.collect_stats ? &planner.stats : nullptr;
}

void log_plan(const Planner& planner, const RewriteContext& context, const PolicyPlan& summary) {
    push_policy_plan(planner.policy_plans, summary);
    if (RewriteStatsSlot* stats = stats_of(planner, context)) {
        add_policy_counts(*stats, summary.candidate_policies, summary.applicable_policies, summary.dominated_policies);
    }
}

const vsql::Select* plain_select(const vsql::Query* query) {
    if (query == nullptr || !query->body || query->body->kind != vsql::BodyKind::Select) return nullptr;
    return static_cast<const vsql::Select*>(query->body.get());
}

// The output name of a projection item: its alias, or the (last) name of a
// plain column reference.
std::optional<std::string> item_output_name(const vsql::SelectItem& item) {
    if (item.alias) return ascii_lower(item.alias->value);
    if (!item.expr) return std::nullopt;
    if (item.expr->kind == vsql::ExprKind::Identifier) {
        return ascii_lower(static_cast<const vsql::Identifier&>(*item.expr).name.value);
    }
    if (item.expr->kind == vsql::ExprKind::CompoundIdentifier) {
        const auto& parts = static_cast<const vsql::CompoundIdentifier&>(*item.expr).parts;
        if (!parts.empty()) return ascii_lower(parts.back().value);
    }
    return std::nullopt;
}

// The INSERT columns by position over the source's projection. After a
// wildcard the positions of the later items are unknown, so no INSERT
// column is mapped past it.
ProjectionAliases insert_projection_aliases(const vsql::Insert& insert) {
    ProjectionAliases aliases;
    const vsql::Select* select = plain_select(insert.source.get());
    if (select == nullptr) return aliases;
    bool past_wildcard = false;
    for (std::size_t position = 0; position < select->projection.size(); ++position) {
        const vsql::SelectItem& item = select->projection[position];
        const bool wildcard = item.expr && (item.expr->kind == vsql::ExprKind::Wildcard);
        past_wildcard = past_wildcard || wildcard;
        if (!past_wildcard && position < insert.columns.size() && item.expr) {
            resolve_output_alias(aliases, ascii_lower(insert.columns[position].value), vsql::clone(*item.expr));
        }
        if (wildcard) continue;
        if (const auto name = item_output_name(item); name && item.expr && !aliases.outputs.contains(*name)) {
            aliases.outputs.emplace(*name, vsql::clone(*item.expr));
        }
    }
    return aliases;
}

// What an output plan needs of the source query: the main SELECT reads the
// hidden columns of the aggregation CTE by name, so it must neither write
// them (a wildcard would) nor choose its rows after the check (a limit), and
// the CTE's SELECT must be the one that computes the terms.
Result<void> check_output_plan_source(const vsql::Query& source, const InsertOutputState& plan) {
    const auto refuse = [](const std::string& what) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement, what + " under INSERT output policies"));
    };
    const auto limits = [](const vsql::Query& query) {
        return query.limit || query.offset || query.fetch || query.limit_by;
    };
    if (limits(source)) return refuse("a source query with LIMIT, OFFSET or FETCH");
    if (const vsql::Select* main = plain_select(&source)) {
        for (const vsql::SelectItem& item : main->projection) {
            if (item.expr && item.expr->kind == vsql::ExprKind::Wildcard) {
                return refuse("a wildcard in the main SELECT of the source query");
            }
        }
    }
    if (source.with) {
        for (const vsql::Cte& cte : source.with->ctes) {
            if (cte.name.value != plan.output_cte_name) continue;
            if (cte.query && limits(*cte.query)) return refuse("an aggregation CTE with LIMIT, OFFSET or FETCH");
            break;
        }
    }
    return {};
}

Result<void> rewrite_insert(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record) {
    auto& insert = static_cast<vsql::Insert&>(*statement);
    const std::string target = rendered_name(insert.table);
    if (insert.columns.empty() && plain_select(insert.source.get()) != nullptr) {
        if (const auto* columns = lookup_table_info(planner.catalog, target)) {
            for (const std::string& column : *columns) insert.columns.emplace_back(column);
        }
    }
    ProjectionAliases aliases = insert_projection_aliases(insert);
    std::optional<InsertOutputState> output;
    if (insert.source) {
        Result<std::optional<InsertOutputState>> planned =
            rewrite_insert_output_policies(planner, *insert.source, aliases, planner.aggregate_registry, target);
        if (!planned) return make_err(std::move(planned).error());
        output = std::move(planned).value();
    }
    if (output) {
        if (Result<void> ok = check_output_plan_source(*insert.source, *output); !ok) return ok;
    }
    context.insert_source = insert.source.get();
    for (const vsql::Ident& column : insert.columns) context.insert_columns.push_back(ascii_lower(column.value));
    context.sink_table = target;
    context.insert_output = std::move(output);
    context.output_aliases = std::move(aliases);
    context.ui_mode = UiMode::InsertTarget;
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    if (!insert.source) return {};
    if (Result<void> ok = resolve_relation_udfs(planner, *insert.source, context); !ok) return ok;
    // The statement stays an INSERT whatever its output policies: only its
    // source query was rewritten. Each recorded output policy must now be
    // judged in the main SELECT over the terms its aggregation CTE carries.
    if (context.insert_output) {
        if (!record.output_terms_added) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an INSERT whose aggregation CTE '" +
                                                  context.insert_output->output_cte_name +
                                                  "' could not carry its output policies' terms"));
        }
        std::vector<std::uint64_t> ids(context.insert_output->output_policy_ids.begin(),
                                       context.insert_output->output_policy_ids.end());
        std::sort(ids.begin(), ids.end());
        for (const std::uint64_t id : ids) {
            if (!record.applied_policy_ids.contains(id)) {
                return make_err(unsupported_statement_error(
                    "output policy " + std::to_string(id) +
                    " of this INSERT was not applied to the rows it writes; the statement is refused"));
            }
        }
    }
    return {};
}

// Each assigned column (last part, lower-cased) to its new value; a tuple
// assignment maps element by element only when the value is a tuple of the
// same arity. Unassigned catalog columns of the target read as they are.
ProjectionAliases update_output_aliases(const Planner& planner, const vsql::Update& update,
                                        const std::optional<std::string>& target) {
    ProjectionAliases aliases;
    auto assign = [&](const vsql::ObjectName& column, const vsql::Expr& value) {
        if (column.parts.empty()) return;
        aliases.outputs.insert_or_assign(ascii_lower(column.parts.back().value), vsql::clone(value));
    };
    for (const vsql::Assignment& a : update.assignments) {
        if (!a.value) continue;
        if (!a.tuple && a.targets.size() == 1) {
            assign(a.targets.front(), *a.value);
            continue;
        }
        if (a.value->kind != vsql::ExprKind::Tuple) continue;
        const auto& items = static_cast<const vsql::TupleExpr&>(*a.value).items;
        if (items.size() != a.targets.size()) continue;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i]) assign(a.targets[i], *items[i]);
    }
    if (target) {
        if (const auto* columns = lookup_table_info(planner.catalog, *target)) {
            for (const std::string& column : *columns) {
                const std::string key = ascii_lower(column);
                if (!aliases.outputs.contains(key)) aliases.outputs.emplace(key, compound_identifier(*target, column));
            }
        }
    }
    return aliases;
}

Result<void> rewrite_update(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                            ScopeWalkRecord& record, const TransformOptions& options) {
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    auto& update = static_cast<vsql::Update&>(*statement);
    std::optional<std::string> target;
    std::optional<vsql::ObjectName> target_reference;
    if (update.target.relation && update.target.relation->kind == vsql::RelationKind::Named) {
        const auto& named = static_cast<const vsql::NamedTable&>(*update.target.relation);
        target = rendered_name(named.name);
        target_reference = named.alias ? vsql::ObjectName{{named.alias->name}} : named.name;
        for (vsql::Ident& part : target_reference->parts) part.pos = {};
    }
    ScopeTables tables;
    // A table the UPDATE names twice (target and FROM, or twice in FROM):
    // a REMOVE policy that reads the rows as they are gets its predicate for
    // each read; one that reads the written values, or acts otherwise on
    // the rows, has no sound form for the second read yet.
    NameKeySet named;
    bool named_twice = false;
    // Column aliases rename what a policy's columns would read.
    bool column_aliases = false;
    auto add_relation = [&](const vsql::Relation& relation) {
        add_relation_to_scope(tables, relation, true);
        if (relation.kind != vsql::RelationKind::Named) return;
        const auto& table = static_cast<const vsql::NamedTable&>(relation);
        column_aliases = column_aliases || (table.alias && !table.alias->columns.empty());
        if (!named.insert(relation_name_of(table.name)).second) named_twice = true;
    };
    auto add_item = [&](const vsql::FromItem& item) {
        if (item.relation) add_relation(*item.relation);
        for (const vsql::Join& join : item.joins)
            if (join.relation) add_relation(*join.relation);
    };
    add_item(update.target);
    for (const vsql::FromItem& item : update.from) add_item(item);
    context.sink_table = target;
    context.output_aliases = update_output_aliases(planner, update, target);
    if (planner.registry.ui_policy_count > 0) {
        context.ui_mode = options.ui_update_mode == UiUpdateMode::EditedRows ? UiMode::UpdateEditedRows
                                                                            : UiMode::UpdateApproval;
    }
    Result<UpdatePolicyPlan> planned = rewrite_update_policy_predicates(planner, planner.catalog,
                                                                        stats_of(planner, context), tables, target,
                                                                        context);
    if (!planned) return make_err(std::move(planned).error());
    UpdatePolicyPlan plan = std::move(planned).value();
    log_plan(planner, context, plan.summary);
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
        if (policy.sink || policy.on_fail.tag() != Resolution::Tag::Remove) {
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

Result<void> rewrite_merge(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                           ScopeWalkRecord& record) {
    if (Result<void> ok = rewrite_statement_queries(planner, statement, context, record); !ok) return ok;
    auto& merge = static_cast<vsql::Merge&>(*statement);
    if (!merge.source || merge.source->kind != vsql::RelationKind::Named) return {};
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

}  // namespace

bool may_have_output_policies(const Planner& planner, StatementKind kind) {
    return kind == StatementKind::Insert &&
           (planner.registry.kill_udf_policy_count > 0 || planner.registry.relation_udf_policy_count > 0);
}

Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement,
                               const TransformOptions& options, const StatementAnalysis* given) {
    const StatementKind kind = statement_kind_of(*statement);
    if (kind == StatementKind::Delete || kind == StatementKind::Other) return {};
    std::optional<StatementAnalysis> own;
    if (given == nullptr) own = analyze_statement(*statement, planner.aggregate_registry);
    const StatementAnalysis& analysis = given != nullptr ? *given : *own;
    const auto sets = lookup_candidate_policy_sets(planner.registry, transform_table_set(analysis),
                                                   analysis.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    std::vector<std::uint64_t> candidates;
    while (const auto id = merge_active_policy_ids(merge)) candidates.push_back(*id);
    if (candidates.empty() && !may_have_output_policies(planner, kind)) return {};

    RewriteContext context = statement_context(planner, options);
    ScopeWalkRecord record;
    Result<void> done;
    switch (kind) {
        case StatementKind::Query:
            if (planner.registry.ui_policy_count > 0) context.ui_mode = UiMode::Query;
            done = rewrite_statement_queries(planner, statement, context, record);
            break;
        case StatementKind::Insert:
            done = rewrite_insert(planner, statement, context, record);
            break;
        case StatementKind::Update:
            done = rewrite_update(planner, statement, context, record, options);
            break;
        case StatementKind::Merge:
            done = rewrite_merge(planner, statement, context, record);
            break;
        case StatementKind::Delete:
        case StatementKind::Other:
            return {};
    }
    if (!done) return done;
    // A RELATION UDF action is planned in a scope but carried out over its
    // whole query; one that no query-level resolution reached is refused.
    if (Result<void> resolved = check_relation_udfs_resolved(context); !resolved) return resolved;
    // Every candidate policy must now hold somewhere; one that does not
    // would be left unapplied, so the statement is refused.
    for (const std::uint64_t id : candidates) {
        if (!record.applied_policy_ids.contains(id)) {
            return make_err(unsupported_statement_error(
                "policy " + std::to_string(id) +
                " covers a table this statement reads where the rewrite cannot enforce it; the statement is "
                "refused"));
        }
    }
    return {};
}

}  // namespace quorvel
