// Statement analysis with the aggregate registry deciding which projected
// expressions aggregate.
#pragma once

#include <vector>

#include "catalog/aggregates.h"
#include "sql/statement_analysis.h"

namespace quorvel {

// The registry's answer to whether an expression holds an aggregate call.
class RegistryAggregateTest final : public AggregateCallTest {
public:
    explicit RegistryAggregateTest(const AggregateRegistry& registry) : registry_(&registry) {}
    bool contains_aggregate(const vsql::Expr& expr) const override;

private:
    const AggregateRegistry* registry_;
};

SelectScope analyze_select_scope(const vsql::Select& select, const AggregateRegistry& registry);
SelectScope planning_select_scope(const vsql::Select& select, const AggregateRegistry& registry);
// With a fresh registry of DuckDB's built-ins.
SelectScope analyze_select_scope_default(const vsql::Select& select);
void analyze_query_scopes(const vsql::Query& query, const AggregateRegistry& registry,
                          std::vector<SelectScope>& scopes);
void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes);
void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes);

}  // namespace quorvel
