/*
 * Reads a policy constraint such as `max(x) > 10` as a bound on an expression and finds the
 * policies that a stricter bound makes needless. `parse_threshold_constraint` parses the text as a
 * SELECT item and hands the expression to `threshold_of_comparison`, which gets the number through
 * `parse_decimal_number`. `dominated_entries` then compares bounds inside groups that share
 * expression text, kind and terms, and `prune_dominated_threshold_policies` copies the policies
 * left unmarked. A policy whose constraint has no readable threshold is kept.
 */
#include "catalog/thresholds.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "base/identifiers.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

// The gap between 1.0 and the next double, used as an absolute tolerance. Between values of 1.0 or
// more, neighbouring doubles lie at least this far apart, so there a tie needs equal values.
constexpr double kEpsilon = 2.220446049250313e-16;

// ASCII digits alone, with no call to `std::isdigit`, which needs its argument in the range of
// unsigned char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct OperatorKind {
    ThresholdKind kind;
    bool strict;
};

// Equal and NotEqual carry strict = true, but `threshold_dominates` returns false for them
// whatever the flag says. Any other operator gives nothing, so `x > 1 AND x < 5` as a whole has no
// threshold.
std::optional<OperatorKind> comparison_kind(vsql::BinaryOperator op) {
    using O = vsql::BinaryOperator;
    switch (op) {
        case O::Gt: return OperatorKind{ThresholdKind::LowerBound, true};
        case O::GtEq: return OperatorKind{ThresholdKind::LowerBound, false};
        case O::Lt: return OperatorKind{ThresholdKind::UpperBound, true};
        case O::LtEq: return OperatorKind{ThresholdKind::UpperBound, false};
        case O::Eq: return OperatorKind{ThresholdKind::Equal, true};
        case O::NotEq: return OperatorKind{ThresholdKind::NotEqual, true};
        default: return std::nullopt;
    }
}

}  // namespace

// The shape is checked by hand first because `std::from_chars` would also take `inf`, `nan` and a
// leading minus. `12.5e1` reads as 125 and `.5` as 0.5, while `-3`, `.` and `1e` give nothing.
std::optional<double> parse_decimal_number(std::string_view text) {
    // Shape check: digits [. digits] [e [+-] digits], with a digit in the mantissa.
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
    const std::size_t int_end = i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t exp_start = i;
        while (i < text.size() && is_digit(text[i])) {
            // Growth stops once the exponent has reached a million, so it stays below ten million
            // and cannot overflow. The loop still consumes further digits, which the end-of-text
            // check needs.
            if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == exp_start) return std::nullopt;
        if (negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
    // When out of range, `from_chars` leaves `value` unchanged, so the result has to come from the
    // digits themselves.
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: decide between overflow and underflow by the position of
    // the first significant digit.
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    std::size_t k = 0;
    while (k < int_end && text[k] == '0') ++k;
    if (k < int_end) {
        position = static_cast<long long>(int_end - k);
    } else {
        // Zero is never out of range, so without a significant integer digit there must be a point
        // at `int_end` and a nonzero digit somewhere after it.
        std::size_t f = int_end + 1;
        long long zeros = 0;
        while (f < text.size() && text[f] == '0') ++f, ++zeros;
        position = -zeros;
    }
    // `123e400` has position 3, and 403 is above 0, so it reads as infinity; `0.001e-400` has
    // position -2, and -402 reads as 0.0.
    return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// The number must stand on the right: `10 < x` is not turned round and gives nothing. The literal
// is judged by its printed text, so one that does not print as a plain decimal gives nothing
// either.
std::optional<ThresholdSpec> threshold_of_comparison(const vsql::Expr& expr) {
    const auto* binary = expr.as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left || !binary->right) return std::nullopt;
    const std::optional<OperatorKind> kind = comparison_kind(binary->op);
    if (!kind) return std::nullopt;
    const auto* literal = binary->right->as<vsql::Literal>();
    if (literal == nullptr) return std::nullopt;
    const std::optional<double> value = parse_decimal_number(vsql::to_sql(*literal));
    if (!value) return std::nullopt;
    ThresholdSpec spec;
    spec.key = vsql::to_sql(*binary->left);
    spec.kind = kind->kind;
    spec.strict = kind->strict;
    spec.value = *value;
    return spec;
}

// A higher lower bound or a lower upper bound is the stricter one: `x > 10` dominates `x > 5`. At
// a tie `x > 5` dominates `x >= 5`, while two identical bounds dominate in neither direction.
bool threshold_dominates(const ThresholdSpec& a, const ThresholdSpec& b) {
    if (a.key != b.key || a.kind != b.kind) return false;
    const bool tie_broken_by_strictness = std::abs(a.value - b.value) < kEpsilon && a.strict && !b.strict;
    switch (a.kind) {
        case ThresholdKind::LowerBound: return a.value > b.value || tie_broken_by_strictness;
        case ThresholdKind::UpperBound: return a.value < b.value || tie_broken_by_strictness;
        // Neither of two equalities (or inequalities) implies the other;
        // both stay, even at the same value.
        case ThresholdKind::Equal:
        case ThresholdKind::NotEqual: return false;
    }
    return false;
}

// The added SELECT makes the constraint a projection item, so the statement parser can read it. A
// failed parse is not an error here, it just leaves the policy without a threshold.
std::optional<ThresholdSpec> parse_threshold_constraint(std::string_view constraint) {
    Result<vsql::StatementPtr, SqlParseError> parsed =
        parse_single_statement("SELECT " + std::string(constraint), SqlDialect::DuckDb);
    if (!parsed) return std::nullopt;
    const auto* statement = parsed.value()->as<vsql::QueryStatement>();
    if (statement == nullptr || !statement->query || !statement->query->body) return std::nullopt;
    const auto* select = statement->query->body->as<vsql::Select>();
    if (select == nullptr || select->projection.empty()) return std::nullopt;
    const vsql::ExprPtr& first = select->projection.front().expr;
    if (!first || first->kind == vsql::ExprKind::Wildcard) return std::nullopt;
    return threshold_of_comparison(*first);
}

namespace {

// Sorted so that two maps with the same entries give the same list, whatever order they iterate
// in.
std::vector<std::string> sorted_pairs(const NameMap& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(normalize_identifier(key) + "=" + normalize_identifier(value));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) out.push_back(normalize_identifier(name));
    std::sort(out.begin(), out.end());
    return out;
}

std::string optional_name(const std::optional<std::string>& name) {
    return name ? normalize_identifier(*name) : std::string();
}

// What the names of a constraint text stand for.
using Terms = std::tuple<std::vector<std::string>, std::vector<std::string>, std::string, std::string,
                         std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>;

// Names are normalised and sorted, so neither spelling differences that normalisation removes nor
// list order keep two records apart. Repeats are kept: a source listed twice differs from one
// listed once.
Terms terms_of(const PolicyRecord& record) {
    return Terms{sorted_names(record.sources),          sorted_pairs(record.source_aliases),
                 optional_name(record.sink),            optional_name(record.sink_alias),
                 sorted_names(record.dimension_tables), sorted_pairs(record.dimension_aliases),
                 sorted_pairs(record.dimension_queries)};
}

}  // namespace

// Both thresholds are tested before they are dereferenced, and the terms, which cost string copies
// and sorts, are built last.
bool entry_dominates(const DominanceEntry& a, const DominanceEntry& b) {
    return a.threshold && b.threshold && threshold_dominates(*a.threshold, *b.threshold) &&
           terms_of(*a.record) == terms_of(*b.record);
}

// One pass compares each threshold with the strictest of its group so far. For `x > 5`, `x > 10`,
// `x >= 10` in the same terms, the second displaces and marks the first, then marks the third:
// true, false, true.
std::vector<bool> dominated_entries(const std::vector<DominanceEntry>& entries) {
    std::vector<bool> dominated(entries.size(), false);
    // One threshold dominates none (a scope's usual case: one bound among
    // its table's policies); the groups are built only for two or more.
    const auto bounded = std::count_if(entries.begin(), entries.end(),
                                       [](const DominanceEntry& entry) { return entry.threshold.has_value(); });
    if (bounded < 2) return dominated;
    using Group = std::tuple<std::string, ThresholdKind, Terms>;
    // Per group, the position and threshold of the strictest entry so far.
    std::map<Group, std::pair<std::size_t, ThresholdSpec>> representatives;
    for (std::size_t p = 0; p < entries.size(); ++p) {
        const std::optional<ThresholdSpec>& threshold = entries[p].threshold;
        if (!threshold) continue;
        Group group{threshold->key, threshold->kind, terms_of(*entries[p].record)};
        const auto it = representatives.find(group);
        if (it == representatives.end()) {
            representatives.emplace(std::move(group), std::make_pair(p, *threshold));
            continue;
        }
        // References into the map entry, so the assignments below replace the group's
        // representative in place.
        auto& [position, representative] = it->second;
        if (threshold_dominates(representative, *threshold)) {
            dominated[p] = true;
        } else if (threshold_dominates(*threshold, representative)) {
            dominated[position] = true;
            position = p;
            representative = *threshold;
        }
    }
    return dominated;
}

// An entry is made for every policy, with or without a threshold, so that positions in `dominated`
// match positions in `policies`.
std::vector<PolicyRecord> prune_dominated_threshold_policies(const std::vector<PolicyRecord>& policies) {
    std::vector<DominanceEntry> entries;
    entries.reserve(policies.size());
    for (const PolicyRecord& policy : policies) {
        DominanceEntry entry{&policy, std::nullopt};
        if (filters_rows(policy.on_fail))
            entry.threshold = parse_threshold_constraint(policy.constraint);
        entries.push_back(std::move(entry));
    }
    const std::vector<bool> dominated = dominated_entries(entries);
    std::vector<PolicyRecord> kept;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        if (!dominated[i]) kept.push_back(policies[i]);
    }
    return kept;
}

}  // namespace quorvel
