/*
 * Builds vsql syntax trees for rewritten queries, from single expressions up to joins, SELECT
 * blocks, CTEs and statements, along with generated column names. The small builders feed the
 * larger ones, and trees passed in by owning pointer become part of the result, so a caller that
 * needs one again must clone it first. Names given as text become unquoted identifiers, while
 * names given as vsql::Ident keep their quoting. Parentheses are nodes of their own, added where
 * an operand could otherwise regroup. Generated wraps and carried columns are recognised by marks
 * on their nodes, not by their names.
 */
#include "sql/builders.h"

#include <optional>
#include <utility>

#include "base/internal_failure.h"
#include "base/on_fail.h"
#include "base/text_util.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// Returns the concrete type, so that a builder can fill in the fields before the pointer converts
// to its base type.
template <class T>
std::unique_ptr<T> node() {
    return std::make_unique<T>();
}

// Parentheses are a node in the tree, so the grouping stays explicit when the expression is moved
// or cloned.
vsql::ExprPtr nested(vsql::ExprPtr inner) {
    auto n = node<vsql::NestedExpr>();
    n->inner = std::move(inner);
    return n;
}

// Columns, literals, calls and parenthesised expressions keep their meaning
// as the operand of a postfix test; anything else is parenthesised.
bool binds_as_operand(const vsql::Expr& e) {
    switch (e.kind) {
        case vsql::ExprKind::Identifier:
        case vsql::ExprKind::CompoundIdentifier:
        case vsql::ExprKind::Literal:
        case vsql::ExprKind::Function:
        case vsql::ExprKind::Nested:
            return true;
        // Kinds not listed get parentheses, which at worst are redundant; leaving them out could
        // change what the test applies to.
        default:
            return false;
    }
}

// Accepts exactly these six spellings. Others, `<>` among them, give nothing, which
// compare_identifier passes on as a null expression.
std::optional<vsql::BinaryOperator> comparison_operator(std::string_view op) {
    using O = vsql::BinaryOperator;
    if (op == "<") return O::Lt;
    if (op == "=") return O::Eq;
    if (op == ">") return O::Gt;
    if (op == ">=") return O::GtEq;
    if (op == "<=") return O::LtEq;
    if (op == "!=") return O::NotEq;
    return std::nullopt;
}

vsql::ExprPtr wildcard() { return node<vsql::Wildcard>(); }

}  // namespace

// ---- identifiers and names

vsql::Ident sql_ident(std::string_view text) { return vsql::Ident(std::string(text), vsql::QuoteStyle::None); }

// The whole text becomes one name part: "s.t" is a single identifier containing a dot, not a table
// t in a schema s.
vsql::ObjectName object_name(std::string_view text) {
    vsql::ObjectName name;
    name.parts.push_back(sql_ident(text));
    return name;
}

// ---- expressions

vsql::ExprPtr compound_identifier(std::string_view relation, std::string_view column) {
    auto id = node<vsql::CompoundIdentifier>();
    id->parts.push_back(sql_ident(relation));
    id->parts.push_back(sql_ident(column));
    return id;
}

vsql::ExprPtr compare_identifier(std::string_view name, std::string_view op, vsql::ExprPtr right) {
    auto binary = comparison_operator(op);
    // An unknown operator gives null, and `right` is destroyed with the call, so the caller must
    // check the result before using it.
    if (!binary) return nullptr;
    auto id = node<vsql::Identifier>();
    id->name = sql_ident(name);
    return binary_op(std::move(id), *binary, std::move(right));
}

// Adds no parentheses around either operand. Callers that join looser expressions wrap them first,
// as and_all does through group_for_and.
vsql::ExprPtr binary_op(vsql::ExprPtr left, vsql::BinaryOperator op, vsql::ExprPtr right) {
    return std::make_unique<vsql::BinaryExpr>(std::move(left), op, std::move(right));
}

vsql::ExprPtr group_for_and(vsql::ExprPtr operand) {
    // The operand is tested as the left side of an AND even when and_all puts it on the right. An
    // OR is wrapped, so `a OR b` joined with `c` stays (a OR b) AND c. A null operand is passed
    // through.
    if (operand && vsql::needs_parentheses(*operand, vsql::operand_position(vsql::BinaryOperator::And, vsql::OperandSide::Left)))
        return nested(std::move(operand));
    return operand;
}

// Joins from the left: a, b, c become (a AND b) AND c. An empty list gives null, which
// build_select takes as no WHERE.
vsql::ExprPtr and_all(std::vector<vsql::ExprPtr> exprs) {
    if (exprs.empty()) return nullptr;
    // A lone expression is returned without parentheses, because there is no AND that could
    // regroup it.
    if (exprs.size() == 1) return std::move(exprs.front());
    vsql::ExprPtr acc = group_for_and(std::move(exprs.front()));
    for (std::size_t i = 1; i < exprs.size(); ++i)
        acc = binary_op(std::move(acc), vsql::BinaryOperator::And, group_for_and(std::move(exprs[i])));
    return acc;
}

// No parentheses are added, so an operand that needs them must arrive already wrapped.
vsql::ExprPtr is_not_null(vsql::ExprPtr expr) {
    auto is = node<vsql::IsExpr>();
    is->operand = std::move(expr);
    is->test = vsql::IsKind::NotNull;
    return is;
}

vsql::ExprPtr number_literal(std::int64_t value) {
    auto lit = node<vsql::Literal>();
    lit->literal_kind = vsql::LiteralKind::Number;
    lit->value = std::to_string(value);
    return lit;
}

vsql::ExprPtr bool_literal(bool value) {
    auto lit = node<vsql::Literal>();
    lit->literal_kind = vsql::LiteralKind::Boolean;
    lit->value = value ? "true" : "false";
    return lit;
}

// The text is stored as given, without surrounding quotes or escaping.
vsql::ExprPtr string_literal(std::string_view text) {
    auto lit = node<vsql::Literal>();
    lit->literal_kind = vsql::LiteralKind::String;
    lit->value = std::string(text);
    return lit;
}

vsql::ExprPtr array_of(vsql::ExprPtr expr) {
    auto list = node<vsql::ListExpr>();
    list->array_keyword = false;
    list->items.push_back(std::move(expr));
    return list;
}

// Builds a CASE with one WHEN. A null `other` leaves out the ELSE, and SQL then yields NULL when
// the condition is not true.
vsql::ExprPtr case_when(vsql::ExprPtr cond, vsql::ExprPtr result, vsql::ExprPtr other) {
    auto c = node<vsql::CaseExpr>();
    c->whens.push_back(vsql::WhenClause{std::move(cond), std::move(result)});
    c->else_result = std::move(other);
    return c;
}

vsql::ExprPtr function_call(std::string_view name, std::vector<vsql::ExprPtr> args) {
    auto call = node<vsql::FunctionCall>();
    call->name = object_name(name);
    call->args_kind = vsql::FunctionArgs::List;
    call->args.reserve(args.size());
    for (auto& a : args) {
        vsql::FunctionArg arg;
        arg.value = std::move(a);
        call->args.push_back(std::move(arg));
    }
    return call;
}

// The call is made DISTINCT, which the name does not show: "count" over t.k becomes count(DISTINCT
// t.k).
vsql::ExprPtr function_call_with_arg(std::string_view name, vsql::ExprPtr arg) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(std::move(arg));
    auto call = function_call(name, std::move(args));
    call->as<vsql::FunctionCall>()->distinct = true;
    return call;
}

vsql::ExprPtr max_of_column(std::string_view relation, std::string_view column) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(compound_identifier(relation, column));
    return function_call("max", std::move(args));
}

vsql::ExprPtr min_of_column(std::string_view relation, std::string_view column) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(compound_identifier(relation, column));
    return function_call("min", std::move(args));
}

// True when the group holds exactly one distinct non-null value. NULLs are not counted, so 5, 5,
// NULL passes, while a group of NULLs counts 0 and fails.
vsql::ExprPtr count_column_equals_one(std::string_view relation, std::string_view column) {
    return binary_op(function_call_with_arg("count", compound_identifier(relation, column)),
                     vsql::BinaryOperator::Eq, number_literal(1));
}

// Builds `c OR CASE WHEN c IS NOT TRUE THEN kill() ELSE true END`, with the name in
// kill_function_name for kill. IS NOT TRUE sends both false and NULL to the kill call. The CASE is
// needed because SQL does not promise that OR skips its right side: if that side is evaluated for
// a row where c holds, it yields true without a kill.
vsql::ExprPtr build_kill_call(vsql::ExprPtr condition) {
    if (!condition) internal_failure("kill condition should not be empty");
    // The condition occurs twice in the result and a node has one owner, so the copy is taken
    // before the original is moved.
    vsql::ExprPtr tested = vsql::clone(*condition);
    // The copy alone is wrapped, as the operand of IS NOT TRUE; the original stands beside OR,
    // which binds loosest.
    if (!binds_as_operand(*tested)) tested = nested(std::move(tested));
    auto not_true = node<vsql::IsExpr>();
    not_true->operand = std::move(tested);
    not_true->test = vsql::IsKind::NotTrue;
    auto guard = case_when(std::move(not_true), function_call(std::string(kill_function_name), {}), bool_literal(true));
    return binary_op(std::move(condition), vsql::BinaryOperator::Or, std::move(guard));
}

vsql::ExprPtr scalar_subquery(vsql::ExprPtr expr, std::string_view table) {
    return scalar_subquery(std::move(expr), table_factor(table));
}

// Builds (SELECT expr FROM relation) without a filter. Used as a scalar, it must yield at most one
// row, for example through an aggregate such as max_of_column.
vsql::ExprPtr scalar_subquery(vsql::ExprPtr expr, vsql::RelationPtr relation) {
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::move(expr)));
    // The item is created in place and then filled, because an initialiser list would copy it and
    // it owns its relation.
    std::vector<vsql::FromItem> from(1);
    from.front().relation = std::move(relation);
    auto sub = node<vsql::SubqueryExpr>();
    sub->subquery = select_query(build_select(std::move(items), std::move(from), nullptr, {}));
    return sub;
}

// ---- projection items

vsql::SelectItem unnamed_item(vsql::ExprPtr expr) {
    vsql::SelectItem item;
    item.expr = std::move(expr);
    return item;
}

vsql::SelectItem expr_with_alias(vsql::ExprPtr expr, std::string_view alias) {
    vsql::SelectItem item;
    item.expr = std::move(expr);
    item.alias = sql_ident(alias);
    return item;
}

vsql::SelectItem column_with_alias(std::string_view relation, std::string_view column, std::string_view alias) {
    return expr_with_alias(compound_identifier(relation, column), alias);
}

// ---- relations, SELECT blocks, queries, statements

vsql::RelationPtr table_factor(std::string_view name) {
    auto t = node<vsql::NamedTable>();
    t->name = object_name(name);
    return t;
}

vsql::RelationPtr filtered_derived_table(vsql::RelationPtr relation, vsql::ExprPtr predicate,
                                         std::string_view alias) {
    return filtered_derived_table(std::move(relation), std::move(predicate), sql_ident(alias));
}

std::unique_ptr<vsql::Select> select_star_from(vsql::RelationPtr relation, vsql::ExprPtr where) {
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(wildcard()));
    std::vector<vsql::FromItem> from(1);
    from.front().relation = std::move(relation);
    return build_select(std::move(items), std::move(from), std::move(where), {});
}

// Builds (SELECT * FROM relation WHERE predicate) AS alias. The alias keeps its quote style here,
// whereas the text overload makes an unquoted one.
vsql::RelationPtr filtered_derived_table(vsql::RelationPtr relation, vsql::ExprPtr predicate, vsql::Ident alias) {
    auto derived = node<vsql::DerivedTable>();
    derived->subquery = select_query(select_star_from(std::move(relation), std::move(predicate)));
    // The identifier may come from a parsed query, so its source position is reset for the
    // generated node.
    alias.pos = {};
    derived->alias = vsql::TableAlias{std::move(alias), {}};
    return derived;
}

vsql::FromItem build_join_on_keys(std::string_view left, std::string_view right,
                                  const std::vector<std::string>& keys) {
    std::vector<vsql::Ident> idents;
    idents.reserve(keys.size());
    for (const auto& k : keys) idents.push_back(sql_ident(k));
    // Keys given as text are unquoted and compared with plain equality, under which rows with a
    // NULL key do not match.
    return build_join_on_keys(left, right, idents, vsql::BinaryOperator::Eq);
}

vsql::FromItem build_join_on_keys(std::string_view left, std::string_view right,
                                  const std::vector<vsql::Ident>& keys, vsql::BinaryOperator same) {
    vsql::FromItem item;
    item.relation = table_factor(left);
    vsql::Join join;
    join.relation = table_factor(right);
    // Without keys there is no condition to write, so each left row is paired with each right row.
    // The right side then needs exactly one row if the left rows are to pass through unchanged.
    if (keys.empty()) {
        join.op = vsql::JoinOperator::Cross;
        join.constraint = vsql::JoinConstraintKind::None;
    } else {
        std::vector<vsql::ExprPtr> equalities;
        equalities.reserve(keys.size());
        for (const auto& k : keys) {
            auto l = std::make_unique<vsql::CompoundIdentifier>();
            // The key is copied with its own quoting for both sides. Keys a and b over l and r
            // give l.a = r.a AND l.b = r.b, with `same` in place of the equals sign.
            l->parts = {sql_ident(left), k};
            auto r = std::make_unique<vsql::CompoundIdentifier>();
            r->parts = {sql_ident(right), k};
            equalities.push_back(binary_op(std::move(l), same, std::move(r)));
        }
        auto on = and_all(std::move(equalities));
        // and_all returns null for an empty list, which the branch above has already taken; this
        // keeps an inner join from being built without its condition.
        if (!on) internal_failure("join keys should not be empty");
        join.op = vsql::JoinOperator::Inner;
        join.constraint = vsql::JoinConstraintKind::On;
        join.on = std::move(on);
    }
    item.joins.push_back(std::move(join));
    return item;
}

std::unique_ptr<vsql::Select> build_select(std::vector<vsql::SelectItem> projection,
                                           std::vector<vsql::FromItem> from, vsql::ExprPtr where,
                                           std::vector<vsql::ExprPtr> group_by) {
    auto select = node<vsql::Select>();
    select->projection = std::move(projection);
    select->from = std::move(from);
    select->where = std::move(where);
    // An empty list leaves the clause unset, so a SELECT without grouping carries no empty GROUP
    // BY.
    if (!group_by.empty()) select->group_by = vsql::GroupBy{.exprs = std::move(group_by)};
    return select;
}

vsql::QueryPtr select_query(std::unique_ptr<vsql::Select> select) {
    auto q = std::make_unique<vsql::Query>();
    q->body = std::move(select);
    return q;
}

vsql::QueryPtr query_with_ctes(std::vector<vsql::Cte> ctes, vsql::QueryBodyPtr body) {
    auto q = std::make_unique<vsql::Query>();
    q->with = vsql::With{false, std::move(ctes)};
    q->body = std::move(body);
    return q;
}

vsql::Cte build_cte(std::string_view name, vsql::QueryPtr query) {
    vsql::Cte cte;
    cte.name = sql_ident(name);
    cte.query = std::move(query);
    return cte;
}

// Builds WITH base_query AS (base), policy_eval AS (evaluation) SELECT base_query.* over their
// join. A base row without a matching evaluation row drops out, which is how the policy filters.
// An evaluation with two rows for one key would repeat the base row, so it should hold one row per
// key.
vsql::QueryPtr build_partial_push_join(vsql::QueryPtr base, vsql::QueryPtr evaluation,
                                       const std::vector<std::string>& keys) {
    std::vector<vsql::Cte> ctes;
    ctes.push_back(build_cte("base_query", std::move(base)));
    // base_query comes first, so the evaluation can read from it by name.
    ctes.push_back(build_cte("policy_eval", std::move(evaluation)));
    auto star = node<vsql::Wildcard>();
    // The star is qualified to keep the columns of policy_eval out of the result.
    star->qualifier.push_back(sql_ident("base_query"));
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::move(star)));
    std::vector<vsql::FromItem> from;
    from.push_back(build_join_on_keys("base_query", "policy_eval", keys));
    return query_with_ctes(std::move(ctes), build_select(std::move(items), std::move(from), nullptr, {}));
}

vsql::StatementPtr query_statement(vsql::QueryPtr query) {
    auto s = node<vsql::QueryStatement>();
    s->query = std::move(query);
    return s;
}

// ---- generated names

void mark_wrap(vsql::DerivedTable& table, WrapMark mark) { table.mark = vsql::NodeMark{static_cast<std::uint8_t>(mark)}; }

bool is_marked_wrap(const vsql::Relation* relation, WrapMark mark) {
    // A null relation and one that is not a derived table both answer false, so callers need not
    // test first.
    const auto* table = relation != nullptr ? relation->as<vsql::DerivedTable>() : nullptr;
    return table != nullptr && table->mark.value == static_cast<std::uint8_t>(mark);
}

// (the value of a carried column's mark, apart from the wraps' marks)
constexpr std::uint8_t kCarriedColumnMark = 1;

vsql::SelectItem mark_carried_column(vsql::SelectItem item) {
    // The mark sits on a projection item and the wrap marks on derived tables, so equal values on
    // the two cannot be confused.
    item.mark = vsql::NodeMark{kCarriedColumnMark};
    return item;
}

bool is_carried_column(const vsql::SelectItem& item) { return item.mark.value == kCarriedColumnMark; }

std::string underscore_join(std::string_view first, std::string_view second) {
    std::string out;
    out.reserve(first.size() + second.size() + 1);
    out.append(first);
    out.push_back('_');
    out.append(second);
    return out;
}

std::string filter_column_name(std::string_view text) { return underscore_join("__quorvel_filter", text); }

// Turns expression text into a lower-case name: "SUM(t.Amount)" becomes "sum_t_amount". Different
// texts can give the same name, as "a.b" and "a b" do, so a caller that needs unique names must
// see to that itself.
std::string sanitize_identifier(std::string_view text) {
    std::string_view t = trim_unicode_white_space(text);
    // One enclosing pair of single quotes is dropped. The length test keeps a lone quote from
    // counting as both ends.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
    std::string s = ascii_lower(t);
    for (char& c : s) {
        if (c == '(' || c == ')' || c == ',' || c == ' ' || c == '.') c = '_';
    }
    std::string joined;
    joined.reserve(s.size());
    std::size_t i = 0;
    // Copies the pieces between underscores, so runs shrink to one and those at either end vanish:
    // "sum_t_amount_" loses its last character.
    while (i < s.size()) {
        while (i < s.size() && s[i] == '_') ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] != '_') ++i;
        if (i > start) {
            if (!joined.empty()) joined.push_back('_');
            joined.append(s, start, i - start);
        }
    }
    // Text made up of separators, such as "()", leaves nothing, and the name must not be empty.
    if (joined.empty()) return "expr";
    unsigned char first = static_cast<unsigned char>(joined.front());
    bool ascii_letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    // A name starting with a digit or a non-ASCII character gets a prefix: "2024" becomes
    // "expr_2024". The prefix counts towards the length limit below.
    if (!ascii_letter) joined = underscore_join("expr", joined);
    // Keep the first 50 characters (not bytes).
    std::size_t chars = 0;
    for (std::size_t b = 0; b < joined.size(); ++b) {
        // In UTF-8 the continuation bytes have the form 10xxxxxx, so this test holds for the first
        // byte of each character.
        if ((static_cast<unsigned char>(joined[b]) & 0xC0) != 0x80) {
            // The cut falls where the 51st character starts, so a multi-byte character is not torn
            // apart. Fifty two-byte letters keep all 100 bytes.
            if (chars == 50) {
                joined.resize(b);
                break;
            }
            ++chars;
        }
    }
    return joined;
}

}  // namespace quorvel
