#include "sql/relation_names.h"

#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Collects the names of the relations a FROM relation or a query body reads
// through its FROM lists (FromListRelations).
struct RelationNameWalk : vsql::Visitor<RelationNameWalk, FromListRelations> {
    RelationNameSet* names = nullptr;
    std::optional<NameKey> first;
    bool stop_at_first = false;

    vsql::Walk add(const vsql::ObjectName& name) {
        if (stop_at_first) {
            first = relation_name_of(name);
            return vsql::Walk::Stop;
        }
        insert_relation_name(*names, name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& t) { return add(t.name); }
    // TABLE name reads the whole table.
    vsql::Walk visit_table_body(const vsql::TableBody& t) { return add(t.name); }
};

template <class Node>
void add_walked_names(RelationNameSet& names, const Node& node) {
    RelationNameWalk walk;
    walk.names = &names;
    walk.traverse(node);
}

template <class Node>
RelationNameSet walk_names(const Node& node) {
    RelationNameSet names;
    add_walked_names(names, node);
    return names;
}

// The item's relation and the relation of every join, in order.
void add_from_item_names(RelationNameSet& names, const vsql::FromItem& item) {
    if (item.relation) add_walked_names(names, *item.relation);
    for (const auto& join : item.joins)
        if (join.relation) add_walked_names(names, *join.relation);
}

void add_all(RelationNameSet& into, const RelationNameSet& from) { into.insert(from.begin(), from.end()); }

}  // namespace

NameKey relation_name_of(const vsql::ObjectName& name) {
    return NameKey(normalized_name_text(name.parts.data(), name.parts.data() + name.parts.size()));
}

NameKey relation_name_in(const RelationNameSet& known, const vsql::ObjectName& name) {
    char buffer[64];
    const vsql::Ident* first = name.parts.data();
    if (std::string_view plain = plain_normalized_name(first, first + name.parts.size(), buffer); !plain.empty()) {
        if (const auto at = known.find(plain); at != known.end()) return *at;
    }
    return relation_name_of(name);
}

bool insert_relation_name(RelationNameSet& names, const vsql::ObjectName& name) {
    // A plain name is searched for in a buffer on the stack: only a name the
    // set lacks gets a text of its own.
    char buffer[64];
    const vsql::Ident* first = name.parts.data();
    if (std::string_view plain = plain_normalized_name(first, first + name.parts.size(), buffer); !plain.empty()) {
        if (names.contains(plain)) return false;
        names.insert(NameKey(std::string(plain)));
        return true;
    }
    std::string text = normalized_name_text(name.parts.data(), name.parts.data() + name.parts.size());
    if (names.contains(text)) return false;
    names.insert(NameKey(std::move(text)));
    return true;
}

RelationNameSet normalized_name_set(const std::vector<std::string>& names) {
    RelationNameSet out;
    for (const auto& n : names) out.insert(normalized_identifier_key(n));
    return out;
}

RelationNameSet table_factor_relation_names(const vsql::Relation& relation) { return walk_names(relation); }

std::optional<NameKey> first_relation_name(const vsql::Relation& relation) {
    RelationNameWalk walk;
    walk.stop_at_first = true;
    walk.traverse(relation);
    return std::move(walk.first);
}

RelationNameSet from_item_relation_names(const vsql::FromItem& item) {
    RelationNameSet out;
    add_from_item_names(out, item);
    return out;
}

RelationNameSet select_relation_names(const vsql::Select& select) {
    RelationNameSet out;
    for (const auto& item : select.from) add_from_item_names(out, item);
    return out;
}

RelationNameSet set_expr_relation_names(const vsql::QueryBody& body) { return walk_names(body); }

void add_set_expr_relation_names(RelationNameSet& names, const vsql::QueryBody& body) { add_walked_names(names, body); }

PaddedSide padded_side(vsql::JoinOperator op) {
    switch (op) {
        case vsql::JoinOperator::Inner:
        case vsql::JoinOperator::Cross:
        case vsql::JoinOperator::CrossApply:
        case vsql::JoinOperator::Semi:
        case vsql::JoinOperator::LeftSemi:
        case vsql::JoinOperator::RightSemi:
        case vsql::JoinOperator::Anti:
        case vsql::JoinOperator::LeftAnti:
        case vsql::JoinOperator::RightAnti:
        case vsql::JoinOperator::AsOf:
        case vsql::JoinOperator::Array:
            return PaddedSide::None;
        case vsql::JoinOperator::Left:
            return PaddedSide::Joined;
        case vsql::JoinOperator::Right:
            return PaddedSide::Before;
        case vsql::JoinOperator::Full:
        case vsql::JoinOperator::AsOfLeft:
        case vsql::JoinOperator::Positional:
        case vsql::JoinOperator::OuterApply:
        case vsql::JoinOperator::LeftArray:
            return PaddedSide::Either;
    }
    return PaddedSide::Either;
}

RelationNameSet outer_join_nullable_relations(const vsql::Select& select) {
    RelationNameSet result;
    for (const auto& item : select.from) {
        RelationNameSet seen;
        if (item.relation) seen = table_factor_relation_names(*item.relation);
        for (const auto& join : item.joins) {
            RelationNameSet joined;
            if (join.relation) joined = table_factor_relation_names(*join.relation);
            switch (padded_side(join.op)) {
                case PaddedSide::None:
                    break;
                case PaddedSide::Joined:
                    add_all(result, joined);
                    break;
                case PaddedSide::Before:
                    add_all(result, seen);
                    break;
                case PaddedSide::Either:
                    add_all(result, seen);
                    add_all(result, joined);
                    break;
            }
            add_all(seen, joined);
        }
    }
    return result;
}

}  // namespace quorvel
