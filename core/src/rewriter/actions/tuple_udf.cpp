// The kill wrap and the tuple UDF resolution of one SELECT scope.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "base/errors.h"
#include "base/internal_failure.h"
#include "base/text_util.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/function_names.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

constexpr std::string_view usual_pass_column = "__quorvel_policy_pass";
constexpr std::string_view resolved_row = "__quorvel_resolved_row";

// The one-part names, ASCII case aside, of the relations a SELECT reads at
// any depth from outside it: a CTE or table of the statement read inside the
// wrap's first CTE under the name of one of the wrap's CTEs would be read as
// that CTE (SQLite also looks ahead to the CTEs written after it). A name that
// a WITH inside the SELECT defines is that WITH's own CTE there (the wraps of
// nested scopes read their t1 so).
struct OuterRelationNames : vsql::Visitor<OuterRelationNames> {
    std::set<std::string> names;
    std::vector<std::string> defined;
    std::vector<std::size_t> marks;

    vsql::Walk enter_query(const vsql::Query& query) {
        marks.push_back(defined.size());
        if (query.with)
            for (const vsql::Cte& cte : query.with->ctes) defined.push_back(ascii_lower(cte.name.value));
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) {
        defined.resize(marks.back());
        marks.pop_back();
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (table == nullptr || table->name.parts.size() != 1) return vsql::Walk::Continue;
        std::string name = ascii_lower(table->name.parts.front().value);
        if (std::find(defined.begin(), defined.end(), name) == defined.end()) names.insert(std::move(name));
        return vsql::Walk::Continue;
    }
};

// The wrap's CTEs: t1 holds the SELECT, t2 to t4 are the tuple resolution's
// steps. Each keeps its usual name unless the SELECT reads a relation of
// that name or an output of it has the name (ClickHouse reads an alias
// before a relation of its name, and the wrap's SELECTs name its columns
// after the outputs); then it is the first of name_2, name_3, ... that is
// neither. The pass column (and the wrap's alias) keeps its usual name unless an
// output of the SELECT has it: a name the statement gives a column of its
// own is never taken for the rewrite's.
struct WrapNames {
    std::array<std::string, 4> cte;
    std::string pass;
    const std::string& input() const { return cte[0]; }
};

WrapNames wrap_names(const vsql::Select& select, const std::vector<vsql::Ident>& outputs) {
    OuterRelationNames reads;
    reads.traverse(select);
    WrapNames names{{"t1", "t2", "t3", "t4"}, fresh_column_name(usual_pass_column, outputs)};
    // (and the head of an output spelled with a dot: ClickHouse reads
    // `t1.x` as a column named so where one is in scope)
    for (const vsql::Ident& output : outputs) {
        const std::string name = ascii_lower(output.value);
        for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
            reads.names.insert(name.substr(0, dot));
        reads.names.insert(name);
    }
    for (std::string& name : names.cte) {
        if (!reads.names.contains(name)) continue;
        const std::string usual = name;
        for (int n = 2; reads.names.contains(name); ++n) name = usual + "_" + std::to_string(n);
    }
    return names;
}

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

// SELECT * FROM (query) AS alias, the derived table marked as the wrap it is
std::unique_ptr<vsql::Select> select_all_from(vsql::QueryPtr query, std::string_view alias, WrapMark mark) {
    auto derived = std::make_unique<vsql::DerivedTable>();
    derived->subquery = std::move(query);
    derived->alias = vsql::TableAlias{sql_ident(alias), {}};
    mark_wrap(*derived, mark);
    std::vector<vsql::FromItem> from(1);
    from.front().relation = std::move(derived);
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::make_unique<vsql::Wildcard>()));
    return build_select(std::move(items), std::move(from), nullptr, {});
}

std::unique_ptr<vsql::Select> kill_wrap(vsql::Cte t1, const WrapNames& wrap, const std::vector<vsql::Ident>& names) {
    const std::string& input = wrap.input();
    auto checked = build_select(tuple_input_columns(input, names), from_table(input),
                                build_kill_call(compound_identifier(input, wrap.pass)), {});
    std::vector<vsql::Cte> ctes;
    ctes.push_back(std::move(t1));
    return select_all_from(query_with_ctes(std::move(ctes), std::move(checked)), fresh_column_name("__quorvel_kill", names),
                           WrapMark::Kill);
}

// The call's argument list in the JSON form: json_object('c1', t1.c1, ...).
std::vector<vsql::ExprPtr> json_object_args(std::vector<vsql::ExprPtr> args, const std::vector<vsql::Ident>& names) {
    std::vector<vsql::ExprPtr> pairs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        pairs.push_back(string_literal(names[i].value));
        pairs.push_back(std::move(args[i]));
    }
    std::vector<vsql::ExprPtr> one;
    one.push_back(function_call("json_object", std::move(pairs)));
    return one;
}

// The repaired row's columns as the form reads them, each under its name.
std::vector<vsql::SelectItem> resolved_row_fields(const std::vector<vsql::Ident>& names, RowValueForm form) {
    if (form == RowValueForm::Struct) return tuple_resolution_items(names);
    std::vector<vsql::SelectItem> items;
    for (const vsql::Ident& name : names) {
        auto row = std::make_unique<vsql::Identifier>();
        row->name = sql_ident(resolved_row);
        vsql::ExprPtr field;
        if (form == RowValueForm::Composite) {
            auto nested = std::make_unique<vsql::NestedExpr>();
            nested->inner = std::move(row);
            auto access = std::make_unique<vsql::FieldAccessExpr>();
            access->operand = std::move(nested);
            access->field = name;
            field = std::move(access);
        } else {
            std::vector<vsql::ExprPtr> args;
            args.push_back(std::move(row));
            args.push_back(string_literal("$.\"" + name.value + "\""));
            field = function_call("json_extract", std::move(args));
        }
        items.push_back(vsql::SelectItem{std::move(field), name});
    }
    return items;
}

vsql::ExprPtr resolved_row_present(RowValueForm form) {
    auto row = std::make_unique<vsql::Identifier>();
    row->name = sql_ident(resolved_row);
    if (form != RowValueForm::Composite) return is_not_null(std::move(row));
    return binary_op(std::move(row), vsql::BinaryOperator::IsDistinctFrom, std::make_unique<vsql::Literal>());
}

std::unique_ptr<vsql::Select> tuple_resolution(vsql::Cte t1, const WrapNames& wrap,
                                               const std::vector<vsql::Ident>& names,
                                               const std::vector<vsql::Ident>& carried,
                                               std::string_view function_name, RowValueForm form) {
    const std::string& input = wrap.input();
    const std::string& repaired_rows = wrap.cte[2];
    std::vector<vsql::SelectItem> passing_items = tuple_input_columns(input, names);
    for (vsql::SelectItem& item : qualified_output_columns(input, carried)) passing_items.push_back(std::move(item));
    auto passing = build_select(std::move(passing_items), from_table(input), compound_identifier(input, wrap.pass), {});
    vsql::ExprPtr failing = not_true(compound_identifier(input, wrap.pass));
    std::vector<vsql::ExprPtr> args = tuple_udf_call_args(input, names);
    if (names.size() > 1 && form == RowValueForm::JsonObject) args = json_object_args(std::move(args), names);
    vsql::ExprPtr call = call_udf(function_name, std::move(args));
    std::unique_ptr<vsql::Select> repaired;
    std::unique_ptr<vsql::Select> kept;
    const auto with_carried = [&](std::vector<vsql::SelectItem> items, std::string_view from) {
        for (vsql::SelectItem& item : qualified_output_columns(from, carried)) items.push_back(std::move(item));
        return items;
    };
    if (names.size() == 1) {
        std::vector<vsql::SelectItem> items;
        items.push_back(vsql::SelectItem{std::move(call), names.front()});
        repaired = build_select(with_carried(std::move(items), input), from_table(input), std::move(failing), {});
        std::vector<vsql::SelectItem> value = qualified_output_columns(repaired_rows, names);
        vsql::ExprPtr present = is_not_null(vsql::clone(*value.front().expr));
        kept = build_select(with_carried(std::move(value), repaired_rows), from_table(repaired_rows),
                            std::move(present), {});
    } else {
        std::vector<vsql::SelectItem> items;
        items.push_back(expr_with_alias(std::move(call), resolved_row));
        repaired = build_select(with_carried(std::move(items), input), from_table(input), std::move(failing), {});
        kept = build_select(with_carried(resolved_row_fields(names, form), repaired_rows), from_table(repaired_rows),
                            resolved_row_present(form), {});
    }
    auto body = std::make_unique<vsql::SetOperation>();
    body->op = vsql::SetOperator::Union;
    body->quantifier = vsql::SetQuantifier::All;
    body->left = vsql::clone(static_cast<const vsql::QueryBody&>(*passing));
    body->right = vsql::clone(static_cast<const vsql::QueryBody&>(*kept));
    std::vector<vsql::Cte> ctes;
    ctes.push_back(std::move(t1));
    ctes.push_back(build_cte(wrap.cte[1], select_query(std::move(passing))));
    ctes.push_back(build_cte(repaired_rows, select_query(std::move(repaired))));
    ctes.push_back(build_cte(wrap.cte[3], select_query(std::move(kept))));
    std::vector<vsql::Ident> returned = names;
    returned.insert(returned.end(), carried.begin(), carried.end());
    return select_all_from(query_with_ctes(std::move(ctes), std::move(body)),
                           fresh_column_name("__quorvel_tuple_resolution", returned), WrapMark::TupleResolution);
}

// The SELECT inside a kill wrap `SELECT * FROM (WITH t1 AS (S) SELECT
// t1.c1, ... FROM t1 WHERE ...) AS __quorvel_kill`, and that query's own
// SELECT (the one reading t1); null for anything else.
struct KillWrap {
    vsql::Select* wrapped = nullptr;
    const vsql::Select* checked = nullptr;
    const vsql::Ident* alias = nullptr;
};

KillWrap kill_wrap_parts(vsql::Select& select) {
    if (select.projection.size() != 1 || select.from.size() != 1 || !select.from.front().joins.empty()) return {};
    const vsql::SelectItem& star = select.projection.front();
    const auto* wildcard = star.expr ? star.expr->as<vsql::Wildcard>() : nullptr;
    if (star.alias || wildcard == nullptr || !wildcard->qualifier.empty()) return {};
    if (!is_marked_wrap(select.from.front().relation.get(), WrapMark::Kill)) return {};
    auto* derived = select.from.front().relation->as<vsql::DerivedTable>();
    if (!derived->subquery) return {};
    vsql::Query& query = *derived->subquery;
    if (!query.with || query.with->ctes.size() != 1 || !query.body) return {};
    vsql::Cte& t1 = query.with->ctes.front();
    const auto* checked = query.body->as<vsql::Select>();
    auto* wrapped = t1.query && t1.query->body ? t1.query->body->as<vsql::Select>() : nullptr;
    if (checked == nullptr || wrapped == nullptr || !derived->alias) return {};
    return KillWrap{wrapped, checked, &derived->alias->name};
}

}  // namespace

std::optional<std::string> wrap_pass_column(const vsql::DerivedTable& wrap) {
    const vsql::Query* inner = wrap.subquery.get();
    if (inner == nullptr || !inner->with || inner->with->ctes.empty() || !inner->body) return std::nullopt;
    const vsql::Cte& t1 = inner->with->ctes.front();
    const auto* wrapped = t1.query && t1.query->body ? t1.query->body->as<vsql::Select>() : nullptr;
    // (the rows the wrap returns: its SELECT, or the first branch of its
    // UNION ALL)
    const vsql::QueryBody* body = inner->body.get();
    while (const auto* set = body->as<vsql::SetOperation>()) {
        if (!set->left) return std::nullopt;
        body = set->left.get();
    }
    const auto* returned = body->as<vsql::Select>();
    if (wrapped == nullptr || returned == nullptr) return std::nullopt;
    std::string pass = fresh_column_name(usual_pass_column, projection_output_names(returned->projection));
    for (const vsql::SelectItem& item : wrapped->projection)
        if (item.alias && item.alias->value == pass) return pass;
    return std::nullopt;
}

RowValueForm row_value_form(SqlDialect dialect) {
    if (dialect == SqlDialect::PostgreSql) return RowValueForm::Composite;
    if (dialect == SqlDialect::Sqlite) return RowValueForm::JsonObject;
    return RowValueForm::Struct;
}

vsql::Select* tuple_resolution_input(vsql::Select& select) {
    if (select.projection.size() != 1 || select.from.size() != 1 || !select.from.front().joins.empty()) return nullptr;
    const vsql::SelectItem& star = select.projection.front();
    const auto* wildcard = star.expr ? star.expr->as<vsql::Wildcard>() : nullptr;
    if (star.alias || wildcard == nullptr || !wildcard->qualifier.empty()) return nullptr;
    if (!is_marked_wrap(select.from.front().relation.get(), WrapMark::TupleResolution)) return nullptr;
    auto* derived = select.from.front().relation->as<vsql::DerivedTable>();
    if (!derived->subquery || !derived->subquery->with || derived->subquery->with->ctes.size() != 4) return nullptr;
    vsql::Cte& t1 = derived->subquery->with->ctes.front();
    return t1.query && t1.query->body ? t1.query->body->as<vsql::Select>() : nullptr;
}

bool is_untyped_literal(const vsql::Expr& expr) {
    const vsql::Expr& inner = inside_parentheses(expr);
    if (inner.is<vsql::Parameter>()) return true;
    const auto* literal = inner.as<vsql::Literal>();
    return literal != nullptr && (literal->literal_kind == vsql::LiteralKind::Null ||
                                  literal->literal_kind == vsql::LiteralKind::String ||
                                  literal->literal_kind == vsql::LiteralKind::EscapeString);
}

void keep_untyped_literals_outside_kill_wrap(vsql::Select& select) {
    const KillWrap wrap = kill_wrap_parts(select);
    if (wrap.wrapped == nullptr) return;
    const std::vector<vsql::SelectItem>& outputs = wrap.checked->projection;
    // The wrapped SELECT projects the outputs, then the pass column.
    if (wrap.wrapped->projection.size() != outputs.size() + 1) return;
    std::vector<vsql::SelectItem> items;
    std::vector<std::size_t> lifted;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const vsql::SelectItem& item = wrap.wrapped->projection[i];
        const auto* column = outputs[i].expr ? outputs[i].expr->as<vsql::CompoundIdentifier>() : nullptr;
        if (!item.expr || column == nullptr || column->parts.size() != 2) return;
        const vsql::Ident& name = column->parts.back();
        if (is_untyped_literal(*item.expr)) {
            items.push_back(vsql::SelectItem{vsql::clone(*item.expr), name});
            lifted.push_back(i);
        } else {
            items.push_back(unnamed_item(compound_identifier(wrap.alias->value, name.value)));
            items.back().expr->as<vsql::CompoundIdentifier>()->parts.back() = name;
        }
    }
    if (lifted.empty()) return;
    select.projection = std::move(items);
    // The wrapped SELECT keeps the column, unread, as NULL: a parameter
    // there would be typed before the one written (as text).
    for (const std::size_t i : lifted) wrap.wrapped->projection[i].expr = std::make_unique<vsql::Literal>();
}

Result<std::unique_ptr<vsql::Select>> rewrite_tuple_udf_resolution(std::unique_ptr<vsql::Select> select,
                                                                   vsql::ExprPtr predicate,
                                                                   std::string_view function_name,
                                                                   std::size_t carried,
                                                                   const vsql::OrderBy* distinct_order,
                                                                   RowValueForm form) {
    Result<std::vector<vsql::Ident>> outputs = wrap_output_names(
        *select, function_name == kill_function_name ? "the KILL check" : "tuple UDF resolution");
    if (!outputs) return make_err(std::move(outputs).error());
    const std::vector<vsql::Ident> names = std::move(outputs).value();
    if (carried >= names.size()) internal_failure("a tuple UDF wrap carries every column of its SELECT");
    const WrapNames wrap = wrap_names(*select, names);
    select->projection.push_back(expr_with_alias(std::move(predicate), wrap.pass));
    const bool keeps_order = distinct_order != nullptr && !select->distinct_on.empty();
    vsql::Cte t1 = build_cte(wrap.input(), select_query(std::move(select)));
    if (keeps_order) t1.query->order_by = vsql::detail::clone_value(*distinct_order);
    if (function_name == kill_function_name) return kill_wrap(std::move(t1), wrap, names);
    const auto judged_end = names.end() - static_cast<std::ptrdiff_t>(carried);
    return tuple_resolution(std::move(t1), wrap, std::vector<vsql::Ident>(names.begin(), judged_end),
                            std::vector<vsql::Ident>(judged_end, names.end()), function_name, form);
}

}  // namespace quorvel
