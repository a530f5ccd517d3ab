// The IN rewrite's metric checks. Each is a row filter in WHERE, in every
// SELECT, aggregating or not, and also while the limit-first rewrite defers
// its own checks: the IN test it stands for filtered the SELECT's rows before
// any grouping and before any row limit, and a check over max() in HAVING
// would keep a group's rows whose keys fail.
#include "base/errors.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"

namespace quorvel {

Result<void> apply_in_semijoin_filters(vsql::Select& select, std::vector<InSemijoinFilter> filters,
                                       bool /*is_aggregation*/, RewriteContext& /*context*/) {
    for (const InSemijoinFilter& filter : filters) {
        Result<vsql::ExprPtr> threshold = parse_constraint_expression(filter.threshold);
        if (!threshold) return make_err(std::move(threshold).error());
        vsql::BinaryOperator op;
        if (filter.op == ">") op = vsql::BinaryOperator::Gt;
        else if (filter.op == ">=") op = vsql::BinaryOperator::GtEq;
        else if (filter.op == "<") op = vsql::BinaryOperator::Lt;
        else if (filter.op == "<=") op = vsql::BinaryOperator::LtEq;
        else if (filter.op == "=") op = vsql::BinaryOperator::Eq;
        else if (filter.op == "!=") op = vsql::BinaryOperator::NotEq;
        else return make_err(unsupported_statement_error("IN semijoin policy rewrite uses unsupported comparison operator"));
        add_select_conjunct(select,
                            binary_op(compound_identifier(filter.relation, filter.column), op,
                                      std::move(threshold).value()),
                            false);
    }
    return {};
}

}  // namespace quorvel
