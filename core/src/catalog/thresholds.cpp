#include "catalog/thresholds.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

struct OperatorKind {
    ThresholdKind kind;
    bool strict;
};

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
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: decide between overflow and underflow by the position of
    // the first significant digit.
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    std::size_t k = 0;
    while (k < int_end && text[k] == '0') ++k;
    if (k < int_end) {
        position = static_cast<long long>(int_end - k);
    } else {
        std::size_t f = int_end + 1;
        long long zeros = 0;
        while (f < text.size() && text[f] == '0') ++f, ++zeros;
        position = -zeros;
    }
    return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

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

bool threshold_dominates(const ThresholdSpec& a, const ThresholdSpec& b) {
    if (a.key != b.key || a.kind != b.kind) return false;
    const bool tie_broken_by_strictness = std::abs(a.value - b.value) < kEpsilon && a.strict && !b.strict;
    switch (a.kind) {
        case ThresholdKind::LowerBound: return a.value > b.value || tie_broken_by_strictness;
        case ThresholdKind::UpperBound: return a.value < b.value || tie_broken_by_strictness;
        case ThresholdKind::Equal:
        case ThresholdKind::NotEqual: return a.value == b.value;
    }
    return false;
}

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

std::vector<PolicyRecord> prune_dominated_threshold_policies(const std::vector<PolicyRecord>& policies) {
    std::vector<bool> keep(policies.size(), true);
    // (key, kind) to the survivor's index and threshold.
    std::map<std::pair<std::string, ThresholdKind>, std::pair<std::size_t, ThresholdSpec>> survivors;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        if (policies[i].on_fail.tag() != Resolution::Tag::Remove) continue;
        std::optional<ThresholdSpec> t = parse_threshold_constraint(policies[i].constraint);
        if (!t) continue;
        auto group = std::make_pair(t->key, t->kind);
        const auto it = survivors.find(group);
        if (it == survivors.end()) {
            survivors.emplace(std::move(group), std::make_pair(i, std::move(*t)));
            continue;
        }
        auto& [s, u] = it->second;
        if (threshold_dominates(u, *t)) {
            keep[i] = false;
        } else if (threshold_dominates(*t, u)) {
            keep[s] = false;
            s = i;
            u = std::move(*t);
        }
    }
    std::vector<PolicyRecord> kept;
    for (std::size_t i = 0; i < policies.size(); ++i) {
        if (keep[i]) kept.push_back(policies[i]);
    }
    return kept;
}

}  // namespace quorvel
