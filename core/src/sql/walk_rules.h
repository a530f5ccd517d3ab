// The walk rules of the core: every decision about which children of a
// syntax-tree node a walk enters is made here, and nowhere else.
//
// A rule answers enters(node, &Node::field) for the walk (vsql/visitor.h).
// Two rules enter every expression form:
//   vsql::EveryChild     every field of every node: every query anywhere in a
//                        statement, every column reference, every call.
//   ScopeExpressions     every field except the queries nested in it: the
//                        expressions of one scope, stopping at subqueries and
//                        derived tables.
// NestedQueryPositions is EveryChild under the name of the walks that stop at
// each nested query themselves, and OwnQueries enters only the queries a node
// holds in its own fields.
// The others follow the forms a computation is defined over (relation names,
// scope tables, the statistics' node count, and the expression forms that
// constraint compilation, per-row forms and validation look through); each
// starts from "enters nothing" and lists what it enters, with its reason.
// Node kinds are decided here with -Wswitch-enum: adding a kind breaks the
// build until every rule has decided about it.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include "vsql/ast_fwd.h"
#include "vsql/visitor.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch-enum"

namespace quorvel {

namespace walk_detail {

// IS [NOT] UNKNOWN is a truth test that the forms below treat as opaque, like
// IS TRUE; IS [NOT] NULL (every spelling) is looked through.
inline bool is_null_test(vsql::IsKind k) {
    switch (k) {
        case vsql::IsKind::Null:
        case vsql::IsKind::NotNull:
        case vsql::IsKind::IsNullKeyword:
        case vsql::IsKind::NotNullKeyword:
        case vsql::IsKind::NotNullWords:
            return true;
        case vsql::IsKind::True:
        case vsql::IsKind::NotTrue:
        case vsql::IsKind::False:
        case vsql::IsKind::NotFalse:
        case vsql::IsKind::Unknown:
        case vsql::IsKind::NotUnknown:
            return false;
    }
    return false;
}

inline bool is_unknown_test(vsql::IsKind k) { return k == vsql::IsKind::Unknown || k == vsql::IsKind::NotUnknown; }

// IS [NOT] DISTINCT FROM is held as a binary operator but is a test of its
// own, which the operator forms below do not look through.
inline bool is_distinct_from(const vsql::BinaryExpr& b) {
    return b.op == vsql::BinaryOperator::IsDistinctFrom || b.op == vsql::BinaryOperator::IsNotDistinctFrom;
}

}  // namespace walk_detail

// Enters nothing: the base of the rules that list what they enter.
struct EntersNothing {
    template <class Node, class Field>
    static constexpr bool enters(const Node&, Field Node::*) {
        return false;
    }
};

// Every query anywhere in a statement, wherever it stands: the scope walk.
using EveryQuery = vsql::EveryChild;

// Every position a query can be nested at inside one query: every field of
// the query, of its SELECT and of every expression and relation in them. The
// walks of the nested queries stop at each query they meet (a hook takes the
// query whole: to rewrite it scope by scope, or to read its scopes), so the
// rule enters everything: a clause the parser gains is reached with no
// change.
using NestedQueryPositions = vsql::EveryChild;

// Every expression form, but no nested query: one scope's own expressions.
struct ScopeExpressions {
    template <class Node, class Field>
    static constexpr bool enters(const Node&, Field Node::*) {
        return !std::is_same_v<Field, vsql::QueryPtr>;
    }
};

// The queries a node holds in its own fields, and nothing else: whether an
// expression is itself a query's holder (scalar subquery, EXISTS, IN, a call
// over a query, or any form the parser gains), whatever its operands hold.
struct OwnQueries : EntersNothing {
    using EntersNothing::enters;
    template <class Node>
    static constexpr bool enters(const Node&, vsql::QueryPtr Node::*) {
        return true;
    }
};

// The relations a query body reads through its FROM lists: SELECT bodies,
// set operations, parenthesised queries, FROM items, joined relations,
// derived tables and nested joins. No expression (subqueries outside FROM do
// not count), no WITH clause, and nothing of the other relation kinds (table
// functions, UNNEST, PIVOT, ...: they name no table the way FROM does).
struct FromListRelations : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::Query&, vsql::QueryBodyPtr vsql::Query::*) { return true; }
    static bool enters(const vsql::Select&, std::vector<vsql::FromItem> vsql::Select::*) { return true; }
    static bool enters(const vsql::SetOperation&, vsql::QueryBodyPtr vsql::SetOperation::*) { return true; }
    static bool enters(const vsql::NestedQuery&, vsql::QueryPtr vsql::NestedQuery::*) { return true; }
    static bool enters(const vsql::FromItem&, vsql::RelationPtr vsql::FromItem::*) { return true; }
    static bool enters(const vsql::FromItem&, std::vector<vsql::Join> vsql::FromItem::*) { return true; }
    static bool enters(const vsql::Join&, vsql::RelationPtr vsql::Join::*) { return true; }
    static bool enters(const vsql::DerivedTable&, vsql::QueryPtr vsql::DerivedTable::*) { return true; }
    static bool enters(const vsql::NestedJoin&, vsql::FromItem vsql::NestedJoin::*) { return true; }
    // PIVOT, UNPIVOT and MATCH_RECOGNIZE read every row of their source, in
    // FROM and as DuckDB's PIVOT / UNPIVOT statements.
    static bool enters(const vsql::PivotBody&, vsql::RelationPtr vsql::PivotBody::*) { return true; }
    static bool enters(const vsql::UnpivotBody&, vsql::RelationPtr vsql::UnpivotBody::*) { return true; }
    static bool enters(const vsql::PivotTable&, vsql::RelationPtr vsql::PivotTable::*) { return true; }
    static bool enters(const vsql::UnpivotTable&, vsql::RelationPtr vsql::UnpivotTable::*) { return true; }
    static bool enters(const vsql::MatchRecognize&, vsql::RelationPtr vsql::MatchRecognize::*) { return true; }
};

// The same, and the CTE bodies of the WITHs of the queries it enters (a
// derived table's own WITH, whose CTEs its FROM list may read): whether a
// branch hands on rows of a table through what it reads, not through an
// expression's subquery.
struct FromListRelationsAndCtes : FromListRelations {
    using FromListRelations::enters;
    static bool enters(const vsql::Query&, std::optional<vsql::With> vsql::Query::*) { return true; }
    static bool enters(const vsql::With&, std::vector<vsql::Cte> vsql::With::*) { return true; }
    static bool enters(const vsql::Cte&, vsql::QueryPtr vsql::Cte::*) { return true; }
};

// The relations written in one SELECT's FROM list itself: FROM items, joined
// relations, nested joins and the sources of PIVOT, UNPIVOT and
// MATCH_RECOGNIZE; a derived table's tables belong to the scope of its query.
struct DirectRelations : FromListRelations {
    using FromListRelations::enters;
    static bool enters(const vsql::DerivedTable&, vsql::QueryPtr vsql::DerivedTable::*) { return false; }
};

// The tables a SELECT scope sees: its FROM items and joined relations, nested
// joins (whose tables are the scope's own), and derived tables whose body is a
// plain SELECT, at any depth. A derived table over a set operation or VALUES
// adds only its alias.
struct ScopeTableRelations : FromListRelations {
    using FromListRelations::enters;
    static bool enters(const vsql::SetOperation&, vsql::QueryBodyPtr vsql::SetOperation::*) { return false; }
    static bool enters(const vsql::NestedQuery&, vsql::QueryPtr vsql::NestedQuery::*) { return false; }
};

// ---- expression forms the rules below are made of

// Binary operators of every kind, unary operators and parentheses.
struct OperatorForms : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::BinaryExpr&, vsql::ExprPtr vsql::BinaryExpr::*) { return true; }
    static bool enters(const vsql::UnaryExpr&, vsql::ExprPtr vsql::UnaryExpr::*) { return true; }
    static bool enters(const vsql::NestedExpr&, vsql::ExprPtr vsql::NestedExpr::*) { return true; }
};

// The above and the NULL tests (IS [NOT] NULL in every spelling).
struct OperatorAndNullTestForms : OperatorForms {
    using OperatorForms::enters;
    static bool enters(const vsql::IsExpr& e, vsql::ExprPtr vsql::IsExpr::*) { return walk_detail::is_null_test(e.test); }
};

// The values of a call's plain argument list (positional or named); not
// ClickHouse's parameters, ORDER BY, FILTER or OVER.
struct CallArguments : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::FunctionCall& c, std::vector<vsql::FunctionArg> vsql::FunctionCall::* m) {
        return m == &vsql::FunctionCall::args && c.args_kind == vsql::FunctionArgs::List;
    }
    static bool enters(const vsql::FunctionArg&, vsql::ExprPtr vsql::FunctionArg::*) { return true; }
};

// A CASE's operand, conditions, results and ELSE result.
struct CaseParts : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::CaseExpr&, vsql::ExprPtr vsql::CaseExpr::*) { return true; }
    static bool enters(const vsql::CaseExpr&, std::vector<vsql::WhenClause> vsql::CaseExpr::*) { return true; }
    static bool enters(const vsql::WhenClause&, vsql::ExprPtr vsql::WhenClause::*) { return true; }
};

// Operators but IS [NOT] DISTINCT FROM, parentheses, IS tests but IS [NOT]
// UNKNOWN, call arguments and FILTER, and CASE.
struct LogicalForms : CallArguments, CaseParts {
    using CallArguments::enters;
    using CaseParts::enters;
    static bool enters(const vsql::BinaryExpr& b, vsql::ExprPtr vsql::BinaryExpr::*) {
        return !walk_detail::is_distinct_from(b);
    }
    static bool enters(const vsql::UnaryExpr&, vsql::ExprPtr vsql::UnaryExpr::*) { return true; }
    static bool enters(const vsql::NestedExpr&, vsql::ExprPtr vsql::NestedExpr::*) { return true; }
    static bool enters(const vsql::IsExpr& e, vsql::ExprPtr vsql::IsExpr::*) {
        return !walk_detail::is_unknown_test(e.test);
    }
    static bool enters(const vsql::FunctionCall&, vsql::ExprPtr vsql::FunctionCall::* m) {
        return m == &vsql::FunctionCall::filter;
    }
};

// ---- named rules

// The terms of a conjunction: the operands of AND and the inside of
// parentheses, nothing else (a term is where the walk stops).
struct ConjunctionForms : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::BinaryExpr& b, vsql::ExprPtr vsql::BinaryExpr::*) {
        return b.op == vsql::BinaryOperator::And;
    }
    static bool enters(const vsql::NestedExpr&, vsql::ExprPtr vsql::NestedExpr::*) { return true; }
};


// The nodes the statistics count: queries with their CTE queries and bodies;
// SELECT blocks with FROM relations and joined relations (not the join
// conditions), WHERE, HAVING and the projection; derived tables' queries;
// UPDATE's target, FROM and WHERE; and the expression forms of LogicalForms
// plus casts, AT TIME ZONE operands, IN, BETWEEN, EXISTS and scalar
// subqueries. ORDER BY, LIMIT, GROUP BY, windows and QUALIFY are not counted.
struct CountedNodes : LogicalForms {
    using LogicalForms::enters;
    static bool enters(const vsql::Query&, std::optional<vsql::With> vsql::Query::*) { return true; }
    static bool enters(const vsql::Query&, vsql::QueryBodyPtr vsql::Query::*) { return true; }
    static bool enters(const vsql::With&, std::vector<vsql::Cte> vsql::With::*) { return true; }
    static bool enters(const vsql::Cte&, vsql::QueryPtr vsql::Cte::*) { return true; }
    static bool enters(const vsql::SetOperation&, vsql::QueryBodyPtr vsql::SetOperation::*) { return true; }
    static bool enters(const vsql::NestedQuery&, vsql::QueryPtr vsql::NestedQuery::*) { return true; }
    static bool enters(const vsql::Select&, std::vector<vsql::FromItem> vsql::Select::*) { return true; }
    static bool enters(const vsql::Select&, vsql::ExprPtr vsql::Select::* m) {
        return m == &vsql::Select::where || m == &vsql::Select::having;
    }
    static bool enters(const vsql::Select&, std::vector<vsql::SelectItem> vsql::Select::*) { return true; }
    static bool enters(const vsql::SelectItem&, vsql::ExprPtr vsql::SelectItem::*) { return true; }
    static bool enters(const vsql::FromItem&, vsql::RelationPtr vsql::FromItem::*) { return true; }
    static bool enters(const vsql::FromItem&, std::vector<vsql::Join> vsql::FromItem::*) { return true; }
    static bool enters(const vsql::Join&, vsql::RelationPtr vsql::Join::*) { return true; }
    static bool enters(const vsql::DerivedTable&, vsql::QueryPtr vsql::DerivedTable::*) { return true; }
    static bool enters(const vsql::Update&, vsql::FromItem vsql::Update::*) { return true; }
    static bool enters(const vsql::Update&, std::vector<vsql::FromItem> vsql::Update::*) { return true; }
    static bool enters(const vsql::Update&, vsql::ExprPtr vsql::Update::*) { return true; }
    static bool enters(const vsql::AtTimeZoneExpr&, vsql::ExprPtr vsql::AtTimeZoneExpr::* m) {
        return m == &vsql::AtTimeZoneExpr::operand;
    }
    static bool enters(const vsql::CastExpr&, vsql::ExprPtr vsql::CastExpr::*) { return true; }
    static bool enters(const vsql::InListExpr&, vsql::ExprPtr vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::InListExpr&, std::vector<vsql::ExprPtr> vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::InSubqueryExpr&, vsql::QueryPtr vsql::InSubqueryExpr::*) { return true; }
    static bool enters(const vsql::BetweenExpr&, vsql::ExprPtr vsql::BetweenExpr::*) { return true; }
    static bool enters(const vsql::ExistsExpr&, vsql::QueryPtr vsql::ExistsExpr::*) { return true; }
    static bool enters(const vsql::SubqueryExpr&, vsql::QueryPtr vsql::SubqueryExpr::*) { return true; }
};

// The forms a qualifier is removed through; every other form keeps its
// column references as written.
using UnqualifyForms = LogicalForms;

// The forms the bare column names of a constraint are collected through:
// operators, parentheses, NULL tests and call arguments.
struct BareColumnForms : OperatorAndNullTestForms, CallArguments {
    using OperatorAndNullTestForms::enters;
    using CallArguments::enters;
};

// The forms the qualified column references of a constraint are collected
// through: those above, plus FILTER, CAST, the tested side of IN, BETWEEN,
// CASE, struct and map literals, subscripts and arrays.
struct QualifiedColumnForms : BareColumnForms, CaseParts {
    using BareColumnForms::enters;
    using CaseParts::enters;
    static bool enters(const vsql::FunctionCall&, vsql::ExprPtr vsql::FunctionCall::* m) {
        return m == &vsql::FunctionCall::filter;
    }
    static bool enters(const vsql::CastExpr&, vsql::ExprPtr vsql::CastExpr::*) { return true; }
    static bool enters(const vsql::InListExpr&, vsql::ExprPtr vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::InSubqueryExpr&, vsql::ExprPtr vsql::InSubqueryExpr::*) { return true; }
    static bool enters(const vsql::BetweenExpr&, vsql::ExprPtr vsql::BetweenExpr::*) { return true; }
    static bool enters(const vsql::StructExpr&, std::vector<vsql::StructEntry> vsql::StructExpr::*) { return true; }
    static bool enters(const vsql::StructEntry&, vsql::ExprPtr vsql::StructEntry::*) { return true; }
    static bool enters(const vsql::MapExpr&, std::vector<vsql::MapEntry> vsql::MapExpr::*) { return true; }
    static bool enters(const vsql::MapEntry&, vsql::ExprPtr vsql::MapEntry::*) { return true; }
    static bool enters(const vsql::SubscriptExpr&, vsql::ExprPtr vsql::SubscriptExpr::*) { return true; }
    static bool enters(const vsql::ListExpr&, std::vector<vsql::ExprPtr> vsql::ListExpr::*) { return true; }
};

// The forms an average call is decomposed through: operators, parentheses,
// CASE and call arguments. Casts, tests and every other form keep what they
// contain.
struct AverageForms : OperatorForms, CallArguments, CaseParts {
    using OperatorForms::enters;
    using CallArguments::enters;
    using CaseParts::enters;
};

// Validation's comparison search: operators of every kind, parentheses, NULL
// tests and truth tests (IS [NOT] TRUE / FALSE / UNKNOWN: a test of a
// comparison is one of the row's own values). A column is exempt only when
// it stands in a comparison reached through these forms.
struct ComparisonForms : OperatorForms {
    using OperatorForms::enters;
    static bool enters(const vsql::IsExpr&, vsql::ExprPtr vsql::IsExpr::*) { return true; }
};

// Validation's join-column search: binary operators and parentheses only.
struct JoinConditionForms : EntersNothing {
    using EntersNothing::enters;
    static bool enters(const vsql::BinaryExpr&, vsql::ExprPtr vsql::BinaryExpr::*) { return true; }
    static bool enters(const vsql::NestedExpr&, vsql::ExprPtr vsql::NestedExpr::*) { return true; }
};


// A policy's source references, looked for where splitting a constraint over
// its sources looks: operators but IS [NOT] DISTINCT FROM, parentheses, IS
// tests but IS [NOT] UNKNOWN, IN lists, BETWEEN, CASE and the arguments of
// calls (not FILTER).
struct SourceReferenceForms : LogicalForms {
    using LogicalForms::enters;
    static bool enters(const vsql::FunctionCall&, vsql::ExprPtr vsql::FunctionCall::*) { return false; }
    static bool enters(const vsql::InListExpr&, vsql::ExprPtr vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::InListExpr&, std::vector<vsql::ExprPtr> vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::BetweenExpr&, vsql::ExprPtr vsql::BetweenExpr::*) { return true; }
};

// The forms the ORDER BY repair after a wrap looks for a column through:
// operators with two operands of every kind, parentheses, the plain argument
// list of calls and CASE. Unary operators, casts and every other form hide
// what they contain.
struct ColumnMentionForms : CallArguments, CaseParts {
    using CallArguments::enters;
    using CaseParts::enters;
    static bool enters(const vsql::BinaryExpr&, vsql::ExprPtr vsql::BinaryExpr::*) { return true; }
    static bool enters(const vsql::NestedExpr&, vsql::ExprPtr vsql::NestedExpr::*) { return true; }
};

// The qualifiers a dimension is looked for through: operators, parentheses,
// NULL tests, call arguments and FILTER.
struct DimensionQualifierForms : BareColumnForms {
    using BareColumnForms::enters;
    static bool enters(const vsql::FunctionCall&, vsql::ExprPtr vsql::FunctionCall::* m) {
        return m == &vsql::FunctionCall::filter;
    }
};

// The equalities that link a dimension to a source: those above, but an
// equality is where the search stops and NOT is not looked through.
struct DimensionLinkForms : DimensionQualifierForms {
    using DimensionQualifierForms::enters;
    static bool enters(const vsql::BinaryExpr& b, vsql::ExprPtr vsql::BinaryExpr::*) {
        return b.op != vsql::BinaryOperator::Eq;
    }
    static bool enters(const vsql::UnaryExpr& u, vsql::ExprPtr vsql::UnaryExpr::*) {
        return u.op != vsql::UnaryOperator::Not;
    }
};

// The forms the aggregate terms of an output policy (arbitrary calls) are
// collected through: operators, parentheses and CASE. A call is where the
// search stops: an aggregate nested in another call is not a term.
struct OutputTermForms : OperatorForms, CaseParts {
    using OperatorForms::enters;
    using CaseParts::enters;
};

// The forms the recorded terms are replaced through: those above, IN lists
// and BETWEEN.
struct OutputAggregateForms : OutputTermForms {
    using OutputTermForms::enters;
    static bool enters(const vsql::InListExpr&, vsql::ExprPtr vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::InListExpr&, std::vector<vsql::ExprPtr> vsql::InListExpr::*) { return true; }
    static bool enters(const vsql::BetweenExpr&, vsql::ExprPtr vsql::BetweenExpr::*) { return true; }
};

// The forms a reference to the written rows (`_OUTPUT_`) is looked for
// through: those above and the plain arguments of calls.
struct OutputMentionForms : OutputAggregateForms, CallArguments {
    using OutputAggregateForms::enters;
    using CallArguments::enters;
};

}  // namespace quorvel

#pragma GCC diagnostic pop
