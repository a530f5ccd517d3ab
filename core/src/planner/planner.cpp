#include "planner/planner.h"

namespace quorvel {

Planner new_planner() { return Planner{}; }

void sync_catalog_snapshot(Planner& planner, CatalogSnapshot snapshot) {
    SqlDialect dialect = SqlDialect::DuckDb;
    if (snapshot.dialect) dialect = parse_dialect_name(*snapshot.dialect).value_or(SqlDialect::DuckDb);
    planner.default_dialect = dialect;
    std::vector<AggregateFunctionSnapshot> functions = std::move(snapshot.aggregate_functions);
    install_catalog(planner.catalog, std::move(snapshot));
    planner.aggregate_registry = merge_catalog_aggregates(new_aggregate_registry(dialect), functions);
}

}  // namespace quorvel
