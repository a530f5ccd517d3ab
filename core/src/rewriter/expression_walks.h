// The walk policy of every policy-predicate pass: every expression form of an
// expression is entered (operators, IS tests, IN lists, BETWEEN, CAST, LIKE,
// CASE, call arguments, FILTER, OVER, WITHIN GROUP, ...), subqueries are not.
// A subquery's column references belong to the FROM clause of the subquery,
// so no pass renames or maps them. A pass derives from one of the two bases
// and overrides only the hooks of the node kinds it changes or reads; since
// the generic traversal picks the children, no form can be forgotten.
#pragma once

#include "vsql/ast.h"
#include "vsql/visitor.h"

namespace quorvel {

template <class Derived>
struct ExpressionEdit : vsql::MutatingVisitor<Derived> {
    vsql::Walk enter_query(vsql::Query&) { return vsql::Walk::Skip; }
};

template <class Derived>
struct ExpressionRead : vsql::Visitor<Derived> {
    vsql::Walk enter_query(const vsql::Query&) { return vsql::Walk::Skip; }
};

}  // namespace quorvel
