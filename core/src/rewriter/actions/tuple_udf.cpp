// The kill wrap and the tuple UDF resolution of one SELECT scope.
#include <utility>

#include "base/errors.h"
#include "base/internal_failure.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "sql/builders.h"
#include "sql/function_names.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

constexpr std::string_view pass_column = "__quorvel_policy_pass";
constexpr std::string_view resolved_row = "__quorvel_resolved_row";

std::vector<vsql::FromItem> from_table(std::string_view name) {
    std::vector<vsql::FromItem> from(1);
    from.front().relation = table_factor(name);
    return from;
}

vsql::ExprPtr not_true(vsql::ExprPtr operand) {
    auto test = std::make_unique<vsql::IsExpr>();
    test->operand = std::move(operand);
    test->test = vsql::IsKind::NotTrue;
    return test;
}

vsql::ExprPtr call_udf(std::string_view function_name, std::vector<vsql::ExprPtr> args) {
    vsql::ExprPtr call = function_call("f", std::move(args));
    call->as<vsql::FunctionCall>()->name = udf_function_name(function_name);
    return call;
}

// SELECT * FROM (query) AS alias
std::unique_ptr<vsql::Select> select_all_from(vsql::QueryPtr query, std::string_view alias) {
    auto derived = std::make_unique<vsql::DerivedTable>();
    derived->subquery = std::move(query);
    derived->alias = vsql::TableAlias{sql_ident(alias), {}};
    std::vector<vsql::FromItem> from(1);
    from.front().relation = std::move(derived);
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::make_unique<vsql::Wildcard>()));
    return build_select(std::move(items), std::move(from), nullptr, {});
}

std::unique_ptr<vsql::Select> kill_wrap(vsql::Cte t1, const std::vector<vsql::Ident>& names) {
    auto checked = build_select(tuple_input_columns(names), from_table("t1"),
                                build_kill_call(compound_identifier("t1", pass_column)), {});
    std::vector<vsql::Cte> ctes;
    ctes.push_back(std::move(t1));
    return select_all_from(query_with_ctes(std::move(ctes), std::move(checked)), "__quorvel_kill");
}

std::unique_ptr<vsql::Select> tuple_resolution(vsql::Cte t1, const std::vector<vsql::Ident>& names,
                                               const std::vector<vsql::Ident>& carried,
                                               std::string_view function_name) {
    std::vector<vsql::SelectItem> passing_items = tuple_input_columns(names);
    for (vsql::SelectItem& item : qualified_output_columns("t1", carried)) passing_items.push_back(std::move(item));
    auto passing = build_select(std::move(passing_items), from_table("t1"), compound_identifier("t1", pass_column), {});
    vsql::ExprPtr failing = not_true(compound_identifier("t1", pass_column));
    vsql::ExprPtr call = call_udf(function_name, tuple_udf_call_args(names));
    std::unique_ptr<vsql::Select> repaired;
    std::unique_ptr<vsql::Select> kept;
    const auto with_carried = [&](std::vector<vsql::SelectItem> items, std::string_view from) {
        for (vsql::SelectItem& item : qualified_output_columns(from, carried)) items.push_back(std::move(item));
        return items;
    };
    if (names.size() == 1) {
        std::vector<vsql::SelectItem> items;
        items.push_back(vsql::SelectItem{std::move(call), names.front()});
        repaired = build_select(with_carried(std::move(items), "t1"), from_table("t1"), std::move(failing), {});
        std::vector<vsql::SelectItem> value = qualified_output_columns("t3", names);
        vsql::ExprPtr present = is_not_null(vsql::clone(*value.front().expr));
        kept = build_select(with_carried(std::move(value), "t3"), from_table("t3"), std::move(present), {});
    } else {
        std::vector<vsql::SelectItem> items;
        items.push_back(expr_with_alias(std::move(call), resolved_row));
        repaired = build_select(with_carried(std::move(items), "t1"), from_table("t1"), std::move(failing), {});
        auto row = std::make_unique<vsql::Identifier>();
        row->name = sql_ident(resolved_row);
        kept = build_select(with_carried(tuple_resolution_items(names), "t3"), from_table("t3"),
                            is_not_null(std::move(row)), {});
    }
    auto body = std::make_unique<vsql::SetOperation>();
    body->op = vsql::SetOperator::Union;
    body->quantifier = vsql::SetQuantifier::All;
    body->left = vsql::clone(static_cast<const vsql::QueryBody&>(*passing));
    body->right = vsql::clone(static_cast<const vsql::QueryBody&>(*kept));
    std::vector<vsql::Cte> ctes;
    ctes.push_back(std::move(t1));
    ctes.push_back(build_cte("t2", select_query(std::move(passing))));
    ctes.push_back(build_cte("t3", select_query(std::move(repaired))));
    ctes.push_back(build_cte("t4", select_query(std::move(kept))));
    return select_all_from(query_with_ctes(std::move(ctes), std::move(body)), "__quorvel_tuple_resolution");
}

}  // namespace

Result<std::unique_ptr<vsql::Select>> rewrite_tuple_udf_resolution(std::unique_ptr<vsql::Select> select,
                                                                   vsql::ExprPtr predicate,
                                                                   std::string_view function_name,
                                                                   std::size_t carried,
                                                                   const vsql::OrderBy* distinct_order) {
    Result<std::vector<vsql::Ident>> outputs = wrap_output_names(*select, "tuple UDF resolution", pass_column);
    if (!outputs) return make_err(std::move(outputs).error());
    const std::vector<vsql::Ident> names = std::move(outputs).value();
    if (carried >= names.size()) internal_failure("a tuple UDF wrap carries every column of its SELECT");
    select->projection.push_back(expr_with_alias(std::move(predicate), pass_column));
    const bool keeps_order = distinct_order != nullptr && !select->distinct_on.empty();
    vsql::Cte t1 = build_cte("t1", select_query(std::move(select)));
    if (keeps_order) t1.query->order_by = vsql::detail::clone_value(*distinct_order);
    if (function_name == kill_function_name) return kill_wrap(std::move(t1), names);
    const auto judged_end = names.end() - static_cast<std::ptrdiff_t>(carried);
    return tuple_resolution(std::move(t1), std::vector<vsql::Ident>(names.begin(), judged_end),
                            std::vector<vsql::Ident>(judged_end, names.end()), function_name);
}

}  // namespace quorvel
