/*
 * Implements the planner's entry operations: catalog sync, running a transform, reading its
 * results and looking up a policy. A sync replaces dialect, catalog and aggregate registry
 * together, so later transforms see one consistent set. A transform starts by emptying the
 * follow-up slot, and its results are read afterwards through snapshots, or for the follow-up text
 * by a take that succeeds once.
 */
#include "planner/planner.h"

#include <utility>

#include "base/text_util.h"
#include "planner/strategies.h"
#include "planner/transform.h"

namespace quorvel {

Planner new_planner() { return Planner{}; }

Planner new_planner_state() { return new_planner(); }

void sync_catalog_snapshot(Planner& planner, CatalogSnapshot snapshot) {
    SqlDialect dialect = SqlDialect::DuckDb;
    // A missing dialect name and one that does not parse both end as DuckDB.
    if (snapshot.dialect) dialect = parse_dialect_name(*snapshot.dialect).value_or(SqlDialect::DuckDb);
    planner.default_dialect = dialect;
    // The functions must be moved out before the snapshot is given away on the next line, since
    // the registry merge still needs them. The dialect name is read earlier for the same reason.
    std::vector<AggregateFunctionSnapshot> functions = std::move(snapshot.aggregate_functions);
    install_catalog(planner.catalog, std::move(snapshot));
    planner.aggregate_registry = merge_catalog_aggregates(new_aggregate_registry(dialect), functions);
}

std::optional<UiUpdateMode> parse_ui_update_mode(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "approval_only" || lower == "approval") return UiUpdateMode::ApprovalOnly;
    if (lower == "edited_rows" || lower == "edited") return UiUpdateMode::EditedRows;
    return std::nullopt;
}

void store_ui_followup_slot(UiFollowupSlot& slot, std::optional<std::string> text) {
    slot.try_with([&text](std::optional<std::string>& held) { held = std::move(text); });
}

std::optional<std::string> take_ui_followup_slot(UiFollowupSlot& slot) {
    std::optional<std::string> taken;
    // Moving from an optional leaves it engaged with a moved-from string, so the exchange with
    // nullopt is what really empties the slot.
    slot.try_with([&taken](std::optional<std::string>& held) { taken = std::exchange(held, std::nullopt); });
    return taken;
}

Result<std::string> run_transform_query(const Planner& planner, std::string_view sql) {
    return run_transform_registered(planner, sql, TransformOptions{});
}

Result<std::string> run_transform_registered(const Planner& planner, std::string_view sql, TransformOptions options) {
    // Clearing first keeps the follow-up of an earlier statement from being taken after this one,
    // even if this transform fails.
    store_ui_followup_slot(planner.ui_followup_sql, std::nullopt);
    return transform_statement(init_rewrite_strategies(), planner, sql, std::move(options));
}

RewriteStats rewrite_stats_snapshot(const Planner& planner) { return copy_rewrite_stats(planner.stats); }

std::vector<PolicyPlan> statement_summaries_snapshot(const Planner& planner) {
    return clone_policy_plans(planner.policy_plans);
}

std::optional<std::string> last_ui_followup_take(const Planner& planner) {
    return take_ui_followup_slot(planner.ui_followup_sql);
}

const CompiledPolicy* active_compiled_policy(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    // The id is an index into the slots. The range test must precede the indexing, and an empty
    // slot must be ruled out before its active flag is read.
    if (id >= slots.size() || !slots[id] || !slots[id]->active) return nullptr;
    // The registry keeps ownership, so the pointer must not outlive the slot's policy.
    return slots[id].get();
}

}  // namespace quorvel
