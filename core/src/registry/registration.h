// Registration, the only way a policy enters a registry: the constraint is
// compiled, the policy validated against a synced catalog, then built,
// indexed and stored under the next id, and last its per-row form derived. A
// refused policy leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/constraints.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "sql/dialect.h"

namespace quorvel {

// The planner state registration reads and writes. `dialect` is the
// planner's default dialect: it decides how averages are decomposed.
struct RegistrationTarget {
    PolicyRegistry& registry;
    const AggregateRegistry& aggregates;
    const CatalogIndex& catalog;
    SqlDialect dialect = SqlDialect::DuckDb;
};

// Compiles against the target's aggregates, validates when the catalog is
// synced, registers. Errors are those of compilation and validation; on
// error nothing has changed.
Result<std::uint64_t> register_policy_spec(RegistrationTarget target, PolicyRecord record);
// Without validation; a constraint that does not compile registers without a
// parsed form. Cannot fail.
std::uint64_t register_policy_spec_unchecked(PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                             PolicyRecord record);
// Builds, indexes and stores one record under the next id.
std::uint64_t register_compiled_policy(PolicyRegistry& registry, PolicyRecord record,
                                       std::optional<CompiledConstraint> compiled);
// The same from a parsed constraint (branch registries).
std::uint64_t register_compiled_policy(PolicyRegistry& registry, PolicyRecord record, vsql::ExprPtr expression);
// Copies of the active policies' records, in id order (constraints
// preprocessed).
std::vector<PolicyRecord> registered_policy_specs(const PolicyRegistry& registry);

}  // namespace quorvel
