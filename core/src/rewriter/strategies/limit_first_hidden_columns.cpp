/*
 * Moves what a policy predicate reads into columns of the limited query, so that the predicate can
 * be tested outside it. build_limit_first_filters runs HiddenColumnEdit over the predicate;
 * enter_expr picks the parts to replace, and entry finds or adds the matching record in the
 * caller's HiddenFilterMap. The predicate comes back reading bare column names, while the map
 * holds the expressions to project under those names. Predicates rewritten with the same map share
 * their columns.
 */
#include "rewriter/strategies/limit_first_hidden_columns.h"

#include "base/identifiers.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/projection_helpers.h"
#include "sql/builders.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

vsql::ExprPtr column_named(const std::string& name) {
    auto id = std::make_unique<vsql::Identifier>();
    id->name = vsql::Ident(name);
    return id;
}

// EXISTS, IN (subquery), a scalar subquery, and a comparison with ANY or
// ALL of a subquery (carried whole: its subquery alone is no value).
bool reads_subquery(const vsql::Expr& expr) {
    if (expr.is<vsql::ExistsExpr>() || expr.is<vsql::InSubqueryExpr>() || expr.is<vsql::SubqueryExpr>()) return true;
    const auto* quantified = expr.as<vsql::AnyAllExpr>();
    return quantified != nullptr && quantified->right && quantified->right->is<vsql::SubqueryExpr>();
}

class HiddenColumnEdit : public ExpressionEdit<HiddenColumnEdit> {
public:
    HiddenColumnEdit(bool aggregating, const AggregateRegistry& registry, HiddenFilterMap& hidden,
                     const std::vector<vsql::Ident>& taken)
        : aggregating_(aggregating), registry_(registry), hidden_(hidden), taken_(taken) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        if (!slot) return vsql::Walk::Continue;
        // A subquery may read the limited query's relations (a correlated
        // EXISTS naming the query's alias), which the outer query does not
        // see: its value is computed where the rows are chosen.
        if (reads_subquery(*slot)) {
            slot = column_named(entry("sub::" + vsql::to_sql(*slot), *slot, "sub_"));
            return vsql::Walk::Replaced;
        }
        // In a query that does not aggregate the call stays in place and the walk continues, so
        // columns in its arguments are replaced rather than the call.
        if (const auto* call = slot->as<vsql::FunctionCall>(); call && aggregating_ && is_aggregate_call(registry_, *call)) {
            slot = column_named(entry("agg::" + vsql::to_sql(*slot), *slot, "agg_"));
            return vsql::Walk::Replaced;
        }
        if (slot->is<vsql::Identifier>() || slot->is<vsql::CompoundIdentifier>()) {
            std::string qualifier;
            std::string column;
            if (const auto* bare = slot->as<vsql::Identifier>()) {
                column = normalize_identifier_part(ident_text(bare->name));
            } else {
                const auto split = split_qualified_name(slot->as<vsql::CompoundIdentifier>()->parts);
                if (!split) return vsql::Walk::Continue;
                qualifier = normalize_identifier(split->first);
                column = normalize_identifier_part(split->second);
            }
            // entry clones the old reference before this assignment overwrites the slot, so the
            // map keeps the original expression and the predicate gets the new name.
            slot = column_named(entry("col::" + qualifier + "." + column, *slot, "col_", column));
            return vsql::Walk::Replaced;
        }
        return vsql::Walk::Continue;
    }

private:
    std::string entry(const std::string& key, const vsql::Expr& expr, std::string_view kind,
                      std::string_view column = {}) {
        // An expression read twice, in one predicate or in several that share the map, gets one
        // column.
        if (auto it = hidden_.find(key); it != hidden_.end()) return it->second.name;
        // This class never erases entries, so the map's size is a number no earlier entry was
        // given: with two entries present, a reference to o.amount gets the suffix col_2_amount.
        std::string suffix = std::string(kind) + std::to_string(hidden_.size());
        if (!column.empty()) suffix += "_" + sanitize_identifier(column);
        std::string name = fresh_column_name(filter_column_name(suffix), taken_);
        hidden_.emplace(key, HiddenFilterColumn{vsql::clone(expr), name});
        return name;
    }

    bool aggregating_;
    const AggregateRegistry& registry_;
    HiddenFilterMap& hidden_;
    const std::vector<vsql::Ident>& taken_;
};

}  // namespace

vsql::ExprPtr build_limit_first_filters(vsql::ExprPtr predicate, bool aggregating, const AggregateRegistry& registry,
                                        HiddenFilterMap& hidden, const std::vector<vsql::Ident>& taken) {
    if (!predicate) return predicate;
    HiddenColumnEdit edit(aggregating, registry, hidden, taken);
    edit.traverse_expr(predicate);
    return predicate;
}

}  // namespace quorvel
