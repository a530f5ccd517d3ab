// Syntax trees with every slot filled, for the tests that a walk reaches
// every slot: each slot that holds an expression, a relation, a query body or
// a query gets a marked subquery (or a marked column reference), made from
// the field lists of the tree, so that a field added later is filled too.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "vsql/ast.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel::testing {

// What each slot gets.
enum class Mark {
    // A query reading a marked table: (SELECT * FROM marker_N) for an
    // expression, a derived table over it for a relation.
    Subquery,
    // A marked column reference marker_N.c for an expression; a query slot
    // gets a query whose column is inside_N.c, which a walk of one scope's
    // expressions must not reach.
    Column,
};

struct Filler {
    explicit Filler(Mark m) : mark(m) {}
    Mark mark;
    int next = 0;
    std::set<std::string> markers;  // those a complete walk must reach
    std::set<std::string> inside;   // column mode: those behind a query

    std::string name(const char* prefix, std::set<std::string>& into) {
        std::string n = prefix + std::to_string(next++);
        into.insert(n);
        return n;
    }

    static vsql::QueryPtr query_over(vsql::QueryBodyPtr body) {
        auto q = std::make_unique<vsql::Query>();
        q->body = std::move(body);
        return q;
    }
    static vsql::QueryBodyPtr select_from(const std::string& table) {
        auto select = std::make_unique<vsql::Select>();
        select->projection.push_back({std::make_unique<vsql::Wildcard>(), std::nullopt});
        auto t = std::make_unique<vsql::NamedTable>();
        t->name.parts.push_back(vsql::Ident(table));
        select->from.push_back({std::move(t), {}});
        return select;
    }
    static vsql::ExprPtr column(const std::string& table) {
        auto c = std::make_unique<vsql::CompoundIdentifier>();
        c->parts = {vsql::Ident(table), vsql::Ident("c")};
        return c;
    }
    static vsql::QueryBodyPtr select_column(const std::string& table) {
        auto select = std::make_unique<vsql::Select>();
        select->projection.push_back({column(table), std::nullopt});
        return select;
    }

    vsql::ExprPtr expr() {
        if (mark == Mark::Column) return column(name("marker_", markers));
        auto s = std::make_unique<vsql::SubqueryExpr>();
        s->subquery = query_over(select_from(name("marker_", markers)));
        return s;
    }
    vsql::QueryBodyPtr body() {
        if (mark == Mark::Column) return select_column(name("marker_", markers));
        return select_from(name("marker_", markers));
    }
    vsql::QueryPtr query() {
        if (mark == Mark::Column) return query_over(select_column(name("inside_", inside)));
        return query_over(select_from(name("marker_", markers)));
    }
    vsql::RelationPtr relation() {
        if (mark == Mark::Column) {
            auto t = std::make_unique<vsql::NamedTable>();
            t->name.parts.push_back(vsql::Ident("plain"));
            return t;
        }
        auto d = std::make_unique<vsql::DerivedTable>();
        d->subquery = query();
        d->alias = vsql::TableAlias{vsql::Ident("d"), {}};
        return d;
    }

    // Parts nested in parts of their own type (a DataType's type arguments)
    // are filled down to this depth.
    int depth = 0;
    static constexpr int kMaxDepth = 4;

    template <class T>
    void fill(T& node) {
        if (depth > kMaxDepth) return;
        ++depth;
        std::apply([&](auto... member) { (fill_value(node.*member), ...); }, T::fields());
        --depth;
    }

    template <class V>
    void fill_value(V& v) {
        if constexpr (vsql::detail::is_vector<V>::value) {
            using E = typename V::value_type;
            if constexpr (vsql::detail::holds_nodes<E>) {
                v.clear();
                v.emplace_back();
                fill_value(v.back());
            }
        } else if constexpr (vsql::detail::is_optional<V>::value) {
            if constexpr (vsql::detail::holds_nodes<typename V::value_type>) {
                v.emplace();
                fill_value(*v);
            }
        } else if constexpr (std::is_same_v<V, vsql::ExprPtr>) {
            v = expr();
        } else if constexpr (std::is_same_v<V, vsql::RelationPtr>) {
            v = relation();
        } else if constexpr (std::is_same_v<V, vsql::QueryBodyPtr>) {
            v = body();
        } else if constexpr (std::is_same_v<V, vsql::QueryPtr>) {
            v = query();
        } else if constexpr (std::is_same_v<V, vsql::StatementPtr>) {
            // A statement held inside another (a data-modifying CTE): a
            // query statement over a marked query.
            auto statement = std::make_unique<vsql::QueryStatement>();
            statement->query = query();
            v = std::move(statement);
        } else if constexpr (vsql::detail::is_unique_ptr<V>::value) {
            v = std::make_unique<typename V::element_type>();
            fill(*v);
        } else if constexpr (vsql::detail::HasFields<V>) {
            fill(v);
        }
    }
};

}  // namespace quorvel::testing
