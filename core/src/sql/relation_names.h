// Which relations a piece of a statement reads, as sets of normalised
// relation names: the table name rendered with its quotes as written, then
// normalised part by part. Aliases never enter a set; a derived table
// contributes the relations its subquery reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "vsql/ast.h"

namespace quorvel {

// Unordered; elements are shared name keys.
using RelationNameSet = NameKeySet;

// The relation name of a table name.
NameKey relation_name_of(const vsql::ObjectName& name);

RelationNameSet normalized_name_set(const std::vector<std::string>& names);
// A named table gives its name; a derived table the names of its subquery's
// body (its WITH clause not visited); a nested join the names of all its
// relations; every other relation kind nothing.
RelationNameSet table_factor_relation_names(const vsql::Relation& relation);
// The first name, in written order, that table_factor_relation_names would
// give: a named table's own name, the first table read by a derived table or
// a nested join; nothing for the other kinds.
std::optional<NameKey> first_relation_name(const vsql::Relation& relation);
// The item's relation and the relation of every join.
RelationNameSet from_item_relation_names(const vsql::FromItem& item);
// The FROM list only; subqueries elsewhere are not read.
RelationNameSet select_relation_names(const vsql::Select& select);
// SELECT, set operations and parenthesised queries; VALUES and TABLE give
// nothing.
RelationNameSet set_expr_relation_names(const vsql::QueryBody& body);
// The relations on the null-supplying side of the SELECT's outer joins.
RelationNameSet outer_join_nullable_relations(const vsql::Select& select);

// True when the policy has two or more distinct sources, all of them occur
// in left or right, and not all of them occur in both.
bool policy_sources_span_branches(const PolicyRecord& policy, const RelationNameSet& left,
                                  const RelationNameSet& right);
// True when some active multi-source policy spans the two bodies of a set
// operation.
bool policy_spans_set_operation(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                const vsql::QueryBody& right);

}  // namespace quorvel
