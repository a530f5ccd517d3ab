// Every member of a syntax-tree node is listed in its `fields()`: the deep
// copy, the structural equality and every walk see a node only through that
// list, so a member left out of it is silently dropped by a copy and skipped
// by every walk. The listed members, laid out by their offsets, must tile the
// node: a gap wider than alignment padding holds a member the list forgot.
// (A member small enough to hide in padding escapes this check.) The node
// kinds come from the kind lists and the value types from the fields of the
// nodes, so a node or field added later is checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "vsql/ast.h"

namespace vsql {
namespace {

template <class T>
concept HasFields = requires { T::fields(); };

template <class T> struct Element { using type = T; };
template <class T> struct Element<std::vector<T>> : Element<T> {};
template <class T> struct Element<std::optional<T>> : Element<T> {};
template <class T> struct Element<std::unique_ptr<T>> : Element<T> {};

struct Slot {
    std::size_t offset;
    std::size_t size;
    std::size_t align;
};

std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

struct Checker {
    std::set<std::string> seen;
    std::vector<std::string> faults;

    template <class T>
    void check(const char* name) {
        if (!seen.insert(typeid(T).name()).second) return;
        auto node = std::make_unique<T>();
        const char* base = reinterpret_cast<const char*>(node.get());
        std::size_t start = 0;
        if constexpr (requires { node->kind; node->template is<T>(); }) {
            // A polymorphic node: its own members follow the base's kind.
            start = static_cast<std::size_t>(reinterpret_cast<const char*>(&node->kind) - base) + sizeof(node->kind);
        }
        std::vector<Slot> slots;
        std::apply([&](auto... member) { (add(slots, *node, base, member), ...); }, T::fields());
        std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
        std::size_t cursor = start;
        for (const Slot& s : slots) {
            if (s.offset != align_up(cursor, s.align) && s.offset != cursor) {
                faults.push_back(std::string(name) + ": bytes " + std::to_string(cursor) + " to " +
                                 std::to_string(s.offset) + " hold a member missing from fields()");
            }
            cursor = std::max(cursor, s.offset + s.size);
        }
        if (align_up(cursor, alignof(T)) != sizeof(T)) {
            faults.push_back(std::string(name) + ": bytes " + std::to_string(cursor) + " to " +
                             std::to_string(sizeof(T)) + " hold a member missing from fields()");
        }
        // The value types a node holds are checked in turn.
        std::apply([&](auto... member) { (visit_member_type(member), ...); }, T::fields());
    }

    template <class T, class M, class C>
    static void add(std::vector<Slot>& slots, const T& node, const char* base, M C::*member) {
        const char* at = reinterpret_cast<const char*>(&(node.*member));
        slots.push_back({static_cast<std::size_t>(at - base), sizeof(M), alignof(M)});
    }

    template <class M, class C>
    void visit_member_type(M C::*) {
        using E = typename Element<M>::type;
        if constexpr (HasFields<E> && std::is_default_constructible_v<E> && !std::is_abstract_v<E>) {
            check<E>(typeid(E).name());
        }
    }
};

TEST(NodeFields, EveryMemberOfEveryNodeIsListed) {
    Checker checker;
    std::size_t kinds = 0;
#define VSQL_CHECK_NODE(Type, Kind, snake) \
    checker.check<Type>(#Type);            \
    ++kinds;
    VSQL_EXPR_NODES(VSQL_CHECK_NODE)
    VSQL_RELATION_NODES(VSQL_CHECK_NODE)
    VSQL_BODY_NODES(VSQL_CHECK_NODE)
    VSQL_STATEMENT_NODES(VSQL_CHECK_NODE)
#undef VSQL_CHECK_NODE
    checker.check<Query>("Query");
    for (const std::string& fault : checker.faults) ADD_FAILURE() << fault;
    // The walk reached the value types too, not only the node kinds.
    EXPECT_GT(checker.seen.size(), kinds + 1);
}

// The check itself finds a member left out of a list.
struct Forgetful {
    std::string listed;
    std::vector<int> forgotten;
    bool flag = false;
    static constexpr auto fields() { return std::tuple{&Forgetful::listed, &Forgetful::flag}; }
};

TEST(NodeFields, AMemberLeftOutOfTheListIsFound) {
    Checker checker;
    checker.check<Forgetful>("Forgetful");
    ASSERT_EQ(checker.faults.size(), 1u);
    EXPECT_NE(checker.faults[0].find("Forgetful"), std::string::npos);
}

}  // namespace
}  // namespace vsql
