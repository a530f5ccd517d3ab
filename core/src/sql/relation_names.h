// Which relations a piece of a statement reads, as sets of normalised
// relation names: the table name rendered with its quotes as written, then
// normalised part by part. Aliases never enter a set; a derived table
// contributes the relations its subquery reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Unordered; elements are shared name keys.
using RelationNameSet = NameKeySet;

// The relation name of a table name.
NameKey relation_name_of(const vsql::ObjectName& name);
// The same, shared with `known` where that set holds it (no text of its own).
NameKey relation_name_in(const RelationNameSet& known, const vsql::ObjectName& name);
// Adds the relation name of a table name unless the set holds it: a name
// already there costs no key of its own. Whether it was added.
bool insert_relation_name(RelationNameSet& names, const vsql::ObjectName& name);

RelationNameSet normalized_name_set(const std::vector<std::string>& names);
// A named table gives its name; a derived table the names of its subquery's
// body (its WITH clause not visited); a nested join the names of all its
// relations; PIVOT, UNPIVOT and MATCH_RECOGNIZE the names of their source;
// every other relation kind nothing.
RelationNameSet table_factor_relation_names(const vsql::Relation& relation);
// The first name, in written order, that table_factor_relation_names would
// give: a named table's own name, the first table read by a derived table or
// a nested join; nothing for the other kinds.
std::optional<NameKey> first_relation_name(const vsql::Relation& relation);
// The item's relation and the relation of every join.
RelationNameSet from_item_relation_names(const vsql::FromItem& item);
// The FROM list only; subqueries elsewhere are not read.
RelationNameSet select_relation_names(const vsql::Select& select);
// SELECT, set operations and parenthesised queries; TABLE name gives the
// name; VALUES gives nothing.
RelationNameSet set_expr_relation_names(const vsql::QueryBody& body);
// The same names added to `names`, in the same order.
void add_set_expr_relation_names(RelationNameSet& names, const vsql::QueryBody& body);
// Which rows a join may null-extend: none, the joined relation's, those of
// the relations before it, or rows of either (FULL, and the joins whose
// padding is not told apart here: ASOF LEFT, POSITIONAL, OUTER APPLY, LEFT
// ARRAY JOIN).
enum class PaddedSide : std::uint8_t { None, Joined, Before, Either };

PaddedSide padded_side(vsql::JoinOperator op);
// The relations on the null-supplying side of the SELECT's outer joins.
RelationNameSet outer_join_nullable_relations(const vsql::Select& select);

}  // namespace quorvel
