// The one traversal of the syntax tree.
//
// BasicVisitor<Derived, Mutable, Rule> walks the tree along the `fields()`
// lists of ast.h, in list order (pre-order hooks before the children,
// post-order hooks after them).  A visitor derives from it and overrides only
// the hooks it needs:
//
//   struct CountCalls : vsql::Visitor<CountCalls> {
//       int n = 0;
//       vsql::Walk visit_function_call(const vsql::FunctionCall&) { ++n; return vsql::Walk::Continue; }
//   };
//   CountCalls c; c.traverse(statement);
//
// Which children a walk enters is decided by its walk rule alone, never by
// its hooks: a rule is a type with
//   static bool enters(const Node& node, Field Node::* member)
// overloads, asked for every field of every node before the walk goes into
// it.  EveryChild (the default) enters everything; the named rules of a
// program live together in one place (core: sql/walk_rules.h).
//
// Hooks return Walk::Continue (enter the children), Walk::Skip (leave the
// children of this node out; its leave hook still runs), Walk::Replaced (the
// hook has put another node into its slot: the walk does not enter the
// replacement, its leave hook runs with the slot as it now is) or Walk::Stop
// (end the whole walk; traverse() then returns false).
//
// Hooks, for every polymorphic node (expression, relation, query body,
// statement), in this order:
//   count_node()                     every node the walk enters
//   enter_expr / enter_relation / enter_body / enter_statement (slot)
//                                    in a MutatingVisitor the slot is the
//                                    owning unique_ptr: assigning to it
//                                    replaces the node in place, and the
//                                    walk goes on with the replacement
//                                    (unless the hook returns Replaced)
//   visit_<kind>(node)               one per node kind, e.g. visit_binary,
//                                    visit_function_call, visit_select,
//                                    visit_named_table, visit_insert
//   ... children ...
//   leave_expr / leave_relation / leave_body / leave_statement (slot)
// and for the plain parts: enter_query / leave_query (slot: the owning
// QueryPtr when mutating), visit_cte, visit_join, visit_from_item,
// visit_select_item, visit_order_by_item, visit_window_spec.  In a
// MutatingVisitor the plain-part hooks get a Place<T>: the part, and the list
// and index it is held at, so that a hook can replace it (assign through the
// place and return Replaced).
//
// List edits while walking (MutatingVisitor): insert_item, append_item and
// erase_item change a vector of the tree safely at any time.  While the walk
// is inside an element of that very list, the edit waits until the walk of
// that element returns (no reference into the list is live then), the walk
// keeps its place in the list, and items inserted by such an edit are not
// entered.  An edit of a list the walk is not inside is made at once; the walk
// meets the new items when it reaches the list.
//
// Where a hook stands: a visitor that declares
//   static constexpr bool track_context = true;
// can ask, inside any hook, in_field(&Node::member) (the innermost node
// around the current position is a Node and the walk is in that field of it),
// under_select_field(&Select::member) (the position lies in that field of the
// innermost enclosing SELECT), enclosing_select() and enclosing_query().
//
// Left-deep chains of binary operators and of set operations are walked in a
// loop, so their length does not grow the stack.  Every other level asks the
// walk's StackFloor (vsql/stack_room.h) first: a walk that would run the
// thread's stack out throws StackExhausted instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "vsql/ast.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"

namespace vsql {

enum class Walk : std::uint8_t { Continue, Skip, Stop, Replaced };

// The rule that enters every field of every node.
struct EveryChild {
    template <class Node, class Field>
    static constexpr bool enters(const Node&, Field Node::*) {
        return true;
    }
};

// A plain part as a mutating hook gets it: the part, and the list holding it
// (null for a part held alone, e.g. an UPDATE's target item).
template <class T>
struct Place {
    T* node = nullptr;
    std::vector<T>* list = nullptr;
    std::size_t index = 0;
    T& operator*() const { return *node; }
    T* operator->() const { return node; }
};

namespace detail {

template <class T> inline constexpr char type_tag = 0;

template <class T>
inline constexpr bool holds_nodes =
    !std::is_arithmetic_v<T> && !std::is_enum_v<T> && !std::is_same_v<T, std::string> &&
    !std::is_same_v<T, Ident> && !std::is_same_v<T, ObjectName> && !std::is_same_v<T, SourcePos> &&
    !std::is_same_v<T, NodeMark>;

// A stack of trivially copyable values whose first N live in place: most
// stacks a walk keeps are short, and need no allocation then.
template <class T, std::size_t N>
class InlineStack {
public:
    bool empty() const { return size_ == 0; }
    void push_back(T value) {
        if (size_ < N) held_[size_] = value;
        else more_.push_back(value);
        ++size_;
    }
    T back() const { return size_ > N ? more_.back() : held_[size_ - 1]; }
    void pop_back() {
        if (size_ > N) more_.pop_back();
        --size_;
    }

private:
    T held_[N];
    std::size_t size_ = 0;
    std::vector<T> more_;
};

template <class Derived>
constexpr bool wants_context() {
    if constexpr (requires { Derived::track_context; }) return Derived::track_context;
    else return false;
}

}  // namespace detail

template <class Derived, bool Mutable = false, class Rule = EveryChild>
class BasicVisitor {
public:
    template <class T> using Ref = std::conditional_t<Mutable, T&, const T&>;
    // What enter_/leave_ hooks of polymorphic nodes and queries receive.
    template <class Base> using Slot = std::conditional_t<Mutable, std::unique_ptr<Base>&, const Base&>;
    // What the hooks of plain parts receive.
    template <class T> using Part = std::conditional_t<Mutable, Place<T>, const T&>;
    using WalkRule = Rule;

    // ---- entry points: false when a hook stopped the walk
    bool traverse(Ref<FromItem> f) { return walk(f); }
    bool traverse(Ref<SelectItem> s) { return walk(s); }
    bool traverse_expr(Ref<ExprPtr> slot) { return walk(slot); }
    bool traverse_relation(Ref<RelationPtr> slot) { return walk(slot); }
    bool traverse_body(Ref<QueryBodyPtr> slot) { return walk(slot); }
    bool traverse_statement(Ref<StatementPtr> slot) { return walk(slot); }
    bool traverse_query(Ref<QueryPtr> slot) { return walk(slot); }
    // Read-only walks may start at a node without its owning pointer.
    bool traverse(const Query& q) requires(!Mutable) { return walk_query(q); }
    bool traverse(const Expr& e) requires(!Mutable) { return walk_poly<Expr>(&e); }
    bool traverse(const Relation& r) requires(!Mutable) { return walk_poly<Relation>(&r); }
    bool traverse(const QueryBody& b) requires(!Mutable) { return walk_poly<QueryBody>(&b); }
    bool traverse(const Statement& s) requires(!Mutable) { return walk_poly<Statement>(&s); }
    // The fields of one node as the rule selects them, without the hooks
    // of the node itself (a hook may hand its own node on to them).
    template <class T>
    bool traverse_fields(Ref<T> node) {
        return walk_fields(node);
    }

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
    Walk enter_query(Slot<Query>) { return Walk::Continue; }
    void leave_query(Slot<Query>) {}
    Walk visit_cte(Part<Cte>) { return Walk::Continue; }
    Walk visit_join(Part<Join>) { return Walk::Continue; }
    Walk visit_from_item(Part<FromItem>) { return Walk::Continue; }
    Walk visit_select_item(Part<SelectItem>) { return Walk::Continue; }
    Walk visit_order_by_item(Part<OrderByItem>) { return Walk::Continue; }
    Walk visit_window_spec(Part<WindowSpec>) { return Walk::Continue; }
#define VSQL_VISIT_HOOK(Type, Kind, snake) \
    Walk visit_##snake(Ref<Type>) { return Walk::Continue; }
    VSQL_EXPR_NODES(VSQL_VISIT_HOOK)
    VSQL_RELATION_NODES(VSQL_VISIT_HOOK)
    VSQL_BODY_NODES(VSQL_VISIT_HOOK)
    VSQL_STATEMENT_NODES(VSQL_VISIT_HOOK)
#undef VSQL_VISIT_HOOK

    // ---- list edits (MutatingVisitor), see the header comment
    template <class T>
    void insert_item(std::vector<T>& list, std::size_t pos, T value) requires(Mutable) {
        edit(list, pos, false, std::move(value));
    }
    template <class T>
    void append_item(std::vector<T>& list, T value) requires(Mutable) {
        edit(list, kAtEnd, false, std::move(value));
    }
    template <class T>
    void erase_item(std::vector<T>& list, std::size_t pos) requires(Mutable) {
        edit(list, pos, true, T{});
    }

    // ---- where the walk stands (visitors with track_context)
    template <class Node, class Field>
    bool in_field(Field Node::*member) const {
        static_assert(detail::wants_context<Derived>(), "declare track_context to ask where a hook stands");
        if (context_.empty()) return false;
        const ContextFrame& f = context_.back();
        return f.tag == &detail::type_tag<Node> &&
               f.field == static_cast<const void*>(&(static_cast<const Node*>(f.node)->*member));
    }
    template <class Field>
    bool under_select_field(Field Select::*member) const {
        static_assert(detail::wants_context<Derived>(), "declare track_context to ask where a hook stands");
        for (std::size_t i = context_.size(); i-- > 0;) {
            const ContextFrame& f = context_[i];
            if (f.tag == &detail::type_tag<Query>) return false;
            if (f.tag == &detail::type_tag<Select>)
                return f.field == static_cast<const void*>(&(static_cast<const Select*>(f.node)->*member));
        }
        return false;
    }
    auto* enclosing_select() const { return enclosing<Select>(); }
    auto* enclosing_query() const { return enclosing<Query>(); }

private:
    static constexpr std::size_t kAtEnd = static_cast<std::size_t>(-1);
    static constexpr bool kContext = detail::wants_context<Derived>();

    Derived& self() { return static_cast<Derived&>(*this); }

    // Where this walk must stop nesting: every level of the tree passes
    // through walk_fields, which asks it.
    StackFloor stack_floor_;

    // ---- context frames: a node whose fields are being walked, and the field
    struct ContextFrame {
        const void* node;
        const void* tag;
        const void* field;
    };
    std::vector<ContextFrame> context_;

    template <class T>
    auto* enclosing() const {
        using Out = std::conditional_t<Mutable, T*, const T*>;
        for (std::size_t i = context_.size(); i-- > 0;)
            if (context_[i].tag == &detail::type_tag<T>) return const_cast<Out>(static_cast<const T*>(context_[i].node));
        return static_cast<Out>(nullptr);
    }

    // ---- list frames (mutating walks only): the lists the walk is inside
    struct PendingEdit {
        virtual ~PendingEdit() = default;
        // Applies the edit; keeps `current` on the element being walked.
        virtual void apply(std::size_t& current, bool& current_erased, std::vector<std::size_t>& fresh) = 0;
    };
    struct ListFrame {
        const void* list;
        std::vector<std::unique_ptr<PendingEdit>> pending;
    };
    std::vector<ListFrame> lists_;
    static constexpr std::size_t kListFramesAtOnce = 16;

    template <class T>
    struct ListEdit final : PendingEdit {
        std::vector<T>* list;
        std::size_t pos;
        bool erase;
        T value;
        ListEdit(std::vector<T>* l, std::size_t p, bool e, T v) : list(l), pos(p), erase(e), value(std::move(v)) {}
        void apply(std::size_t& current, bool& current_erased, std::vector<std::size_t>& fresh) override {
            if (erase) {
                if (pos >= list->size()) return;
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(pos));
                if (pos < current) --current;
                else if (pos == current && !current_erased) current_erased = true;
                std::erase(fresh, pos);
                for (auto& f : fresh)
                    if (f > pos) --f;
                return;
            }
            std::size_t at = pos > list->size() ? list->size() : pos;
            list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
            if (at <= current && !(current_erased && at == current)) ++current;
            for (auto& f : fresh)
                if (f >= at) ++f;
            fresh.push_back(at);
        }
    };

    template <class T>
    void edit(std::vector<T>& list, std::size_t pos, bool erase, T value) {
        for (auto& frame : lists_) {
            if (frame.list == &list) {
                frame.pending.push_back(std::make_unique<ListEdit<T>>(&list, pos, erase, std::move(value)));
                return;
            }
        }
        std::size_t current = 0;
        bool erased = false;
        std::vector<std::size_t> fresh;
        ListEdit<T>(&list, pos, erase, std::move(value)).apply(current, erased, fresh);
    }

#define VSQL_CALL_HOOK(Type, Kind, snake) \
    Walk call_visit(Ref<Type> n) { return self().visit_##snake(n); }
    VSQL_EXPR_NODES(VSQL_CALL_HOOK)
    VSQL_RELATION_NODES(VSQL_CALL_HOOK)
    VSQL_BODY_NODES(VSQL_CALL_HOOK)
    VSQL_STATEMENT_NODES(VSQL_CALL_HOOK)
#undef VSQL_CALL_HOOK

    // Plain parts with a hook of their own.
    Walk call_plain(Part<Cte> n) { return self().visit_cte(n); }
    Walk call_plain(Part<Join> n) { return self().visit_join(n); }
    Walk call_plain(Part<FromItem> n) { return self().visit_from_item(n); }
    Walk call_plain(Part<SelectItem> n) { return self().visit_select_item(n); }
    Walk call_plain(Part<OrderByItem> n) { return self().visit_order_by_item(n); }
    Walk call_plain(Part<WindowSpec> n) { return self().visit_window_spec(n); }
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

    template <class T>
    void push_context(const T& node, const void* field) {
        if constexpr (kContext) context_.push_back({&node, &detail::type_tag<std::remove_const_t<T>>, field});
    }
    void pop_context() {
        if constexpr (kContext) context_.pop_back();
    }

    template <class Base>
    bool walk_poly(Cursor<Base> cur) {
        // The chain nodes whose left operand is being walked, to walk their
        // right operand afterwards.
        detail::InlineStack<Cursor<Base>, 8> spine;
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
                using Chain = std::remove_const_t<std::remove_pointer_t<decltype(chain)>>;
                if (chain && w == Walk::Continue && Rule::enters(std::as_const(*chain), &Chain::left)) {
                    spine.push_back(cur);
                    push_context(*chain, &chain->left);
                    if constexpr (Mutable) cur = &chain->left; else cur = chain->left.get();
                    continue;
                }
                if (chain && w == Walk::Continue) {
                    // The rule leaves the left operand out: walk the rest of
                    // the node's fields.
                    if (!walk_fields(*chain)) return false;
                    call_leave(slot_of<Base>(cur));
                    break;
                }
            }
            if (w == Walk::Continue) {
                bool ok = dispatch(*n, [&](auto& concrete) { return walk_fields(concrete); });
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
                using Chain = std::remove_const_t<std::remove_pointer_t<decltype(chain)>>;
                pop_context();
                // The fields after `left`, as the rule selects them.
                bool ok = true;
                bool past_left = false;
                push_context(*chain, nullptr);
                std::apply(
                    [&](auto... member) {
                        ((ok = ok && walk_member_after(*chain, member, past_left)), ...);
                    },
                    Chain::fields());
                pop_context();
                if (!ok) return false;
            }
            call_leave(slot_of<Base>(c));
        }
        return true;
    }

    template <class T, class M>
    bool walk_member_after(T& node, M member, bool& past_left) {
        if constexpr (std::is_same_v<M, decltype(&std::remove_const_t<T>::left)>) {
            if (member == &std::remove_const_t<T>::left) {
                past_left = true;
                return true;
            }
        }
        if (!past_left) return true;
        return walk_member(node, member);
    }

    template <class T, class M>
    bool walk_member(T& node, M member) {
        using Plain = std::remove_const_t<T>;
        using FieldT = std::remove_cvref_t<decltype(node.*member)>;
        if constexpr (!detail::holds_nodes<FieldT>) {
            return true;
        } else {
            if (!Rule::enters(static_cast<const Plain&>(node), member)) return true;
            if constexpr (kContext) context_.back().field = &(node.*member);
            return walk(node.*member);
        }
    }

    template <class T>
    bool walk_fields(T& n) {
        using Plain = std::remove_const_t<T>;
        stack_floor_.check();
        bool ok = true;
        push_context(n, nullptr);
        std::apply([&](auto... member) { ((ok = ok && walk_member(n, member)), ...); }, Plain::fields());
        pop_context();
        return ok;
    }

    bool walk_query(Slot<Query> slot) {
        self().count_node();
        Walk w = self().enter_query(slot);
        if (w == Walk::Stop) return false;
        if constexpr (Mutable) {
            if (!slot) return true;
            if (w == Walk::Continue && !walk_fields(*slot)) return false;
        } else {
            if (w == Walk::Continue && !walk_fields(slot)) return false;
        }
        self().leave_query(slot);
        return true;
    }

    // One element of a list: with its place when mutating.
    template <class T>
    bool walk_element(std::vector<T>& list, std::size_t i) requires(Mutable) {
        if constexpr (has_plain_hook<T>) {
            self().count_node();
            Walk w = call_plain(Place<T>{&list[i], &list, i});
            if (w == Walk::Stop) return false;
            return (w == Walk::Skip || w == Walk::Replaced) ? true : walk_fields(list[i]);
        } else {
            return walk(list[i]);
        }
    }

    template <class V>
    bool walk(V& v) {
        using T = std::remove_const_t<V>;
        if constexpr (detail::is_vector<T>::value) {
            using Elem = typename T::value_type;
            if constexpr (Mutable && detail::holds_nodes<Elem>) {
                // Room for the few lists a walk is inside at once, taken
                // once per walk rather than grown a frame at a time.
                if (lists_.capacity() == 0) lists_.reserve(kListFramesAtOnce);
                lists_.push_back({&v, {}});
                const std::size_t frame = lists_.size() - 1;
                std::vector<std::size_t> fresh;
                bool ok = true;
                for (std::size_t i = 0; ok && i < v.size();) {
                    if (std::find(fresh.begin(), fresh.end(), i) != fresh.end()) {
                        ++i;
                        continue;
                    }
                    ok = walk_element(v, i);
                    bool erased = false;
                    if (!lists_[frame].pending.empty()) {
                        auto pending = std::move(lists_[frame].pending);
                        lists_[frame].pending.clear();
                        for (auto& e : pending) e->apply(i, erased, fresh);
                    }
                    if (!erased) ++i;
                }
                lists_.pop_back();
                return ok;
            } else {
                for (auto& x : v)
                    if (!walk(x)) return false;
                return true;
            }
        } else if constexpr (detail::is_optional<T>::value) {
            return v ? walk(*v) : true;
        } else if constexpr (detail::is_unique_ptr<T>::value) {
            using Pointee = typename T::element_type;
            if (!v) return true;
            if constexpr (detail::PolymorphicNode<Pointee>) {
                if constexpr (Mutable) return walk_poly<Pointee>(&v); else return walk_poly<Pointee>(v.get());
            } else if constexpr (std::is_same_v<Pointee, Query>) {
                if constexpr (Mutable) return walk_query(v); else return walk_query(*v);
            } else {
                return walk(*v);
            }
        } else if constexpr (std::is_same_v<T, Query>) {
            static_assert(!Mutable, "a mutating walk reaches queries through their owning QueryPtr");
            return walk_query(v);
        } else if constexpr (has_plain_hook<T>) {
            self().count_node();
            Walk w;
            if constexpr (Mutable) w = call_plain(Place<T>{&v, nullptr, 0}); else w = call_plain(v);
            if (w == Walk::Stop) return false;
            return (w == Walk::Skip || w == Walk::Replaced) ? true : walk_fields(v);
        } else if constexpr (detail::HasFields<T>) {
            return walk_fields(v);
        } else {
            return true;
        }
    }
};

template <class Derived, class Rule = EveryChild> using Visitor = BasicVisitor<Derived, false, Rule>;
template <class Derived, class Rule = EveryChild> using MutatingVisitor = BasicVisitor<Derived, true, Rule>;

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
