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
// overloads, asked about every field of a node (that can hold nodes) when the
// walk comes to the node's fields, before it goes into the first of them; an
// answer may depend on the node's values.  EveryChild (the default) enters
// everything; the named rules of a program live together in one place (core:
// sql/walk_rules.h).
//
// The walk is compiled once for reading and once for mutating walks
// (src/visitor.cpp), not once per visitor class.  A visitor class adds two
// tables, built at compile time: its hooks (an entry for each hook the class,
// or a class between it and BasicVisitor, declares; no entry where it keeps
// the default) and its rule's (per node type, the mask of the fields it
// enters, fixed at compile time where the rule's answers do not read the
// node, else a function answering for all the node's fields at once).  A hook must be declared under its own name in
// that chain of classes: a class deriving from Derived adds no hooks.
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
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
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

// The clause parts a walk can stand in, besides the polymorphic nodes of the
// kind lists and Query.
#define VSQL_WALK_PARTS(X)                                                                            \
    X(Ident) X(ObjectName) X(DataType) X(TypeField) X(OrderByItem) X(OrderBy) X(FrameBound) X(WindowFrame) \
    X(WindowSpec) X(NamedWindow) X(TableAlias) X(WildcardReplace) X(WildcardRename) X(WhenClause)         \
    X(StructEntry) X(MapEntry) X(FunctionArg) X(SelectItem) X(Sample) X(Join) X(FromItem)                 \
    X(RowsFromFunction) X(PivotAggregate) X(PivotColumn) X(CteSearch) X(CteCycle) X(Cte) X(With) X(Fetch) \
    X(LockClause) X(LimitBy) X(QuerySetting) X(GroupBy) X(PivotOn) X(Assignment) X(OnConflict)            \
    X(MergeClause)

template <class... T> struct TypeList {};
#define VSQL_WALK_NODE_TYPE(Type, Kind, snake) Type,
#define VSQL_WALK_PART_TYPE(Type) Type,
// Every type whose fields a walk enters; its place in this list is its
// number in the walk's tables.
using WalkTypes = TypeList<VSQL_EXPR_NODES(VSQL_WALK_NODE_TYPE) VSQL_RELATION_NODES(VSQL_WALK_NODE_TYPE)
                               VSQL_BODY_NODES(VSQL_WALK_NODE_TYPE) VSQL_STATEMENT_NODES(VSQL_WALK_NODE_TYPE)
                                   VSQL_WALK_PARTS(VSQL_WALK_PART_TYPE) Query>;
#undef VSQL_WALK_NODE_TYPE
#undef VSQL_WALK_PART_TYPE

template <class T, class... Ts>
constexpr std::size_t index_in(TypeList<Ts...>) {
    std::size_t i = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Ts>, i += found ? 0 : 1), ...);
    return i;
}
template <class... Ts>
constexpr std::size_t count_of(TypeList<Ts...>) {
    return sizeof...(Ts);
}
inline constexpr std::size_t kWalkTypes = count_of(WalkTypes{});
template <class T>
inline constexpr std::size_t walk_type_id = index_in<T>(WalkTypes{});

// A rule compiled per node type: the fields (by their place in `fields()`)
// the rule enters at this node, as a mask fixed at compile time where every
// answer is (a constexpr answer that does not read the node), else as a
// function of the node.  A null table is EveryChild.
using RuleMaskFn = std::uint64_t (*)(const void* node);
struct RuleEntry {
    RuleMaskFn mask_of = nullptr;  // null: `mask` holds
    std::uint64_t mask = 0;
};

template <class Rule, class T>
std::uint64_t rule_mask(const void* at) {
    const T& node = *static_cast<const T*>(at);
    static constexpr auto fields = T::fields();
    static_assert(std::tuple_size_v<decltype(fields)> <= 64, "a node of more than 64 fields");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::uint64_t mask = 0;
        (
            [&] {
                using FieldT = std::remove_cvref_t<decltype(node.*std::get<I>(fields))>;
                if constexpr (holds_nodes<FieldT>)
                    if (Rule::enters(node, std::get<I>(fields))) mask |= std::uint64_t{1} << I;
            }(),
            ...);
        return mask;
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

// A T that is never built: a rule's answer about it is a constant exactly
// when the answer does not read the node.
template <class T>
union Unbuilt {
    char none;
    T node;
    constexpr Unbuilt() : none() {}
    constexpr ~Unbuilt() {}
};
template <class T> inline constexpr Unbuilt<T> unbuilt{};
template <class Rule, class T, auto Member>
inline constexpr bool constant_answer =
    requires { typename std::bool_constant<Rule::enters(unbuilt<T>.node, Member)>; };

template <class Rule, class T>
constexpr RuleEntry rule_entry() {
    constexpr auto fields = T::fields();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        constexpr bool fixed = ((!holds_nodes<std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(fields))>> ||
                                 constant_answer<Rule, T, std::get<I>(fields)>) && ...);
        if constexpr (fixed) {
            std::uint64_t mask = 0;
            (
                [&] {
                    if constexpr (holds_nodes<std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(fields))>>)
                        if constexpr (Rule::enters(unbuilt<T>.node, std::get<I>(fields))) mask |= std::uint64_t{1} << I;
                }(),
                ...);
            return RuleEntry{nullptr, mask};
        } else {
            return RuleEntry{&rule_mask<Rule, T>, 0};
        }
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

template <class Rule, class... Ts>
constexpr std::array<RuleEntry, sizeof...(Ts)> make_rule_table(TypeList<Ts...>) {
    return {rule_entry<Rule, Ts>()...};
}
template <class Rule>
inline constexpr std::array<RuleEntry, kWalkTypes> rule_table = make_rule_table<Rule>(WalkTypes{});
template <class Rule>
constexpr const RuleEntry* rule_table_of() {
    if constexpr (std::is_same_v<Rule, EveryChild>) return nullptr;
    else return rule_table<Rule>.data();
}

// The hooks one visitor class declares, as plain functions of the visitor
// and the place the walk stands at; null where the class keeps the default.
// `at` is the owning slot (unique_ptr*) of a polymorphic node or query in a
// mutating walk and the node itself in a reading one; the node as its base
// (an Expr*, a Relation*, ...) for visit_ hooks of polymorphic nodes, so that
// the walk looks them up by the node's kind alone; a Place<T>* (mutating) or
// the part (reading) for the hooks of plain parts.
using HookFn = Walk (*)(void* visitor, void* at);
using LeaveFn = void (*)(void* visitor, void* at);
enum HookBase : std::uint8_t { kExprHooks, kRelationHooks, kBodyHooks, kStatementHooks, kQueryHooks };
struct HookTable {
    void (*count_node)(void* visitor) = nullptr;
    HookFn enter[5] = {};
    LeaveFn leave[5] = {};
    HookFn visit[kWalkTypes] = {};
    // Per base: whether count_node or its enter_ or leave_ hook is declared,
    // so that the walk of a visitor without them asks once a node.
    bool around[5] = {};
    // Whether around[kExprHooks] or a visit_ hook of an expression kind.
    bool expr_hooks = false;
    bool track_context = false;
};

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

// ---- the state of one walk

// A node whose fields are being walked, and the field.
struct ContextFrame {
    const void* node;
    const void* tag;
    const void* field;
};

// An edit of a list the walk is inside, waiting for the walk of the current
// element to return.
struct PendingEdit {
    virtual ~PendingEdit() = default;
    // Applies the edit; keeps `current` on the element being walked.
    virtual void apply(std::size_t& current, bool& current_erased, std::vector<std::size_t>& fresh) = 0;
};
struct ListFrame {
    const void* list;
    std::vector<std::unique_ptr<PendingEdit>> pending;
};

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

// The tree walk itself, compiled once for reading and once for mutating walks
// (src/visitor.cpp): a visitor class hands it its hook table and its rule's
// table.
template <bool Mutable>
class WalkEngine {
public:
    template <class T> using Ref = std::conditional_t<Mutable, T&, const T&>;

    void bind(void* visitor, const HookTable* hooks, const RuleEntry* rule) {
        visitor_ = visitor;
        hooks_ = hooks;
        rule_ = rule;
    }

    bool from_item(Ref<FromItem> f);
    bool select_item(Ref<SelectItem> s);
    bool expr_slot(Ref<ExprPtr> slot);
    bool relation_slot(Ref<RelationPtr> slot);
    bool body_slot(Ref<QueryBodyPtr> slot);
    bool statement_slot(Ref<StatementPtr> slot);
    bool query_slot(Ref<QueryPtr> slot);
    bool query(const Query& q) requires(!Mutable);
    bool expr(const Expr& e) requires(!Mutable);
    bool relation(const Relation& r) requires(!Mutable);
    bool body(const QueryBody& b) requires(!Mutable);
    bool statement(const Statement& s) requires(!Mutable);
    // The fields of the node of type walk_type_id `type` at `node`.
    bool fields(std::size_t type, const void* node);

    void* visitor_ = nullptr;
    const HookTable* hooks_ = nullptr;
    const RuleEntry* rule_ = nullptr;
    // Where this walk must stop nesting: every level of the tree asks it.
    StackFloor stack_floor_;
    std::vector<ContextFrame> context_;
    // The lists a mutating walk is inside.
    std::vector<ListFrame> lists_;
};

extern template class WalkEngine<false>;
extern template class WalkEngine<true>;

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
    bool traverse(Ref<FromItem> f) { return engine().from_item(f); }
    bool traverse(Ref<SelectItem> s) { return engine().select_item(s); }
    bool traverse_expr(Ref<ExprPtr> slot) { return engine().expr_slot(slot); }
    bool traverse_relation(Ref<RelationPtr> slot) { return engine().relation_slot(slot); }
    bool traverse_body(Ref<QueryBodyPtr> slot) { return engine().body_slot(slot); }
    bool traverse_statement(Ref<StatementPtr> slot) { return engine().statement_slot(slot); }
    bool traverse_query(Ref<QueryPtr> slot) { return engine().query_slot(slot); }
    // Read-only walks may start at a node without its owning pointer.
    bool traverse(const Query& q) requires(!Mutable) { return engine().query(q); }
    bool traverse(const Expr& e) requires(!Mutable) { return engine().expr(e); }
    bool traverse(const Relation& r) requires(!Mutable) { return engine().relation(r); }
    bool traverse(const QueryBody& b) requires(!Mutable) { return engine().body(b); }
    bool traverse(const Statement& s) requires(!Mutable) { return engine().statement(s); }
    // The fields of one node as the rule selects them, without the hooks
    // of the node itself (a hook may hand its own node on to them).
    template <class T>
    bool traverse_fields(Ref<T> node) {
        static_assert(detail::walk_type_id<T> < detail::kWalkTypes, "not a node type the walk enters");
        return engine().fields(detail::walk_type_id<T>, &node);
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
        const auto& context = engine_.context_;
        if (context.empty()) return false;
        const detail::ContextFrame& f = context.back();
        return f.tag == &detail::type_tag<Node> &&
               f.field == static_cast<const void*>(&(static_cast<const Node*>(f.node)->*member));
    }
    template <class Field>
    bool under_select_field(Field Select::*member) const {
        static_assert(detail::wants_context<Derived>(), "declare track_context to ask where a hook stands");
        const auto& context = engine_.context_;
        for (std::size_t i = context.size(); i-- > 0;) {
            const detail::ContextFrame& f = context[i];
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

    detail::WalkEngine<Mutable> engine_;

    template <class T>
    auto* enclosing() const {
        using Out = std::conditional_t<Mutable, T*, const T*>;
        const auto& context = engine_.context_;
        for (std::size_t i = context.size(); i-- > 0;)
            if (context[i].tag == &detail::type_tag<T>) return const_cast<Out>(static_cast<const T*>(context[i].node));
        return static_cast<Out>(nullptr);
    }

    template <class T>
    void edit(std::vector<T>& list, std::size_t pos, bool erase, T value) {
        for (auto& frame : engine_.lists_) {
            if (frame.list == &list) {
                frame.pending.push_back(std::make_unique<detail::ListEdit<T>>(&list, pos, erase, std::move(value)));
                return;
            }
        }
        std::size_t current = 0;
        bool erased = false;
        std::vector<std::size_t> fresh;
        detail::ListEdit<T>(&list, pos, erase, std::move(value)).apply(current, erased, fresh);
    }

    // ---- the hook table: an entry for each hook Derived declares itself
    static Derived& self_of(void* visitor) { return *static_cast<Derived*>(visitor); }
    // A polymorphic node handed over as its base.
    template <class T, class Base> static Ref<T> node_at(void* at) {
        return static_cast<Ref<T>>(*static_cast<std::remove_reference_t<Ref<Base>>*>(at));
    }
    template <class Base> static Slot<Base> slot_at(void* at) {
        if constexpr (Mutable) return *static_cast<std::unique_ptr<Base>*>(at);
        else return *static_cast<const Base*>(at);
    }
    template <class T> static Part<T> part_at(void* at) {
        if constexpr (Mutable) return *static_cast<Place<T>*>(at);
        else return *static_cast<const T*>(at);
    }

// True when Derived (or a class between it and this one) declares the hook.
#define VSQL_DECLARES(hook) \
    (!requires { requires std::is_same_v<decltype(&Derived::hook), decltype(&BasicVisitor::hook)>; })

    static constexpr detail::HookTable make_hooks() {
        detail::HookTable t;
        t.track_context = detail::wants_context<Derived>();
        if constexpr (VSQL_DECLARES(count_node)) t.count_node = [](void* v) { self_of(v).count_node(); };
#define VSQL_SLOT_HOOKS(Base, index, name)                                                              \
    t.around[detail::index] = VSQL_DECLARES(count_node) || VSQL_DECLARES(enter_##name) ||                \
                              VSQL_DECLARES(leave_##name);                                               \
    if constexpr (VSQL_DECLARES(enter_##name))                                                           \
        t.enter[detail::index] = [](void* v, void* at) { return self_of(v).enter_##name(slot_at<Base>(at)); }; \
    if constexpr (VSQL_DECLARES(leave_##name))                                                           \
        t.leave[detail::index] = [](void* v, void* at) { self_of(v).leave_##name(slot_at<Base>(at)); };
        VSQL_SLOT_HOOKS(Expr, kExprHooks, expr)
        VSQL_SLOT_HOOKS(Relation, kRelationHooks, relation)
        VSQL_SLOT_HOOKS(QueryBody, kBodyHooks, body)
        VSQL_SLOT_HOOKS(Statement, kStatementHooks, statement)
        VSQL_SLOT_HOOKS(Query, kQueryHooks, query)
#undef VSQL_SLOT_HOOKS
#define VSQL_NODE_HOOK(Base, Type, snake)                                       \
    if constexpr (VSQL_DECLARES(visit_##snake))                                  \
        t.visit[detail::walk_type_id<Type>] = [](void* v, void* at) {           \
            return self_of(v).visit_##snake(node_at<Type, Base>(at));            \
        };
#define VSQL_EXPR_HOOK(Type, Kind, snake) \
    VSQL_NODE_HOOK(Expr, Type, snake)     \
    t.expr_hooks = t.expr_hooks || VSQL_DECLARES(visit_##snake);
#define VSQL_RELATION_HOOK(Type, Kind, snake) VSQL_NODE_HOOK(Relation, Type, snake)
#define VSQL_BODY_HOOK(Type, Kind, snake) VSQL_NODE_HOOK(QueryBody, Type, snake)
#define VSQL_STATEMENT_HOOK(Type, Kind, snake) VSQL_NODE_HOOK(Statement, Type, snake)
        t.expr_hooks = t.around[detail::kExprHooks];
        VSQL_EXPR_NODES(VSQL_EXPR_HOOK)
        VSQL_RELATION_NODES(VSQL_RELATION_HOOK)
        VSQL_BODY_NODES(VSQL_BODY_HOOK)
        VSQL_STATEMENT_NODES(VSQL_STATEMENT_HOOK)
#undef VSQL_EXPR_HOOK
#undef VSQL_RELATION_HOOK
#undef VSQL_BODY_HOOK
#undef VSQL_STATEMENT_HOOK
#undef VSQL_NODE_HOOK
#define VSQL_PART_HOOK(Type, snake)                                                                         \
    if constexpr (VSQL_DECLARES(visit_##snake))                                                              \
        t.visit[detail::walk_type_id<Type>] = [](void* v, void* at) { return self_of(v).visit_##snake(part_at<Type>(at)); };
        VSQL_PART_HOOK(Cte, cte)
        VSQL_PART_HOOK(Join, join)
        VSQL_PART_HOOK(FromItem, from_item)
        VSQL_PART_HOOK(SelectItem, select_item)
        VSQL_PART_HOOK(OrderByItem, order_by_item)
        VSQL_PART_HOOK(WindowSpec, window_spec)
#undef VSQL_PART_HOOK
        return t;
    }
#undef VSQL_DECLARES

    detail::WalkEngine<Mutable>& engine() {
        static constexpr detail::HookTable hooks = make_hooks();
        engine_.bind(static_cast<Derived*>(this), &hooks, detail::rule_table_of<Rule>());
        return engine_;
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
