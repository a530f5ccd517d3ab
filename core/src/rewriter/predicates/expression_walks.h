// The walks of the policy-predicate passes: every expression form of an
// expression is entered (operators, IS tests, IN lists, BETWEEN, CAST, LIKE,
// CASE, call arguments, FILTER, OVER, WITHIN GROUP, ...), nested queries are
// not (ScopeExpressions): a subquery's column references belong to the FROM
// clause of the subquery, so no pass renames or maps them. A pass derives from
// one of the two bases and overrides only the hooks of the node kinds it
// changes or reads.
#pragma once

#include "sql/walk_rules.h"
#include "vsql/ast_fwd.h"
#include "vsql/visitor.h"

namespace quorvel {

template <class Derived>
using ExpressionEdit = vsql::MutatingVisitor<Derived, ScopeExpressions>;

template <class Derived>
using ExpressionRead = vsql::Visitor<Derived, ScopeExpressions>;

}  // namespace quorvel
