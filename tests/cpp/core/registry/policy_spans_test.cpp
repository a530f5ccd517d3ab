/*
 * Tests whether a policy's sources are spread over the two branches of a set operation. The first
 * test passes sets of names directly; the second parses SQL and lets the registry's list of
 * multi-source policies choose what to check.
 */
#include "registry/policy_spans.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::parse_one;

const vsql::QueryBody& body_of(const vsql::Statement& s) { return *s.as<vsql::QueryStatement>()->query->body; }

// Keys are normalised, so the source written "B" matches the name b.
RelationNameSet names(std::initializer_list<const char*> list) {
    RelationNameSet out;
    for (auto n : list) out.insert(normalized_identifier_key(n));
    return out;
}

TEST(PolicySpans, PolicySourcesSpanBranches) {
    PolicyRecord policy;
    policy.sources = {"a", "B"};
    struct Case {
        RelationNameSet left, right;
        bool spans;
    };
    const std::vector<Case> cases = {
        {names({"a"}), names({"b"}), true},
        {names({"a", "b"}), names({"a", "b"}), false},
        {names({"a", "b"}), names({"c"}), true},
        {names({"a"}), names({"c"}), false},
        {names({}), names({"a", "b"}), true},
        {names({"main.a"}), names({"s.b"}), true},
        {names({"main.a", "b"}), names({"a", "main.b"}), false},
    };
    // The branches together must name both sources, and one of them must lack a source. {a, b}
    // against {c} therefore spans, since the right side lacks both, while {a, b} on both sides
    // does not.
    for (const auto& c : cases) EXPECT_EQ(policy_sources_span_branches(policy, c.left, c.right), c.spans);
    PolicyRecord same;
    same.sources = {"Orders", "\"orders\""};
    // Both spellings normalise to one name. One distinct source cannot be spread, even though the
    // right branch lacks it.
    EXPECT_FALSE(policy_sources_span_branches(same, names({"orders"}), names({"x"})));
}

std::shared_ptr<const CompiledPolicy> compiled_for_spans(std::vector<std::string> sources, bool active) {
    auto p = std::make_shared<CompiledPolicy>();
    p->record.sources = std::move(sources);
    p->active = active;
    return p;
}

TEST(PolicySpans, PolicySpansSetOperation) {
    PolicyRegistry registry;
    registry.compiled_policies.push_back(compiled_for_spans({"a"}, true));
    registry.compiled_policies.push_back(compiled_for_spans({"a", "b"}, false));
    // Filled by hand because the slots bypass registration. Slot 0 has one source and is not
    // listed.
    registry.source_sets.multi_source_policy_ids = {1};
    auto union_ab = parse_one("SELECT * FROM a UNION SELECT * FROM b");
    const auto& op = *body_of(*union_ab).as<vsql::SetOperation>();
    // The only multi-source policy is deleted.
    EXPECT_FALSE(policy_spans_set_operation(registry, *op.left, *op.right));
    registry.compiled_policies.push_back(compiled_for_spans({"a", "b"}, true));
    registry.source_sets.multi_source_policy_ids.push_back(2);
    EXPECT_TRUE(policy_spans_set_operation(registry, *op.left, *op.right));
    auto left_empty = parse_one("SELECT 1 UNION SELECT * FROM a JOIN b ON true");
    const auto& op2 = *body_of(*left_empty).as<vsql::SetOperation>();
    // The left branch reads no table, and the answer is false although the right one reads both
    // sources.
    EXPECT_FALSE(policy_spans_set_operation(registry, *op2.left, *op2.right));
}

}  // namespace
}  // namespace quorvel
