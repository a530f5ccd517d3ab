#include "sql/relation_names.h"

#include "sql/tree_names.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Collects the names of the relations a FROM relation or a query body reads.
// Expressions, projection items and WITH clauses are never entered, so
// subqueries outside FROM lists and CTE bodies do not count.
struct RelationNameWalk : vsql::Visitor<RelationNameWalk> {
    RelationNameSet names;
    std::optional<NameKey> first;
    bool stop_at_first = false;

    vsql::Walk enter_expr(const vsql::Expr&) { return vsql::Walk::Skip; }
    vsql::Walk visit_select_item(const vsql::SelectItem&) { return vsql::Walk::Skip; }
    vsql::Walk visit_cte(const vsql::Cte&) { return vsql::Walk::Skip; }

    vsql::Walk enter_relation(const vsql::Relation& r) {
        switch (r.kind) {
            case vsql::RelationKind::Named:
                if (stop_at_first) {
                    first = relation_name_of(r.as<vsql::NamedTable>()->name);
                    return vsql::Walk::Stop;
                }
                names.insert(relation_name_of(r.as<vsql::NamedTable>()->name));
                return vsql::Walk::Skip;
            case vsql::RelationKind::Derived:
            case vsql::RelationKind::NestedJoin:
                return vsql::Walk::Continue;
            default:
                return vsql::Walk::Skip;
        }
    }

    vsql::Walk enter_body(const vsql::QueryBody& b) {
        switch (b.kind) {
            case vsql::BodyKind::Select:
            case vsql::BodyKind::SetOperation:
            case vsql::BodyKind::Nested:
                return vsql::Walk::Continue;
            default:
                return vsql::Walk::Skip;
        }
    }
};

template <class Node>
RelationNameSet walk_names(const Node& node) {
    RelationNameWalk walk;
    walk.traverse(node);
    return std::move(walk.names);
}

void add_all(RelationNameSet& into, const RelationNameSet& from) { into.insert(from.begin(), from.end()); }

}  // namespace

NameKey relation_name_of(const vsql::ObjectName& name) {
    return normalized_identifier_key(object_name_text(name));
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
    if (item.relation) out = table_factor_relation_names(*item.relation);
    for (const auto& join : item.joins)
        if (join.relation) add_all(out, table_factor_relation_names(*join.relation));
    return out;
}

RelationNameSet select_relation_names(const vsql::Select& select) {
    RelationNameSet out;
    for (const auto& item : select.from) add_all(out, from_item_relation_names(item));
    return out;
}

RelationNameSet set_expr_relation_names(const vsql::QueryBody& body) { return walk_names(body); }

RelationNameSet outer_join_nullable_relations(const vsql::Select& select) {
    RelationNameSet result;
    for (const auto& item : select.from) {
        RelationNameSet seen;
        if (item.relation) seen = table_factor_relation_names(*item.relation);
        for (const auto& join : item.joins) {
            RelationNameSet joined;
            if (join.relation) joined = table_factor_relation_names(*join.relation);
            switch (join.op) {
                case vsql::JoinOperator::Left:
                    add_all(result, joined);
                    break;
                case vsql::JoinOperator::Right:
                    add_all(result, seen);
                    break;
                case vsql::JoinOperator::Full:
                    add_all(result, seen);
                    add_all(result, joined);
                    break;
                default:
                    break;
            }
            add_all(seen, joined);
        }
    }
    return result;
}

bool policy_sources_span_branches(const PolicyRecord& policy, const RelationNameSet& left,
                                  const RelationNameSet& right) {
    RelationNameSet sources = normalized_name_set(policy.sources);
    if (sources.size() < 2) return false;
    bool all_left = true;
    bool all_right = true;
    for (const auto& s : sources) {
        bool in_left = left.contains(s);
        bool in_right = right.contains(s);
        if (!in_left && !in_right) return false;
        all_left = all_left && in_left;
        all_right = all_right && in_right;
    }
    return !(all_left && all_right);
}

bool policy_spans_set_operation(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                const vsql::QueryBody& right) {
    RelationNameSet l = set_expr_relation_names(left);
    RelationNameSet r = set_expr_relation_names(right);
    if (l.empty() || r.empty()) return false;
    for (std::uint64_t id : collect_active_policies(registry, registry.source_sets.multi_source_policy_ids)) {
        const auto& policy = registry.compiled_policies[static_cast<std::size_t>(id)];
        if (policy && policy_sources_span_branches(policy->record, l, r)) return true;
    }
    return false;
}

}  // namespace quorvel
