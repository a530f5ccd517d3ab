// The tree walk of vsql/visitor.h, compiled once for reading and once for
// mutating walks.  A visitor class contributes only its table of hooks (the
// ones it declares) and its rule's table of entered fields; everything else
// a walk does is here.
#include "vsql/visitor.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vsql::detail {

namespace {

template <class T> inline constexpr bool has_plain_hook =
    std::is_same_v<T, Cte> || std::is_same_v<T, Join> || std::is_same_v<T, FromItem> ||
    std::is_same_v<T, SelectItem> || std::is_same_v<T, OrderByItem> || std::is_same_v<T, WindowSpec>;

template <class Base> inline constexpr HookBase hook_base =
    std::is_same_v<Base, Expr> ? kExprHooks
    : std::is_same_v<Base, Relation> ? kRelationHooks
    : std::is_same_v<Base, QueryBody> ? kBodyHooks
    : std::is_same_v<Base, Statement> ? kStatementHooks
                                      : kQueryHooks;

inline void* erased(const void* p) { return const_cast<void*>(p); }

// The number in the walk's tables of a polymorphic node is its base's first
// number plus its kind: its visit_ hook is found without a switch.
#define VSQL_WALK_COUNT(Type, Kind, snake) +1
inline constexpr std::size_t kExprKinds = 0 VSQL_EXPR_NODES(VSQL_WALK_COUNT);
inline constexpr std::size_t kRelationKinds = 0 VSQL_RELATION_NODES(VSQL_WALK_COUNT);
inline constexpr std::size_t kBodyKinds = 0 VSQL_BODY_NODES(VSQL_WALK_COUNT);
#undef VSQL_WALK_COUNT
template <class Base> inline constexpr std::size_t first_kind_id =
    std::is_same_v<Base, Expr> ? 0
    : std::is_same_v<Base, Relation> ? kExprKinds
    : std::is_same_v<Base, QueryBody> ? kExprKinds + kRelationKinds
                                      : kExprKinds + kRelationKinds + kBodyKinds;
#define VSQL_WALK_KIND_ID(Base, Type)                                                                  \
    static_assert(walk_type_id<Type> == first_kind_id<Base> + static_cast<std::size_t>(Type::static_kind), \
                  "the walk's tables number a base's nodes in the order of their kinds");
#define VSQL_WALK_EXPR_ID(Type, Kind, snake) VSQL_WALK_KIND_ID(Expr, Type)
#define VSQL_WALK_RELATION_ID(Type, Kind, snake) VSQL_WALK_KIND_ID(Relation, Type)
#define VSQL_WALK_BODY_ID(Type, Kind, snake) VSQL_WALK_KIND_ID(QueryBody, Type)
#define VSQL_WALK_STATEMENT_ID(Type, Kind, snake) VSQL_WALK_KIND_ID(Statement, Type)
VSQL_EXPR_NODES(VSQL_WALK_EXPR_ID)
VSQL_RELATION_NODES(VSQL_WALK_RELATION_ID)
VSQL_BODY_NODES(VSQL_WALK_BODY_ID)
VSQL_STATEMENT_NODES(VSQL_WALK_STATEMENT_ID)
#undef VSQL_WALK_KIND_ID
#undef VSQL_WALK_EXPR_ID
#undef VSQL_WALK_RELATION_ID
#undef VSQL_WALK_BODY_ID
#undef VSQL_WALK_STATEMENT_ID

// Whether a walk can go anywhere from a T: leaves (a column, a literal) have
// no fields to walk.
template <class T>
constexpr bool has_node_fields() {
    constexpr auto fields = T::fields();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (holds_nodes<std::remove_cvref_t<decltype(std::declval<T&>().*std::get<I>(fields))>> || ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

// The place of `Member` in T's fields().
template <class T, auto Member, std::size_t I = 0>
constexpr std::size_t field_index() {
    constexpr auto fields = T::fields();
    if constexpr (I == std::tuple_size_v<decltype(fields)>) {
        return I;
    } else {
        if constexpr (std::is_same_v<std::remove_cv_t<std::tuple_element_t<I, decltype(fields)>>, decltype(Member)>)
            if (std::get<I>(fields) == Member) return I;
        return field_index<T, Member, I + 1>();
    }
}

// Context: whether the visitor asks where its hooks stand (a walk of its
// own, so that others pay nothing for the context frames).  ExprHooks:
// whether it has a hook of its own for expressions (count_node, enter_expr,
// leave_expr or a visit_ hook of an expression kind); a walk of a visitor
// without one goes through expressions asking nothing (the hooks of the
// parts and queries in them are still asked).
template <bool Mutable, bool Context, bool ExprHooks = true>
struct Walker {
    WalkEngine<Mutable>& e;
    // Copies of the engine's binding: no hook can change them during a walk.
    void* const visitor = e.visitor_;
    const HookTable& hooks = *e.hooks_;
    const RuleEntry* const rule = e.rule_;

    template <class Base> using Slot = std::conditional_t<Mutable, std::unique_ptr<Base>&, const Base&>;
    // A cursor names a polymorphic node: its owning slot when mutating,
    // the node itself when reading.
    template <class Base> using Cursor = std::conditional_t<Mutable, std::unique_ptr<Base>*, const Base*>;
    template <class Base> static auto* node_of(Cursor<Base> c) {
        if constexpr (Mutable) return c->get(); else return c;
    }

    static constexpr bool context() { return Context; }

    void count() {
        if (auto h = hooks.count_node) h(visitor);
    }
    template <class Base>
    Walk enter(void* at) {
        auto h = hooks.enter[hook_base<Base>];
        return h ? h(visitor, at) : Walk::Continue;
    }
    template <class Base>
    void leave(void* at) {
        if (auto h = hooks.leave[hook_base<Base>]) h(visitor, at);
    }
    // The hook of a plain part; `list` is null for a part held alone.
    template <class T>
    Walk visit_plain(T& node, std::vector<std::remove_const_t<T>>* list, std::size_t index) {
        auto h = hooks.visit[walk_type_id<std::remove_const_t<T>>];
        if (!h) return Walk::Continue;
        if constexpr (Mutable) {
            Place<T> place{&node, list, index};
            return h(visitor, &place);
        } else {
            return h(visitor, erased(&node));
        }
    }

    template <class T>
    std::uint64_t mask_of(const T& node) const {
        static_assert(walk_type_id<T> < kWalkTypes, "a node type missing from WalkTypes");
        if (!rule) return ~std::uint64_t{0};
        const RuleEntry& entry = rule[walk_type_id<T>];
        return entry.mask_of ? entry.mask_of(&node) : entry.mask;
    }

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
        if constexpr (context()) e.context_.push_back({&node, &type_tag<std::remove_const_t<T>>, field});
    }
    void pop_context() {
        if constexpr (context()) e.context_.pop_back();
    }

    // The node at `cur` (not null) as far as its own hooks go: Stop, Skip
    // (or Replaced) when its fields are not to be walked, Continue when they
    // are; `gone` when its enter_ hook left the slot empty.
    template <class Base>
    Walk head(Cursor<Base> cur, bool& gone) {
        if constexpr (!ExprHooks && std::is_same_v<std::remove_const_t<Base>, Expr>) return Walk::Continue;
        Walk w = Walk::Continue;
        if (hooks.around[hook_base<Base>]) {
            count();
            w = enter<Base>(erased(cur));
            if (w == Walk::Stop) return w;
            if (!node_of<Base>(cur)) {
                gone = true;
                return w;
            }
        }
        if (w != Walk::Continue) return w;
        auto* n = node_of<Base>(cur);
        if (auto h = hooks.visit[first_kind_id<std::remove_const_t<Base>> + static_cast<std::size_t>(n->kind)])
            return h(visitor, erased(n));
        return Walk::Continue;
    }
    template <class Base>
    void tail(Cursor<Base> cur) {
        if constexpr (!ExprHooks && std::is_same_v<std::remove_const_t<Base>, Expr>) return;
        if (hooks.around[hook_base<Base>]) leave<Base>(erased(cur));
    }

    template <class Base>
    bool walk_poly(Cursor<Base> cur) {
        if (!node_of<Base>(cur)) return true;
        bool gone = false;
        Walk w = head<Base>(cur, gone);
        if (w == Walk::Stop) return false;
        if (gone) return true;
        if (w == Walk::Continue) {
            auto* n = node_of<Base>(cur);
            if constexpr (!std::is_same_v<decltype(chain_of(n)), int*>)
                if (chain_of(n)) return walk_chain<Base>(cur);
            if (!dispatch(*n, [&](auto& concrete) { return walk_fields(concrete); })) return false;
        }
        tail<Base>(cur);
        return true;
    }

    // A left-deep chain from its first node, whose hooks have let the walk
    // in: walked in a loop down its left operands, so that its length does
    // not grow the stack.
    template <class Base>
    bool walk_chain(Cursor<Base> cur) {
        // The chain nodes whose left operand is being walked, to walk their
        // right operand afterwards.
        InlineStack<Cursor<Base>, 8> spine;
        for (;;) {
            auto* chain = chain_of(node_of<Base>(cur));
            using Chain = std::remove_const_t<std::remove_pointer_t<decltype(chain)>>;
            constexpr std::size_t left = field_index<Chain, &Chain::left>();
            if (!(mask_of<Chain>(*chain) >> left & 1)) {
                // The rule leaves the left operand out: walk the rest of the
                // node's fields.
                if (!walk_fields(*chain)) return false;
                tail<Base>(cur);
                break;
            }
            spine.push_back(cur);
            push_context(*chain, &chain->left);
            if constexpr (Mutable) cur = &chain->left; else cur = chain->left.get();
            if (!node_of<Base>(cur)) break;
            bool gone = false;
            Walk w = head<Base>(cur, gone);
            if (w == Walk::Stop) return false;
            if (gone) break;
            if (w == Walk::Continue) {
                auto* n = node_of<Base>(cur);
                if (chain_of(n)) continue;
                if (!dispatch(*n, [&](auto& concrete) { return walk_fields(concrete); })) return false;
            }
            tail<Base>(cur);
            break;
        }
        while (!spine.empty()) {
            Cursor<Base> c = spine.back();
            spine.pop_back();
            auto* chain = chain_of(node_of<Base>(c));
            using Chain = std::remove_const_t<std::remove_pointer_t<decltype(chain)>>;
            constexpr std::size_t left = field_index<Chain, &Chain::left>();
            pop_context();
            // The fields after `left`, as the rule selects them.
            push_context(*chain, nullptr);
            bool ok = walk_members<left + 1>(*chain, mask_of<Chain>(*chain));
            pop_context();
            if (!ok) return false;
            tail<Base>(c);
        }
        return true;
    }

    // The fields of `node` from the From-th on, as `mask` selects them.
    template <std::size_t From, class T>
    bool walk_members(T& node, std::uint64_t mask) {
        using Plain = std::remove_const_t<T>;
        static constexpr auto fields = Plain::fields();
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = true;
            (
                [&] {
                    if constexpr (I >= From) {
                        using FieldT = std::remove_cvref_t<decltype(node.*std::get<I>(fields))>;
                        if constexpr (holds_nodes<FieldT>) {
                            if (!ok || !(mask >> I & 1)) return;
                            auto& field = node.*std::get<I>(fields);
                            if constexpr (context()) e.context_.back().field = &field;
                            ok = walk(field);
                        }
                    }
                }(),
                ...);
            return ok;
        }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    }

    template <class T>
    bool walk_fields(T& n) {
        if constexpr (!has_node_fields<std::remove_const_t<T>>()) return true;
        e.stack_floor_.check();
        const std::uint64_t mask = mask_of<std::remove_const_t<T>>(n);
        push_context(n, nullptr);
        bool ok = walk_members<0>(n, mask);
        pop_context();
        return ok;
    }

    bool walk_query(Slot<Query> slot) {
        count();
        if constexpr (Mutable) {
            Walk w = enter<Query>(&slot);
            if (w == Walk::Stop) return false;
            if (!slot) return true;
            if (w == Walk::Continue && !walk_fields(*slot)) return false;
            leave<Query>(&slot);
        } else {
            Walk w = enter<Query>(erased(&slot));
            if (w == Walk::Stop) return false;
            if (w == Walk::Continue && !walk_fields(slot)) return false;
            leave<Query>(erased(&slot));
        }
        return true;
    }

    // One element of a list: with its place when mutating.
    template <class T>
    bool walk_element(std::vector<T>& list, std::size_t i) requires(Mutable) {
        if constexpr (has_plain_hook<T>) {
            count();
            Walk w = visit_plain(list[i], &list, i);
            if (w == Walk::Stop) return false;
            return (w == Walk::Skip || w == Walk::Replaced) ? true : walk_fields(list[i]);
        } else {
            return walk(list[i]);
        }
    }

    template <class V>
    bool walk(V& v) {
        using T = std::remove_const_t<V>;
        if constexpr (is_vector<T>::value) {
            using Elem = typename T::value_type;
            if constexpr (Mutable && holds_nodes<Elem>) {
                auto& lists = e.lists_;
                // Room for the few lists a walk is inside at once, taken
                // once per walk rather than grown a frame at a time.
                if (lists.capacity() == 0) lists.reserve(16);
                lists.push_back({&v, {}});
                const std::size_t frame = lists.size() - 1;
                std::vector<std::size_t> fresh;
                bool ok = true;
                for (std::size_t i = 0; ok && i < v.size();) {
                    if (std::find(fresh.begin(), fresh.end(), i) != fresh.end()) {
                        ++i;
                        continue;
                    }
                    ok = walk_element(v, i);
                    bool erased_now = false;
                    if (!lists[frame].pending.empty()) {
                        auto pending = std::move(lists[frame].pending);
                        lists[frame].pending.clear();
                        for (auto& edit : pending) edit->apply(i, erased_now, fresh);
                    }
                    if (!erased_now) ++i;
                }
                lists.pop_back();
                return ok;
            } else {
                for (auto& x : v)
                    if (!walk(x)) return false;
                return true;
            }
        } else if constexpr (is_optional<T>::value) {
            return v ? walk(*v) : true;
        } else if constexpr (is_unique_ptr<T>::value) {
            using Pointee = typename T::element_type;
            if (!v) return true;
            if constexpr (PolymorphicNode<Pointee>) {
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
            count();
            Walk w = visit_plain(v, nullptr, 0);
            if (w == Walk::Stop) return false;
            return (w == Walk::Skip || w == Walk::Replaced) ? true : walk_fields(v);
        } else if constexpr (HasFields<T>) {
            return walk_fields(v);
        } else {
            return true;
        }
    }

    template <class... Ts>
    bool fields_of(std::size_t type, const void* node, TypeList<Ts...>) {
        bool ok = true;
        (
            [&] {
                if (type != walk_type_id<Ts>) return;
                using Node = std::conditional_t<Mutable, Ts, const Ts>;
                ok = walk_fields(*static_cast<Node*>(erased(node)));
            }(),
            ...);
        return ok;
    }
};

// Runs f with the walker of this engine's visitor.
template <bool Mutable, class F>
bool run(WalkEngine<Mutable>& engine, F f) {
    if (engine.hooks_->track_context) {
        Walker<Mutable, true> walker{engine};
        return f(walker);
    }
    if (engine.hooks_->expr_hooks) {
        Walker<Mutable, false> walker{engine};
        return f(walker);
    }
    Walker<Mutable, false, false> walker{engine};
    return f(walker);
}

}  // namespace

template <bool Mutable>
bool WalkEngine<Mutable>::from_item(Ref<FromItem> f) {
    return run(*this, [&](auto& w) { return w.walk(f); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::select_item(Ref<SelectItem> s) {
    return run(*this, [&](auto& w) { return w.walk(s); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::expr_slot(Ref<ExprPtr> slot) {
    return run(*this, [&](auto& w) { return w.walk(slot); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::relation_slot(Ref<RelationPtr> slot) {
    return run(*this, [&](auto& w) { return w.walk(slot); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::body_slot(Ref<QueryBodyPtr> slot) {
    return run(*this, [&](auto& w) { return w.walk(slot); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::statement_slot(Ref<StatementPtr> slot) {
    return run(*this, [&](auto& w) { return w.walk(slot); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::query_slot(Ref<QueryPtr> slot) {
    return run(*this, [&](auto& w) { return w.walk(slot); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::query(const Query& q) requires(!Mutable) {
    return run(*this, [&](auto& w) { return w.walk_query(q); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::expr(const Expr& x) requires(!Mutable) {
    return run(*this, [&](auto& w) { return w.template walk_poly<Expr>(&x); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::relation(const Relation& r) requires(!Mutable) {
    return run(*this, [&](auto& w) { return w.template walk_poly<Relation>(&r); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::body(const QueryBody& b) requires(!Mutable) {
    return run(*this, [&](auto& w) { return w.template walk_poly<QueryBody>(&b); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::statement(const Statement& s) requires(!Mutable) {
    return run(*this, [&](auto& w) { return w.template walk_poly<Statement>(&s); });
}
template <bool Mutable>
bool WalkEngine<Mutable>::fields(std::size_t type, const void* node) {
    return run(*this, [&](auto& w) { return w.fields_of(type, node, WalkTypes{}); });
}

template class WalkEngine<false>;
template class WalkEngine<true>;

}  // namespace vsql::detail
