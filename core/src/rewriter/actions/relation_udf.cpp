// The relation UDF resolution of a query: one violation flag over all the
// rows of its SELECT, handed to the policy's function, which decides whether
// the rows are returned.
#include <set>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/text_util.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/order_by_rebinding.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/predicates/row_windows.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "sql/builders.h"
#include "sql/function_names.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

constexpr std::string_view input_cte = "__quorvel_relation_input";
constexpr std::string_view agg_cte = "__quorvel_relation_agg";
constexpr std::string_view violation_column = "__quorvel_relation_violation";
constexpr std::string_view batch_column = "__quorvel_batch_violation";

RewriteError refusal(std::string message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::move(message)});
}

vsql::ExprPtr parenthesised(vsql::ExprPtr inner) {
    auto nested = std::make_unique<vsql::NestedExpr>();
    nested->inner = std::move(inner);
    return nested;
}

// Every CTE name defined and every table name read anywhere in a query,
// ASCII case aside.
struct NamesInside : vsql::Visitor<NamesInside> {
    std::set<std::string> names;

    vsql::Walk enter_query(const vsql::Query& query) {
        if (query.with)
            for (const vsql::Cte& cte : query.with->ctes) names.insert(ascii_lower(cte.name.value));
        return vsql::Walk::Continue;
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (table != nullptr && table->name.parts.size() == 1)
            names.insert(ascii_lower(table->name.parts.front().value));
        return vsql::Walk::Continue;
    }
};

// The names of the resolution's two CTEs: the usual ones, unless the query
// already defines or reads one of them, as a nested query judged by its own
// resolution does (ClickHouse reads a CTE there as the one of the same name
// that the WITH around it defines), or `taken` holds one; then the first
// pair name_2, name_3, ... free of both. The flag columns keep theirs
// unless an output of the SELECT has one (fresh_column_name).
struct ResolutionCtes {
    std::string input{input_cte};
    std::string agg{agg_cte};
    std::string violation{violation_column};
    std::string batch{batch_column};
};

ResolutionCtes resolution_ctes(const vsql::Query& query, const std::set<std::string>& taken) {
    NamesInside inside;
    inside.traverse(query);
    inside.names.insert(taken.begin(), taken.end());
    ResolutionCtes ctes;
    for (int n = 2; inside.names.contains(ctes.input) || inside.names.contains(ctes.agg); ++n) {
        ctes.input = std::string(input_cte) + "_" + std::to_string(n);
        ctes.agg = std::string(agg_cte) + "_" + std::to_string(n);
    }
    return ctes;
}

std::unique_ptr<vsql::Select> batch_flag_select(const ResolutionCtes& ctes) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(compound_identifier(ctes.input, ctes.violation));
    std::vector<vsql::SelectItem> items;
    items.push_back(expr_with_alias(function_call("bool_or", std::move(args)), ctes.batch));
    std::vector<vsql::FromItem> from(1);
    from.front().relation = table_factor(ctes.input);
    return build_select(std::move(items), std::move(from), nullptr, {});
}

// The input's rows, each with the flag of the whole batch as a window over
// them: the rows and their judgement come from one read of the input.
std::unique_ptr<vsql::Select> flagged_rows_select(const ResolutionCtes& ctes, const std::vector<vsql::Ident>& names) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(compound_identifier(ctes.input, ctes.violation));
    vsql::ExprPtr flag = function_call("bool_or", std::move(args));
    auto* call = flag->as<vsql::FunctionCall>();
    call->over = vsql::OverKind::Spec;
    call->window = std::make_unique<vsql::WindowSpec>();
    std::vector<vsql::SelectItem> items = relation_input_columns(ctes.input, names);
    items.push_back(expr_with_alias(std::move(flag), ctes.batch));
    std::vector<vsql::FromItem> from(1);
    from.front().relation = table_factor(ctes.input);
    return build_select(std::move(items), std::move(from), nullptr, {});
}

// Over the input joined to the batch flag, or, with `one_read`, over the
// flagged rows alone.
std::unique_ptr<vsql::Select> filtered_output(const ResolutionCtes& ctes, const std::vector<vsql::Ident>& names,
                                              std::string_view function_name, bool distinct, bool one_read) {
    std::vector<vsql::FromItem> from(1);
    from.front().relation = table_factor(one_read ? ctes.agg : ctes.input);
    if (!one_read) {
        vsql::Join cross;
        cross.op = vsql::JoinOperator::Cross;
        cross.relation = table_factor(ctes.agg);
        from.front().joins.push_back(std::move(cross));
    }
    std::vector<vsql::ExprPtr> args;
    args.push_back(compound_identifier(ctes.agg, ctes.batch));
    vsql::ExprPtr call = function_call("f", std::move(args));
    call->as<vsql::FunctionCall>()->name = udf_function_name(function_name);
    auto select = build_select(relation_input_columns(one_read ? ctes.agg : ctes.input, names), std::move(from),
                               std::move(call), {});
    select->distinct = distinct;
    return select;
}


bool names_generated_cte(const vsql::With& with) {
    for (const vsql::Cte& cte : with.ctes)
        if (ascii_iequals(cte.name.value, input_cte) || ascii_iequals(cte.name.value, agg_cte)) return true;
    return false;
}

}  // namespace

vsql::ExprPtr fold_or_predicates(vsql::ExprPtr first, std::vector<vsql::ExprPtr> rest) {
    vsql::ExprPtr out = std::move(first);
    for (vsql::ExprPtr& next : rest)
        out = binary_op(std::move(out), vsql::BinaryOperator::Or, parenthesised(std::move(next)));
    return out;
}

vsql::ExprPtr violation_predicate(std::vector<vsql::ExprPtr> predicates) {
    if (predicates.empty()) return bool_literal(false);
    vsql::ExprPtr first = std::move(predicates.front());
    predicates.erase(predicates.begin());
    auto test = std::make_unique<vsql::IsExpr>();
    test->operand = parenthesised(fold_or_predicates(std::move(first), std::move(predicates)));
    test->test = vsql::IsKind::NotTrue;
    return test;
}

Result<vsql::QueryPtr> rewrite_relation_udf_resolution(vsql::QueryPtr query, vsql::ExprPtr violation,
                                                       std::string_view function_name, SqlDialect dialect,
                                                       const std::set<std::string>& taken) {
    const auto* body = query->body ? query->body->as<vsql::Select>() : nullptr;
    if (body == nullptr) return make_err(refusal("relation UDF resolution requires a SELECT query body"));
    // ClickHouse runs a CTE again at each reference: there the input is read once.
    const bool one_read = dialect == SqlDialect::ClickHouse;
    auto select = std::unique_ptr<vsql::Select>(
        static_cast<vsql::Select*>(vsql::clone(static_cast<const vsql::QueryBody&>(*body)).release()));
    Result<std::vector<vsql::Ident>> outputs = wrap_output_names(*select, "relation UDF resolution");
    if (!outputs) return make_err(std::move(outputs).error());
    const std::vector<vsql::Ident> names = std::move(outputs).value();
    if (!select->distinct_on.empty())
        return make_err(refusal("relation UDF resolution of a SELECT DISTINCT ON is not supported yet"));
    if (!query->locks.empty() || query->limit_by)
        return make_err(
            refusal("relation UDF resolution of a query with locking clauses or LIMIT BY is not supported yet"));
    if (query->with && names_generated_cte(*query->with))
        return make_err(refusal("the query defines a CTE under a name the relation UDF resolution uses"));

    ResolutionCtes names_used = resolution_ctes(*query, taken);
    names_used.violation = fresh_column_name(violation_column, names);
    names_used.batch = fresh_column_name(batch_column, names);

    // The ordering is read over the output names of the new query.
    std::optional<vsql::OrderBy> order_by;
    if (query->order_by) {
        std::optional<vsql::OrderBy> rebound = rebind_order_by_to_outputs(*query->order_by, *select);
        if (!rebound)
            return make_err(refusal("an ORDER BY that reads more than the projected columns cannot be carried "
                                    "through the relation UDF resolution"));
        order_by = std::move(rebound);
    }

    // Duplicates that differ only in their violation flag are one row again.
    const bool distinct = select->distinct;
    const bool reads_unchosen = distinct ||
                                computes_windows(*select, query->order_by ? &*query->order_by : nullptr) ||
                                row_limit_takes_share(*query, dialect);
    select->projection.push_back(expr_with_alias(std::move(violation), names_used.violation));
    std::vector<vsql::Cte> ctes;
    bool recursive = false;
    if (query->with) {
        recursive = query->with->recursive;
        ctes = std::move(query->with->ctes);
    }
    vsql::QueryPtr input = select_query(std::move(select));
    // A limit chooses the rows first, in the query's own order, and only the
    // chosen rows are judged; the outer query keeps their order. A query
    // that reads rows its limit does not choose is judged over all the rows
    // it reads, which is stricter: a SELECT DISTINCT (it would count rows
    // that differ only in their flag twice before the limit), a window (it
    // reads the rows of its window) and a limit that keeps a share of the
    // rows (it counts them all).
    //
    // Under an OFFSET the rows it skips are read and choose the window, and
    // are judged too: the input keeps the first OFFSET + LIMIT rows, and the
    // outer query skips and counts as the query did. (A limit of no rows
    // shows none, and the engines read none for it.)
    const bool limited = query->limit || query->offset || query->fetch;
    if (limited && row_limit_is_unknown(*query, dialect)) {
        return make_err(refusal("RELATION UDF over a query whose LIMIT or OFFSET is neither a number nor arithmetic "
                                "on numbers is not supported yet (ClickHouse reads it as a count or a share of the "
                                "rows by its value); write the number"));
    }
    vsql::Query window;
    const bool widened = limited && !reads_unchosen && query->offset && !chooses_no_rows(*query);
    if (limited && !reads_unchosen) {
        input->order_by = std::move(query->order_by);
        move_row_limit(*query, *input);
        if (widened) {
            if (Result<void> ok = widen_to_the_window(*input, window, dialect, "RELATION UDF"); !ok) {
                return make_err(std::move(ok).error());
            }
        }
    }
    ctes.push_back(build_cte(names_used.input, std::move(input)));
    ctes.push_back(build_cte(names_used.agg, select_query(one_read ? flagged_rows_select(names_used, names)
                                                                   : batch_flag_select(names_used))));
    vsql::QueryPtr out =
        query_with_ctes(std::move(ctes), filtered_output(names_used, names, function_name, distinct, one_read));
    out->with->recursive = recursive;
    out->order_by = std::move(order_by);
    move_row_limit(widened ? window : *query, *out);
    out->settings = std::move(query->settings);
    out->format = std::move(query->format);
    return out;
}

}  // namespace quorvel
