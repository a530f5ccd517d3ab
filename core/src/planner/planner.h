// The state behind one planner object: compiled policies, aggregate
// registry, catalog, statistics of the last collecting transform and the
// default dialect. Every other piece of state hangs off it.
#pragma once

#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "registry/policy_registry.h"
#include "planner/rewrite_stats.h"
#include "sql/dialect.h"

namespace quorvel {

struct Planner {
    PolicyRegistry registry;
    AggregateRegistry aggregate_registry = new_aggregate_registry(SqlDialect::DuckDb);
    CatalogIndex catalog;
    // Transforms write the statistics while the planner is shared: they live
    // behind a lock of their own.
    RewriteStatsSlot stats;
    // The dialect of a transform that names none.
    SqlDialect default_dialect = SqlDialect::DuckDb;
};

// An empty registry, DuckDB's built-in aggregates, an empty catalog that is
// not synced, zeroed statistics and DuckDB as default dialect.
Planner new_planner();

// Sets the planner's default dialect from the snapshot, installs a new index
// and rebuilds the aggregate registry for that dialect with the snapshot's
// aggregate functions. Cannot fail.
void sync_catalog_snapshot(Planner& planner, CatalogSnapshot snapshot);

}  // namespace quorvel
