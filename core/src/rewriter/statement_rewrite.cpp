// The full-push rewrite of a statement: every table the statement reads, in
// whatever query it stands (FROM lists, nested joins, subqueries in any
// expression, CTE bodies, set-operation sides, INSERT sources), is replaced
// by a derived table that keeps only the rows passing the REMOVE policies of
// that table, under the table's own name or alias:
//
//   FROM orders o   ->   FROM (SELECT * FROM orders WHERE orders.amount > 0) AS o
//
// Filtering the table where it is read is exact for every join shape (inner,
// outer on either side, semi, anti, USING, NATURAL), for set operations and
// for aggregating scopes alike: the query sees the table as if its violating
// rows had been deleted. Policies whose enforcement needs more than that
// (other ON FAIL actions, constraints over aggregates or several sources,
// sinks, dimensions) are refused until their rewrites exist; so are UPDATE
// and MERGE statements under policies. After the walk, every candidate policy
// of the statement must have been applied to some read of its table, or the
// statement is refused.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text_util.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "planner/statement_analysis.h"
#include "planner/transform.h"
#include "registry/policy_registry.h"
#include "rewriter/helpers.h"
#include "rewriter/policy_predicates.h"
#include "rewriter/rewrite_context.h"
#include "rewriter/statement_rewrite.h"
#include "sql/builders.h"
#include "sql/relation_names.h"
#include "sql/statement_description.h"
#include "sql/walk_policies.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

const CompiledPolicy* active_policy(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return nullptr;
    return slots[id].get();
}

// Whether the policy is one this rewrite enforces exactly: REMOVE, a per-row
// constraint over its one source, no sink and no dimensions. Anything else
// is refused with what is missing.
Result<void> check_enforceable(const CompiledPolicy& policy) {
    const PolicyRecord& record = policy.record;
    if (record.on_fail.tag() != Resolution::Tag::Remove) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedResolution,
                                          "ON FAIL " + resolution_text(record.on_fail) + " in the full-push rewrite"));
    }
    if (record.sources.size() != 1 || !record.dimension_tables.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "a REMOVE policy over several sources or dimensions"));
    }
    if (record.sink) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination, "a REMOVE policy with a sink"));
    }
    return {};
}

// The active policies that apply to a read of one table, ascending.
std::vector<std::uint64_t> policies_reading(const Planner& planner, const NameKey& table) {
    NameKeySet tables;
    tables.insert(table);
    const auto sets = lookup_candidate_policy_sets(planner.registry, tables, std::nullopt, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    std::vector<std::uint64_t> ids;
    while (const auto id = merge_active_policy_ids(merge)) {
        const CompiledPolicy* policy = active_policy(planner, *id);
        if (policy == nullptr || policy->record.sources.empty()) continue;
        if (std::any_of(policy->record.sources.begin(), policy->record.sources.end(),
                        [&](const std::string& s) { return policy_table_matches(s, table.view()); })) {
            ids.push_back(*id);
        }
    }
    return ids;
}

// Replaces every read of a policed table by its filtered derived table. The
// replacement is not entered again, so nothing is filtered twice.
class TableFilterWalk : public vsql::MutatingVisitor<TableFilterWalk, EveryQuery> {
public:
    static constexpr bool track_context = true;

    TableFilterWalk(const Planner& planner, const TransformOptions& options) : planner_(planner) {
        context_.collect_stats = options.collect_stats;
    }

    vsql::Walk enter_query(vsql::QueryPtr& query) {
        std::vector<std::string> names;
        if (query && query->with) {
            for (const vsql::Cte& cte : query->with->ctes) names.push_back(normalize_identifier_part(cte.name.value));
        }
        cte_names_.push_back(std::move(names));
        return vsql::Walk::Continue;
    }
    void leave_query(vsql::QueryPtr&) { cte_names_.pop_back(); }

    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (failure_ || !slot || slot->kind != vsql::RelationKind::Named) return vsql::Walk::Continue;
        auto& table = static_cast<vsql::NamedTable&>(*slot);
        if (table.has_args || table.name.parts.empty() || names_cte(table.name)) return vsql::Walk::Continue;
        const std::vector<std::uint64_t> ids = policies_reading(planner_, relation_name_of(table.name));
        if (ids.empty()) return vsql::Walk::Continue;
        if (Result<void> done = filter_table(slot, ids); !done) {
            failure_.emplace(std::move(done).error());
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Replaced;
    }

    std::optional<RewriteError>& failure() { return failure_; }
    const std::unordered_set<std::uint64_t>& applied() const { return applied_; }

private:
    // A one-part name that a CTE of an enclosing query defines is that CTE.
    bool names_cte(const vsql::ObjectName& name) const {
        if (name.parts.size() != 1) return false;
        const std::string key = normalize_identifier_part(name.parts.front().value);
        for (const auto& level : cte_names_)
            if (std::find(level.begin(), level.end(), key) != level.end()) return true;
        return false;
    }

    Result<void> filter_table(vsql::RelationPtr& slot, const std::vector<std::uint64_t>& ids) {
        auto& table = static_cast<vsql::NamedTable&>(*slot);
        // Inside the derived table the table is read under its last name
        // part; outside, the derived table takes the relation's alias, or
        // that same name when it had none.
        vsql::Ident inner_name = table.name.parts.back();
        inner_name.pos = {};
        const std::string inner_text = vsql::to_sql(*table_factor_of(inner_name));
        std::vector<vsql::ExprPtr> predicates;
        for (const std::uint64_t id : ids) {
            const CompiledPolicy* policy = active_policy(planner_, id);
            if (Result<void> ok = check_enforceable(*policy); !ok) return ok;
            // Over one row an aggregate constraint reads that row; a scope
            // that groups needs the constraint over its groups instead.
            if (policy->aggregate_analysis.aggregate_count > 0 && reads_into_aggregation()) {
                return make_err(not_supported_yet(ErrorKind::UnsupportedAggregate,
                                                  "an aggregate REMOVE constraint in a scope that aggregates"));
            }
            const PolicyHandle handle{planner_, id, context_.collect_stats ? &planner_.stats : nullptr};
            Result<vsql::ExprPtr> predicate = build_scope_policy_predicate(
                policy->record, handle, policy->record.sources.front(), inner_text, context_);
            if (!predicate) return make_err(std::move(predicate).error());
            predicates.push_back(std::move(predicate).value());
            applied_.insert(id);
        }
        std::optional<vsql::TableAlias> alias = std::move(table.alias);
        table.alias.reset();
        vsql::RelationPtr derived =
            filtered_derived_table(std::move(slot), conjoin_flat(std::move(predicates)), inner_name);
        auto& wrapper = static_cast<vsql::DerivedTable&>(*derived);
        if (alias) {
            alias->name.pos = {};
            wrapper.alias = std::move(alias);
        }
        slot = std::move(derived);
        return {};
    }

    bool reads_into_aggregation() const {
        const vsql::Select* select = enclosing_select();
        return select != nullptr && analyze_select_scope(*select, planner_.aggregate_registry).is_aggregation;
    }

    static vsql::RelationPtr table_factor_of(const vsql::Ident& name) {
        auto relation = std::make_unique<vsql::NamedTable>();
        relation->name.parts.push_back(name);
        return relation;
    }

    const Planner& planner_;
    RewriteContext context_ = new_rewrite_context();
    std::vector<std::vector<std::string>> cte_names_;
    std::unordered_set<std::uint64_t> applied_;
    std::optional<RewriteError> failure_;
};

}  // namespace

bool may_have_output_policies(const Planner& planner, StatementKind kind) {
    return kind == StatementKind::Insert &&
           (planner.registry.kill_udf_policy_count > 0 || planner.registry.relation_udf_policy_count > 0);
}

Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement,
                               const TransformOptions& options) {
    const StatementKind kind = statement_kind_of(*statement);
    if (kind == StatementKind::Delete || kind == StatementKind::Other) return {};
    if (may_have_output_policies(planner, kind)) {
        return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable,
                                          "the output policies of INSERT statements"));
    }
    const StatementAnalysis analysis = analyze_statement(*statement, planner.aggregate_registry);
    const auto sets = lookup_candidate_policy_sets(planner.registry, transform_table_set(analysis),
                                                   analysis.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    std::vector<std::uint64_t> candidates;
    while (const auto id = merge_active_policy_ids(merge))
        if (const CompiledPolicy* policy = active_policy(planner, *id)) {
            if (Result<void> ok = check_enforceable(*policy); !ok) return ok;
            candidates.push_back(*id);
        }
    if (candidates.empty()) return {};
    if (kind != StatementKind::Query && kind != StatementKind::Insert) {
        return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable,
                                          "the full-push rewrite of " + statement_kind_name(*statement) +
                                              " statements under policies"));
    }
    TableFilterWalk walk(planner, options);
    walk.traverse_statement(statement);
    if (walk.failure()) return make_err(std::move(*walk.failure()));
    // Every candidate policy must now hold in some read of its table; one
    // that does not would be left unapplied, so the statement is refused.
    for (const std::uint64_t id : candidates) {
        if (!walk.applied().contains(id)) {
            return make_err(RewriteError(UnsupportedError{
                ErrorKind::UnsupportedStatement,
                "policy " + std::to_string(id) +
                    " covers a table this statement does not read in a place the rewrite can filter; "
                    "the statement is refused"}));
        }
    }
    return {};
}

}  // namespace quorvel
