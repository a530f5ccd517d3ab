#include "rewriter/scope/update_merge_predicates.h"

#include <utility>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

RewriteError merge_refused(std::string_view what) {
    return unsupported_statement_error("MERGE with " + std::string(what) + " policies is not supported yet");
}

struct ReadsUnnamedValue : vsql::Visitor<ReadsUnnamedValue> {
    bool found = false;
    vsql::Walk visit_identifier(const vsql::Identifier& identifier) {
        if (identifier.name.value == kUnnamedWrittenValue) found = true;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
};

bool reads_unnamed_value(const vsql::Expr& predicate) {
    ReadsUnnamedValue walk;
    walk.traverse(predicate);
    return walk.found;
}

// The marker of a value set to DEFAULT; the column's own name follows it.
constexpr std::string_view kDefaultWrittenValue = "__quorvel_default_value";

struct ReadsDefaultValue : vsql::Visitor<ReadsDefaultValue> {
    std::optional<std::string> column;
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& identifier) {
        if (identifier.parts.size() == 2 && identifier.parts.front().value == kDefaultWrittenValue) {
            column = identifier.parts.back().value;
        }
        return column ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
};

}  // namespace

vsql::ExprPtr default_written_value(std::string_view column) {
    return compound_identifier(kDefaultWrittenValue, column);
}

std::optional<std::string> reads_default_value(const vsql::Expr& expr) {
    ReadsDefaultValue walk;
    walk.traverse(expr);
    return walk.column;
}

RewriteError default_value_refusal(std::string_view write, std::string_view column) {
    return unsupported_statement_error(std::string(write) + " that sets column " + std::string(column) +
                                       " to DEFAULT under a policy that reads it is refused: the value DEFAULT "
                                       "gives is not known to the rewrite, so the written row cannot be checked");
}

Result<UpdatePolicyPlan> rewrite_update_policy_predicates(const Planner& planner, const CatalogIndex&,
                                                          RewriteStatsSlot* stats, const ScopeTables& tables,
                                                          const std::optional<std::string>& target,
                                                          const RewriteContext& context,
                                                          const ProjectionAliases& current_row) {
    UpdatePolicyPlan plan;
    std::optional<std::string_view> sink;
    if (target) sink = *target;
    ScopePolicies found = policies_for_scope(planner, tables.direct_tables, sink, false, {}, {});
    plan.summary = std::move(found.plan);
    // A policy without a sink judges a row of the target twice: as it is
    // before the UPDATE (the old values) and as the UPDATE leaves it (the
    // assigned values, the table's own for the columns not set). A row that
    // fails either is one the UPDATE may not touch. A sink policy judges the
    // values written only.
    RewriteContext reading = clone_rewrite_context(context);
    reading.sink_table.reset();
    reading.output_aliases = clone_projection_aliases(current_row);
    // The row written is the target's: a table the UPDATE also reads under
    // another name is judged there as it is, never as written.
    ScopeTables written_tables = tables;
    if (target) {
        const std::string key = normalize_identifier(ascii_lower(*target));
        if (const auto it = written_tables.table_aliases.find(key);
            it != written_tables.table_aliases.end() && it->second.size() >= 2) {
            it->second.resize(1);
            written_tables.table_alias.insert_or_assign(key, it->second.front());
        }
    }
    for (const ScopePolicy& entry : found.applicable) {
        if (Result<void> ok = check_policy_dimensions(planner, entry.policy_id); !ok) return make_err(std::move(ok).error());
        const PolicyRecord& record = *entry.record;
        const PolicyHandle handle{planner, entry.policy_id, stats};
        const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias,
                                             record.source_aliases, entry.coverage == 1, false, true};
        const bool sink = record.sink.has_value();
        const PolicyScopeTables policy_tables = scope_tables_for_policy(tables, record);
        const PolicyScopeTables policy_written_tables = scope_tables_for_policy(written_tables, record);
        Result<vsql::ExprPtr> written = build_insert_policy_predicate(
            request, context, sink ? static_cast<const ScopeTables&>(policy_tables)
                                       : static_cast<const ScopeTables&>(policy_written_tables), handle);
        if (!written) return make_err(std::move(written).error());
        vsql::ExprPtr predicate = std::move(written).value();
        if (reads_unnamed_value(*predicate)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an UPDATE that sets a column its policy reads from a row subquery "
                                              "or another tuple whose values cannot be named one by one"));
        }
        if (const std::optional<std::string> column = reads_default_value(*predicate)) {
            return make_err(default_value_refusal("an UPDATE", *column));
        }
        // A constraint whose aggregate has no per-row form keeps the
        // aggregate in the check of the row written, which no WHERE takes.
        if (contains_aggregate_call(context.aggregate_registry, *predicate)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an UPDATE under a policy whose aggregate has no per-row form, whose "
                                              "check of the written row would aggregate in WHERE"));
        }
        bool judges_written = sink;
        if (!sink) {
            Result<vsql::ExprPtr> before = build_insert_policy_predicate(request, reading, policy_tables, handle);
            if (!before) return make_err(std::move(before).error());
            Result<vsql::ExprPtr> unchanged =
                build_insert_policy_predicate(request, reading, policy_written_tables, handle);
            if (!unchanged) return make_err(std::move(unchanged).error());
            // (one check when the UPDATE sets no column the policy reads)
            judges_written = vsql::to_sql(*unchanged.value()) != vsql::to_sql(*predicate);
            predicate = judges_written ? and_expr(std::move(before).value(), std::move(predicate))
                                       : std::move(before).value();
        }
        plan.predicates.push_back(UpdatePolicyPredicate{entry.policy_id, std::move(predicate), judges_written});
    }
    plan.summary.emitted_policy_actions = plan.predicates.size();
    return plan;
}

Result<TablePolicyPredicates> collect_table_policy_predicates(const Planner& planner, RewriteStatsSlot* stats,
                                                              const NameKeySet& names, const std::string& reference,
                                                              const std::optional<NameKey>& merge_target) {
    TablePolicyPredicates out;
    const PolicyRegistry& registry = planner.registry;
    if (merge_target) {
        const auto sets = lookup_candidate_policy_sets(registry, NameKeySet{}, merge_target, false);
        PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge))
            if (registry.compiled_policies[*id]->record.sink) return make_err(merge_refused("sink"));
    }
    ScopePolicies found = policies_for_scope(planner, names, std::nullopt, false, {}, {});
    out.summary = std::move(found.plan);
    const RewriteContext context = new_rewrite_context();
    for (const ScopePolicy& entry : found.applicable) {
        const PolicyRecord& record = *entry.record;
        if (!filters_rows(record.on_fail)) {
            return make_err(merge_refused("ON FAIL " + resolution_text(record.on_fail)));
        }
        if (record.sources.size() != 1 || record.sink || !record.required_sources.empty()) {
            return make_err(merge_refused("multi-source, sink or required-source"));
        }
        if (Result<void> ok = check_policy_dimensions(planner, entry.policy_id); !ok) return make_err(std::move(ok).error());
        const PolicyHandle handle{planner, entry.policy_id, stats};
        Result<vsql::ExprPtr> predicate =
            build_scope_policy_predicate(record, handle, record.sources.front(), reference, context);
        if (!predicate) return make_err(std::move(predicate).error());
        out.predicates.push_back(std::move(predicate).value());
        out.policy_ids.push_back(entry.policy_id);
    }
    out.summary.emitted_policy_actions = out.predicates.size();
    return out;
}

}  // namespace quorvel
