/*
 * Lets callers that hold an aggregate registry run the statement analysis, which asks its
 * aggregate question through a test object. The functions wrap the registry in a temporary
 * RegistryAggregateTest and hand it to the overload of the same name. The test keeps only a
 * pointer, so the registry must outlive the call.
 */
#include "catalog/scope_analysis.h"

namespace quorvel {

bool RegistryAggregateTest::contains_aggregate(const vsql::Expr& expr) const {
    return contains_aggregate_call(*registry_, expr);
}

SelectScope analyze_select_scope(const vsql::Select& select, const AggregateRegistry& registry) {
    return analyze_select_scope(select, RegistryAggregateTest(registry));
}

SelectScope planning_select_scope(const vsql::Select& select, const AggregateRegistry& registry) {
    return planning_select_scope(select, RegistryAggregateTest(registry));
}

// Builds a registry on every call; a caller with many selects can build one and pass it to
// analyze_select_scope.
SelectScope analyze_select_scope_default(const vsql::Select& select) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    return analyze_select_scope(select, registry);
}

void analyze_query_scopes(const vsql::Query& query, const AggregateRegistry& registry,
                          std::vector<SelectScope>& scopes) {
    analyze_query_scopes(query, RegistryAggregateTest(registry), scopes);
}

void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes) {
    analyze_set_expr_scopes(body, RegistryAggregateTest(registry), scopes);
}

void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes) {
    analyze_expr_subqueries(expr, RegistryAggregateTest(registry), scopes);
}

}  // namespace quorvel
