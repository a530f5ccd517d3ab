// The state behind one planner object: compiled policies, aggregate
// registry, catalog, the results of the last transform (statistics, plan log,
// follow-up SQL) and the default dialect; every other piece of state hangs off
// it. And the entry operations through which the Python module reaches it.
//
// Registration, catalog sync and deletion change the planner while the host
// holds it exclusively; transforms hold it shared and write only the three
// result slots, which therefore sit behind locks of their own (mutable here).
// No operation holds two of these locks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "base/failable_lock.h"
#include "planner/policy_plan.h"
#include "base/rewrite_stats.h"
#include "planner/transform_options.h"
#include "registry/policy_registry.h"
#include "sql/dialect.h"

namespace quorvel {

// The follow-up UPDATE of the last UI edited-rows rewrite. Once its lock has
// failed, stores are dropped and takes give nothing.
using UiFollowupSlot = FailableLock<std::optional<std::string>>;

struct Planner {
    PolicyRegistry registry = new_policy_registry();
    AggregateRegistry aggregate_registry = new_aggregate_registry(SqlDialect::DuckDb);
    CatalogIndex catalog;
    // Statistics of the last transform that collected them.
    mutable RewriteStatsSlot stats;
    // One summary per planned scope of the last statement that was parsed.
    mutable PolicyPlanLog policy_plans;
    mutable UiFollowupSlot ui_followup_sql;
    // The dialect of a transform that names none.
    SqlDialect default_dialect = SqlDialect::DuckDb;
};

// An empty registry, DuckDB's built-in aggregates, an empty catalog that is
// not synced, zeroed statistics, an empty plan log and follow-up slot, and
// DuckDB as default dialect.
Planner new_planner();
// What the constructor of the Python planner object builds.
Planner new_planner_state();

// Sets the planner's default dialect from the snapshot, installs a new index
// and rebuilds the aggregate registry for that dialect with the snapshot's
// aggregate functions. Cannot fail.
void sync_catalog_snapshot(Planner& planner, CatalogSnapshot snapshot);

// Replaces the slot's text (dropping the value when its lock has failed).
void store_ui_followup_slot(UiFollowupSlot& slot, std::optional<std::string> text);
// Moves the text out, leaving the slot empty; nothing when its lock has failed.
std::optional<std::string> take_ui_followup_slot(UiFollowupSlot& slot);

// Behind transform_query: clears the follow-up slot, then transforms with the
// default options.
Result<std::string> run_transform_query(const Planner& planner, std::string_view sql);
// Behind transform_registered: the same with the caller's options.
Result<std::string> run_transform_registered(const Planner& planner, std::string_view sql, TransformOptions options);

RewriteStats rewrite_stats_snapshot(const Planner& planner);
std::vector<PolicyPlan> statement_summaries_snapshot(const Planner& planner);
std::optional<std::string> last_ui_followup_take(const Planner& planner);

// The registered policy of that id, or null when there is none or it is
// inactive.
const CompiledPolicy* active_compiled_policy(const Planner& planner, std::uint64_t id);

}  // namespace quorvel
