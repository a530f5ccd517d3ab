// The one traversal of the syntax tree.
//
// BasicVisitor<Derived, Mutable> walks every node kind in source order
// (pre-order hooks before the children, post-order hooks after them).  A
// visitor derives from it and overrides only the hooks it needs:
//
//   struct CountCalls : vsql::Visitor<CountCalls> {
//       int n = 0;
//       vsql::Walk visit_function_call(const vsql::FunctionCall&) { ++n; return vsql::Walk::Continue; }
//   };
//   CountCalls c; c.traverse(statement);
//
// Hooks return Walk::Continue (enter the children), Walk::Skip (leave the
// children of this node out; its leave hook still runs) or Walk::Stop (end the
// whole walk; traverse() then returns false).
//
// Hooks, for every polymorphic node (expression, relation, query body,
// statement), in this order:
//   count_node()                     every node the walk enters
//   enter_expr / enter_relation / enter_body / enter_statement (slot)
//                                    in a MutatingVisitor the slot is the
//                                    owning unique_ptr: assigning to it
//                                    replaces the node in place, and the
//                                    walk goes on with the replacement
//   visit_<kind>(node)               one per node kind, e.g. visit_binary,
//                                    visit_function_call, visit_select,
//                                    visit_named_table, visit_insert
//   ... children ...
//   leave_expr / leave_relation / leave_body / leave_statement (slot)
// and for the plain parts: enter_query / leave_query, visit_cte, visit_join,
// visit_from_item, visit_select_item, visit_order_by_item, visit_window_spec.
//
// Left-deep chains of binary operators and of set operations are walked in a
// loop, so their length does not grow the stack.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "vsql/ast.h"
#include "vsql/tree.h"

namespace vsql {

enum class Walk : std::uint8_t { Continue, Skip, Stop };

template <class Derived, bool Mutable = false>
class BasicVisitor {
public:
    template <class T> using Ref = std::conditional_t<Mutable, T&, const T&>;
    // What enter_/leave_ hooks of polymorphic nodes receive.
    template <class Base> using Slot = std::conditional_t<Mutable, std::unique_ptr<Base>&, const Base&>;

    // ---- entry points: false when a hook stopped the walk
    bool traverse(Ref<Query> q) { return walk(q); }
    bool traverse(Ref<FromItem> f) { return walk(f); }
    bool traverse(Ref<SelectItem> s) { return walk(s); }
    bool traverse_expr(Ref<ExprPtr> slot) { return walk(slot); }
    bool traverse_relation(Ref<RelationPtr> slot) { return walk(slot); }
    bool traverse_body(Ref<QueryBodyPtr> slot) { return walk(slot); }
    bool traverse_statement(Ref<StatementPtr> slot) { return walk(slot); }
    // Read-only walks may start at a node without its owning pointer.
    bool traverse(const Expr& e) requires(!Mutable) { return walk_poly<Expr>(&e); }
    bool traverse(const Relation& r) requires(!Mutable) { return walk_poly<Relation>(&r); }
    bool traverse(const QueryBody& b) requires(!Mutable) { return walk_poly<QueryBody>(&b); }
    bool traverse(const Statement& s) requires(!Mutable) { return walk_poly<Statement>(&s); }

    // ---- hooks (defaults do nothing)
    void count_node() {}
    Walk enter_expr(Slot<Expr>) { return Walk::Continue; }
    void leave_expr(Slot<Expr>) {}
    Walk enter_relation(Slot<Relation>) { return Walk::Continue; }
    void leave_relation(Slot<Relation>) {}
    Walk enter_body(Slot<QueryBody>) { return Walk::Continue; }
    void leave_body(Slot<QueryBody>) {}
    Walk enter_statement(Slot<Statement>) { return Walk::Continue; }
    void leave_statement(Slot<Statement>) {}
    Walk enter_query(Ref<Query>) { return Walk::Continue; }
    void leave_query(Ref<Query>) {}
    Walk visit_cte(Ref<Cte>) { return Walk::Continue; }
    Walk visit_join(Ref<Join>) { return Walk::Continue; }
    Walk visit_from_item(Ref<FromItem>) { return Walk::Continue; }
    Walk visit_select_item(Ref<SelectItem>) { return Walk::Continue; }
    Walk visit_order_by_item(Ref<OrderByItem>) { return Walk::Continue; }
    Walk visit_window_spec(Ref<WindowSpec>) { return Walk::Continue; }
#define VSQL_VISIT_HOOK(Type, Kind, snake) \
    Walk visit_##snake(Ref<Type>) { return Walk::Continue; }
    VSQL_EXPR_NODES(VSQL_VISIT_HOOK)
    VSQL_RELATION_NODES(VSQL_VISIT_HOOK)
    VSQL_BODY_NODES(VSQL_VISIT_HOOK)
    VSQL_STATEMENT_NODES(VSQL_VISIT_HOOK)
#undef VSQL_VISIT_HOOK

private:
    Derived& self() { return static_cast<Derived&>(*this); }

#define VSQL_CALL_HOOK(Type, Kind, snake) \
    Walk call_visit(Ref<Type> n) { return self().visit_##snake(n); }
    VSQL_EXPR_NODES(VSQL_CALL_HOOK)
    VSQL_RELATION_NODES(VSQL_CALL_HOOK)
    VSQL_BODY_NODES(VSQL_CALL_HOOK)
    VSQL_STATEMENT_NODES(VSQL_CALL_HOOK)
#undef VSQL_CALL_HOOK

    // Plain parts with a hook of their own.
    Walk call_plain(Ref<Cte> n) { return self().visit_cte(n); }
    Walk call_plain(Ref<Join> n) { return self().visit_join(n); }
    Walk call_plain(Ref<FromItem> n) { return self().visit_from_item(n); }
    Walk call_plain(Ref<SelectItem> n) { return self().visit_select_item(n); }
    Walk call_plain(Ref<OrderByItem> n) { return self().visit_order_by_item(n); }
    Walk call_plain(Ref<WindowSpec> n) { return self().visit_window_spec(n); }
    template <class T> Walk call_plain(const T&) { return Walk::Continue; }
    template <class T> static constexpr bool has_plain_hook =
        std::is_same_v<T, Cte> || std::is_same_v<T, Join> || std::is_same_v<T, FromItem> ||
        std::is_same_v<T, SelectItem> || std::is_same_v<T, OrderByItem> || std::is_same_v<T, WindowSpec>;

    Walk call_enter(Slot<Expr> s) { return self().enter_expr(s); }
    Walk call_enter(Slot<Relation> s) { return self().enter_relation(s); }
    Walk call_enter(Slot<QueryBody> s) { return self().enter_body(s); }
    Walk call_enter(Slot<Statement> s) { return self().enter_statement(s); }
    void call_leave(Slot<Expr> s) { self().leave_expr(s); }
    void call_leave(Slot<Relation> s) { self().leave_relation(s); }
    void call_leave(Slot<QueryBody> s) { self().leave_body(s); }
    void call_leave(Slot<Statement> s) { self().leave_statement(s); }

    // A cursor names a polymorphic node: its owning slot when mutating,
    // the node itself when reading.
    template <class Base> using Cursor = std::conditional_t<Mutable, std::unique_ptr<Base>*, const Base*>;
    template <class Base> static auto* node_of(Cursor<Base> c) {
        if constexpr (Mutable) return c->get(); else return c;
    }
    template <class Base> static Slot<Base> slot_of(Cursor<Base> c) { return *c; }

    // The node types whose `left` field continues a left-deep chain.
    template <class Base> static auto* chain_of(Base* n) {
        using B = std::remove_const_t<Base>;
        if constexpr (std::is_same_v<B, Expr>) {
            return n->kind == ExprKind::Binary ? static_cast<std::conditional_t<std::is_const_v<Base>, const BinaryExpr, BinaryExpr>*>(n) : nullptr;
        } else if constexpr (std::is_same_v<B, QueryBody>) {
            return n->kind == BodyKind::SetOperation ? static_cast<std::conditional_t<std::is_const_v<Base>, const SetOperation, SetOperation>*>(n) : nullptr;
        } else {
            return static_cast<int*>(nullptr);
        }
    }

    template <class Base>
    bool walk_poly(Cursor<Base> cur) {
        std::vector<Cursor<Base>> spine;
        bool ok = true;
        for (;;) {
            if (!node_of<Base>(cur)) break;
            self().count_node();
            Walk w = call_enter(slot_of<Base>(cur));
            if (w == Walk::Stop) return false;
            auto* n = node_of<Base>(cur);
            if (!n) break;
            if (w == Walk::Continue) w = dispatch(*n, [&](auto& concrete) { return call_visit(concrete); });
            if (w == Walk::Stop) return false;
            auto* chain = chain_of(n);
            if constexpr (!std::is_same_v<decltype(chain), int*>) {
                if (chain && w == Walk::Continue) {
                    spine.push_back(cur);
                    if constexpr (Mutable) cur = &chain->left; else cur = chain->left.get();
                    continue;
                }
            }
            if (w == Walk::Continue) {
                ok = dispatch(*n, [&](auto& concrete) { return walk_fields(concrete); });
                if (!ok) return false;
            }
            call_leave(slot_of<Base>(cur));
            break;
        }
        while (!spine.empty()) {
            Cursor<Base> c = spine.back();
            spine.pop_back();
            auto* chain = chain_of(node_of<Base>(c));
            if constexpr (!std::is_same_v<decltype(chain), int*>) {
                if (!walk(chain->right)) return false;
            }
            call_leave(slot_of<Base>(c));
        }
        return true;
    }

    template <class T>
    bool walk_fields(T& n) {
        bool ok = true;
        detail::for_each_field(n, [&](auto& field) {
            if (ok) ok = walk(field);
        });
        return ok;
    }

    template <class V>
    bool walk(V& v) {
        using T = std::remove_const_t<V>;
        if constexpr (detail::is_vector<T>::value) {
            for (auto& x : v)
                if (!walk(x)) return false;
            return true;
        } else if constexpr (detail::is_optional<T>::value) {
            return v ? walk(*v) : true;
        } else if constexpr (detail::is_unique_ptr<T>::value) {
            using Pointee = typename T::element_type;
            if (!v) return true;
            if constexpr (detail::PolymorphicNode<Pointee>) {
                if constexpr (Mutable) return walk_poly<Pointee>(&v); else return walk_poly<Pointee>(v.get());
            } else {
                return walk(*v);
            }
        } else if constexpr (std::is_same_v<T, Query>) {
            self().count_node();
            Walk w = self().enter_query(v);
            if (w == Walk::Stop) return false;
            if (w == Walk::Continue && !walk_fields(v)) return false;
            self().leave_query(v);
            return true;
        } else if constexpr (has_plain_hook<T>) {
            self().count_node();
            Walk w = call_plain(v);
            if (w == Walk::Stop) return false;
            return w == Walk::Skip ? true : walk_fields(v);
        } else if constexpr (detail::HasFields<T>) {
            return walk_fields(v);
        } else {
            return true;
        }
    }
};

template <class Derived> using Visitor = BasicVisitor<Derived, false>;
template <class Derived> using MutatingVisitor = BasicVisitor<Derived, true>;

// Node counts: every expression, relation, query body, statement, query, CTE,
// join, FROM item, projection item, ORDER BY item and window spec.
struct NodeCounter : Visitor<NodeCounter> {
    std::uint64_t count = 0;
    void count_node() { ++count; }
};
template <class T>
std::uint64_t count_nodes(const T& node) {
    NodeCounter c;
    c.traverse(node);
    return c.count;
}

}  // namespace vsql
