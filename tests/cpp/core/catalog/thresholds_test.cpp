/*
 * Checks the path from constraint text to the removal of redundant threshold policies. A
 * constraint that compares an expression with a number is read into a threshold with a key, a
 * kind, a strictness flag and a value. Dominance then tells whether one threshold is tighter than
 * another on the same key, and pruning uses that relation to drop weaker policies. Constraints
 * that are not thresholds read as empty and survive pruning.
 */
#include "catalog/thresholds.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel {
namespace {

using K = ThresholdKind;

TEST(Thresholds, ReadFromConstraintText) {
    struct Case {
        std::string constraint;
        // Empty unless the whole text is one comparison with an unsigned number on the right; 3 <
        // sum(x) is not turned around. The key is the left side exactly as spelled, so (sum(x))
        // and sum(x) give different keys. Equal and NotEqual are marked strict too.
        std::optional<ThresholdSpec> threshold;
    };
    const std::vector<Case> cases = {
        {"sum(amount) > 100", ThresholdSpec{"sum(amount)", K::LowerBound, true, 100}},
        {"SUM(amount) >= 100", ThresholdSpec{"SUM(amount)", K::LowerBound, false, 100}},
        {"count(*) < 5", ThresholdSpec{"count(*)", K::UpperBound, true, 5}},
        {"max(x) <= 2.5", ThresholdSpec{"max(x)", K::UpperBound, false, 2.5}},
        {"sum(x) = 3", ThresholdSpec{"sum(x)", K::Equal, true, 3}},
        {"sum(x) != 3", ThresholdSpec{"sum(x)", K::NotEqual, true, 3}},
        {"sum(x) <> 3", ThresholdSpec{"sum(x)", K::NotEqual, true, 3}},
        {"(sum(x)) > 3", ThresholdSpec{"(sum(x))", K::LowerBound, true, 3}},
        {"my_fn(x) > 3", ThresholdSpec{"my_fn(x)", K::LowerBound, true, 3}},
        {"sum(a) - sum(b) > 0", ThresholdSpec{"sum(a) - sum(b)", K::LowerBound, true, 0}},
        {"count(DISTINCT \"Amount\") > 1e3", ThresholdSpec{"count(DISTINCT \"Amount\")", K::LowerBound, true, 1000}},
        {"t.x > 1 AS alias_dropped", ThresholdSpec{"t.x", K::LowerBound, true, 1}},
        {"sum(x) > .5", ThresholdSpec{"sum(x)", K::LowerBound, true, 0.5}},
        {"sum(x) <=> 3", std::nullopt},
        {"(sum(x) > 3)", std::nullopt},
        {"sum(x) > 3 AND max(x) > 1", std::nullopt},
        {"NOT sum(x) > 3", std::nullopt},
        {"3 < sum(x)", std::nullopt},
        {"sum(x) > -3", std::nullopt},
        {"sum(x) > '3'", std::nullopt},
        {"sum(x) > NULL", std::nullopt},
        {"sum(x) > TRUE", std::nullopt},
        {"sum(x) > y", std::nullopt},
        {"sum(", std::nullopt},
        {"sum(x) > 1; SELECT 2", std::nullopt},
        {"", std::nullopt},
        {"*", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_threshold_constraint(c.constraint), c.threshold) << c.constraint;
    }
    const auto huge = parse_threshold_constraint("sum(x) > 1e999");
    ASSERT_TRUE(huge.has_value());
    // A number too large for a double is still accepted as a threshold, with infinity as its
    // value.
    EXPECT_TRUE(std::isinf(huge->value));
}

TEST(Thresholds, DecimalNumbers) {
    struct Case {
        std::string text;
        // Empty when the text is not a plain decimal number. Digits may be absent on one side of
        // the point but not on both, and an exponent needs digits. Signs are refused, which agrees
        // with sum(x) > -3 not being a threshold above.
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"0", 0.0},         {"100", 100.0},     {"2.5", 2.5},   {".5", 0.5},        {"5.", 5.0},
        {"1e3", 1000.0},    {"1E-2", 0.01},     {"1e+2", 100.0}, {"0001.50", 1.5},  {"1e-999", 0.0},
        {"0.000e999", 0.0}, {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
        {"-1", std::nullopt}, {"+1", std::nullopt}, {"'3'", std::nullopt}, {"0x10", std::nullopt},
        {"1_000", std::nullopt}, {"inf", std::nullopt}, {"1.2.3", std::nullopt},
    };
    // The comparison is exact, so 1E-2 must give the same double as the literal 0.01. Too small a
    // number becomes zero (1e-999), and zero digits stay zero whatever the exponent (0.000e999).
    for (const Case& c : cases) EXPECT_EQ(parse_decimal_number(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isinf(*parse_decimal_number("123e400")));
    // The leading zeros take away only three powers of ten: 0.001e312 is 1e309, still above the
    // largest double of about 1.8e308.
    EXPECT_TRUE(std::isinf(*parse_decimal_number("0.001e312")));
}

TEST(Thresholds, Dominance) {
    auto t = [](std::string key, K kind, bool strict, double value) { return ThresholdSpec{key, kind, strict, value}; };
    struct Case {
        ThresholdSpec a, b;
        // True when meeting a also guarantees b, for lower and upper bounds on the same key: x >
        // 20 implies x > 10, and x < 5 implies x < 7. At equal values only a strict bound over a
        // non-strict one counts, so a threshold never dominates itself. Keys are compared with
        // letter case, so sum(Amount) and sum(amount) stay apart.
        bool a_dominates_b;
    };
    const std::vector<Case> cases = {
        {t("sum(x)", K::LowerBound, true, 20), t("sum(x)", K::LowerBound, true, 10), true},
        {t("sum(x)", K::LowerBound, true, 10), t("sum(x)", K::LowerBound, true, 20), false},
        {t("sum(x)", K::LowerBound, true, 10), t("sum(x)", K::LowerBound, false, 10), true},
        {t("sum(x)", K::LowerBound, false, 10), t("sum(x)", K::LowerBound, true, 10), false},
        {t("sum(x)", K::LowerBound, false, 10), t("sum(x)", K::LowerBound, false, 10), false},
        {t("sum(x)", K::UpperBound, true, 5), t("sum(x)", K::UpperBound, true, 7), true},
        {t("sum(x)", K::UpperBound, true, 5), t("sum(x)", K::UpperBound, false, 5), true},
        {t("sum(x)", K::UpperBound, true, 7), t("sum(x)", K::UpperBound, true, 5), false},
        // Equal and NotEqual never dominate, not even at the same value.
        {t("sum(x)", K::Equal, true, 5), t("sum(x)", K::Equal, true, 7), false},
        {t("sum(x)", K::Equal, true, 7), t("sum(x)", K::Equal, true, 5), false},
        {t("sum(x)", K::Equal, true, 5), t("sum(x)", K::Equal, true, 5), false},
        {t("sum(x)", K::NotEqual, true, 5), t("sum(x)", K::NotEqual, true, 7), false},
        {t("sum(x)", K::NotEqual, true, 5), t("sum(x)", K::NotEqual, true, 5), false},
        // Different keys or kinds never dominate.
        {t("max(x)", K::LowerBound, true, 20), t("sum(x)", K::LowerBound, true, 10), false},
        {t("sum(Amount)", K::LowerBound, true, 2), t("sum(amount)", K::LowerBound, true, 1), false},
        {t("sum(x)", K::LowerBound, true, 20), t("sum(x)", K::UpperBound, true, 10), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threshold_dominates(c.a, c.b), c.a_dominates_b) << c.a.key << " " << c.a.value << " " << c.b.value;
    }
}

// The defaults give policies the same sources and the same resolution, so that cases differ only
// in their constraint unless they say otherwise. Pruning compares those two fields as well.
PolicyRecord threshold_policy(std::string constraint, Resolution on_fail = Resolution::remove(),
                    std::vector<std::string> sources = {"t"}) {
    PolicyRecord r;
    r.sources = std::move(sources);
    r.constraint = std::move(constraint);
    r.on_fail = std::move(on_fail);
    return r;
}

TEST(Thresholds, PruneDominatedPolicies) {
    struct Case {
        std::vector<PolicyRecord> in;
        // The surviving constraints in input order. Identical policies both stay, because neither
        // dominates the other. With >= 10 twice and then > 10, one >= 10 remains beside the
        // stricter policy. For < 5, < 3, < 4, < 1 only the tightest bound, < 1, is left. A kill
        // policy is not dropped in favour of a remove policy, even when its bound is weaker, and
        // source names match in any letter case, as Orders and orders do.
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{threshold_policy("sum(x) > 10"), threshold_policy("sum(x) > 20")}, {"sum(x) > 20"}},
        {{threshold_policy("sum(x) > 20"), threshold_policy("sum(x) > 10")}, {"sum(x) > 20"}},
        {{threshold_policy("sum(x) >= 10"), threshold_policy("sum(x) > 10")}, {"sum(x) > 10"}},
        {{threshold_policy("sum(x) > 10"), threshold_policy("sum(x) >= 10")}, {"sum(x) > 10"}},
        {{threshold_policy("sum(x) >= 10"), threshold_policy("sum(x) >= 10")}, {"sum(x) >= 10", "sum(x) >= 10"}},
        {{threshold_policy("sum(x) >= 10"), threshold_policy("sum(x) >= 10"), threshold_policy("sum(x) > 10")}, {"sum(x) >= 10", "sum(x) > 10"}},
        // Thresholds on different expressions stand side by side.
        {{threshold_policy("sum(x) > 10"), threshold_policy("max(x) > 20")}, {"sum(x) > 10", "max(x) > 20"}},
        {{threshold_policy("sum(x) = 5"), threshold_policy("sum(x) = 7")}, {"sum(x) = 5", "sum(x) = 7"}},
        {{threshold_policy("sum(x) <> 5"), threshold_policy("sum(x) <> 7")}, {"sum(x) <> 5", "sum(x) <> 7"}},
        {{threshold_policy("sum(x) = 5"), threshold_policy("sum(x) = 5")}, {"sum(x) = 5", "sum(x) = 5"}},
        {{threshold_policy("sum(x) <> 5"), threshold_policy("sum(x) <> 5")}, {"sum(x) <> 5", "sum(x) <> 5"}},
        {{threshold_policy("sum(x) > 10"), threshold_policy("sum(x) < 5")}, {"sum(x) > 10", "sum(x) < 5"}},
        {{threshold_policy("sum(x) > 10", Resolution::kill()), threshold_policy("sum(x) > 20")}, {"sum(x) > 10", "sum(x) > 20"}},
        {{threshold_policy("t.a = 'x'"), threshold_policy("bad("), threshold_policy("sum(x) > 1")}, {"t.a = 'x'", "bad(", "sum(x) > 1"}},
        {{threshold_policy("sum(x) < 5"), threshold_policy("sum(x) < 3"), threshold_policy("sum(x) < 4"), threshold_policy("sum(x) < 1")}, {"sum(x) < 1"}},
        // The same text over other tables bounds another expression.
        {{threshold_policy("count(*) > 5", Resolution::remove(), {"orders"}),
          threshold_policy("count(*) > 10", Resolution::remove(), {"items"})},
         {"count(*) > 5", "count(*) > 10"}},
        {{threshold_policy("count(*) > 5", Resolution::remove(), {"Orders"}),
          threshold_policy("count(*) > 10", Resolution::remove(), {"orders"})},
         {"count(*) > 10"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> kept;
        // Only the constraint texts are collected, so a change to another field of a kept policy
        // would not show here.
        for (const PolicyRecord& r : prune_dominated_threshold_policies(c.in)) kept.push_back(r.constraint);
        // The label is the first input constraint; the empty check is needed because front() on an
        // empty vector is undefined.
        EXPECT_EQ(kept, c.kept) << (c.in.empty() ? "" : c.in.front().constraint);
    }
}

}  // namespace
}  // namespace quorvel
