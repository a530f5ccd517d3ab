#include "registry/registration.h"

#include "catalog/catalog.h"
#include "catalog/per_row.h"
#include "catalog/table_naming.h"
#include "catalog/policy_validation.h"
#include "registry/per_row_registration.h"
#include "sql/function_names.h"

namespace quorvel {

namespace {

std::uint64_t store_compiled_policy(PolicyRegistry& registry, CompiledPolicy policy) {
    index_policy(registry, policy);
    registry.compiled_policies.push_back(std::make_shared<const CompiledPolicy>(std::move(policy)));
    ++registry.active_policy_count;
    return registry.compiled_policies.size() - 1;
}

// The per-row form is derived with a copy of the aggregates, as the policy
// stands once stored.
void derive_per_row_form(PolicyRegistry& registry, std::uint64_t id, const AggregateRegistry& aggregates) {
    const AggregateRegistry copy = clone_aggregate_registry(aggregates);
    inline_registered_policy_aggregates(registry, id, copy);
}

}  // namespace

std::uint64_t register_compiled_policy(PolicyRegistry& registry, PolicyRecord record,
                                       std::optional<CompiledConstraint> compiled) {
    const std::uint64_t id = registry.compiled_policies.size();
    return store_compiled_policy(registry, build_compiled_policy(registry, id, std::move(record), std::move(compiled)));
}

std::uint64_t register_compiled_policy(PolicyRegistry& registry, PolicyRecord record, vsql::ExprPtr expression) {
    const std::uint64_t id = registry.compiled_policies.size();
    return store_compiled_policy(registry, compile_policy(registry, id, std::move(record), std::move(expression)));
}

Result<std::uint64_t> register_policy_spec(RegistrationTarget target, PolicyRecord record) {
    // The function of a UDF or RELATION UDF action is called by its name: a
    // name that is not an identifier chain would be SQL of the policy's own.
    if (record.on_fail.has_function() && !is_udf_function_name(record.on_fail.function()))
        return make_err(RewriteError(PolicyParseError::invalid_resolution(resolution_text(record.on_fail))));
    Result<CompiledConstraint> compiled = compile_constraint(record.constraint, target.aggregates, target.dialect);
    if (!compiled) return make_err(std::move(compiled).error());
    if (target.catalog.synced) {
        // The policy's tables are found in the catalog as the planner's
        // engine reads their names.
        const TableNamingScope naming(target.dialect, &target.catalog);
        Result<void> valid =
            validate_policy_against_catalog(target.catalog, target.aggregates, record, compiled.value());
        if (!valid) return make_err(std::move(valid).error());
        // ClickHouse reads column names case-sensitively, PostgreSQL its
        // quoted ones: the constraint's columns are printed as the catalog
        // spells them.
        if (target.dialect == SqlDialect::ClickHouse || target.dialect == SqlDialect::PostgreSql) {
            spell_columns_as_catalog(compiled.value().expr, target.catalog, target.dialect == SqlDialect::ClickHouse);
        }
    }
    const std::uint64_t id = register_compiled_policy(target.registry, std::move(record), std::move(compiled).value());
    derive_per_row_form(target.registry, id, target.aggregates);
    return id;
}

std::uint64_t register_policy_spec_unchecked(PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                             PolicyRecord record) {
    const std::uint64_t id = register_compiled_policy(registry, std::move(record), std::optional<CompiledConstraint>{});
    derive_per_row_form(registry, id, aggregates);
    return id;
}

std::vector<PolicyRecord> registered_policy_specs(const PolicyRegistry& registry) {
    std::vector<PolicyRecord> records;
    for (const SharedCompiledPolicy& policy : registry.compiled_policies) {
        if (policy && policy->active) records.push_back(policy->record);
    }
    return records;
}

}  // namespace quorvel
