// Thresholds of policy constraints (an expression compared with a number)
// and the dominance rule between REMOVE policies that bound the same
// expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

enum class ThresholdKind : std::uint8_t { LowerBound = 0, UpperBound = 1, Equal = 2, NotEqual = 3 };

struct ThresholdSpec {
    // The left side of the comparison as the printer renders it, aggregate
    // calls included: only thresholds on the same expression compare.
    std::string key;
    ThresholdKind kind = ThresholdKind::LowerBound;
    bool strict = false;
    double value = 0.0;

    friend bool operator==(const ThresholdSpec&, const ThresholdSpec&) = default;
};

// The threshold of `left op number` with op one of > >= < <= = <>; nothing
// for any other form.
std::optional<ThresholdSpec> threshold_of_comparison(const vsql::Expr& expr);

// The threshold of a constraint text read alone (DuckDB grammar and
// built-in aggregates); nothing when it does not parse.
std::optional<ThresholdSpec> parse_threshold_constraint(std::string_view constraint);

// True when a makes b redundant: same key and kind, and a bound at least as
// strong. Equal and NotEqual thresholds never dominate.
bool threshold_dominates(const ThresholdSpec& a, const ThresholdSpec& b);

// One policy offered to the dominance rule: its record and the threshold it
// takes part with (nothing for a policy that takes no part: not REMOVE, no
// threshold, or one its caller keeps out).
struct DominanceEntry {
    const PolicyRecord* record = nullptr;
    std::optional<ThresholdSpec> threshold;
};

// For each entry, whether another entry's threshold dominates it. Only
// entries whose policies read their constraint in the same terms (the same
// sources, aliases, sink and dimensions) are compared: the same expression
// text means the same expression only then. Of equal thresholds the first
// dominates where the rule says one does.
std::vector<bool> dominated_entries(const std::vector<DominanceEntry>& entries);

// Whether a's threshold dominates b's, both read in the same terms.
bool entry_dominates(const DominanceEntry& a, const DominanceEntry& b);

// Copies of the policies left after dropping every REMOVE policy whose
// threshold another REMOVE policy's threshold dominates, in input order.
std::vector<PolicyRecord> prune_dominated_threshold_policies(const std::vector<PolicyRecord>& policies);

// Reads the decimal text of a number literal: digits with an optional
// fraction and exponent; magnitudes beyond the range read as infinity.
std::optional<double> parse_decimal_number(std::string_view text);

}  // namespace quorvel
