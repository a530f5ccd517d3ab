/*
 * Evaluates the row counts a query writes in LIMIT, OFFSET and FETCH, and splits a limited query
 * into an inner one that reads a window and an outer one that skips and counts. Counts are folded
 * bottom-up into 64-bit integers, where an empty result means "not a known constant" and is kept
 * apart from zero. widen_to_the_window builds on that folding: it first refuses what it cannot
 * widen, then computes the window, and only then moves the original limits outward, so a refusal
 * leaves both queries unchanged.
 */
#include "rewriter/predicates/row_windows.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "sql/builders.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// Fractions, exponents and digit separators give nothing, since every character left after the
// sign and the 0x prefix must be a digit of the base. For example "-0x1F" drops the sign, then the
// prefix, and reads 1F in base 16 as -31.
std::optional<std::int64_t> literal_integer(const vsql::Literal& literal) {
    if (literal.literal_kind != vsql::LiteralKind::Number) return std::nullopt;
    std::string_view digits = literal.value;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    const auto digit = [base](char c) { return (c >= '0' && c <= '9') || (base == 16 && std::isxdigit(static_cast<unsigned char>(c))); };
    // Fifteen digits fit in 64 bits even in base 16 (below 2^60), so stoll cannot throw out of
    // range and the negation cannot overflow.
    if (digits.empty() || digits.size() > 15 || !std::all_of(digits.begin(), digits.end(), digit)) return std::nullopt;
    const std::int64_t value = std::stoll(std::string(digits), nullptr, base);
    return negative ? -value : value;
}

// Parentheses keep a written expression whole when it becomes an operand of a larger one, whatever
// operators it holds.
vsql::ExprPtr grouped(vsql::ExprPtr e) {
    auto nested = std::make_unique<vsql::NestedExpr>();
    nested->inner = std::move(e);
    return nested;
}

// An absent count is not zero, so FETCH FIRST ROW ONLY, which has no count expression, is not
// taken for an empty result.
bool is_zero(const vsql::ExprPtr& count) {
    const std::optional<std::int64_t> value = count ? constant_row_count(*count) : std::nullopt;
    return value && *value == 0;
}

// Number literals under +, -, *, unary signs and parentheses.
bool number_arithmetic(const vsql::Expr& expr) {
    // The recursion follows the depth of the written expression, so stack room is checked at every
    // level.
    vsql::check_stack_room();
    if (const auto* literal = expr.as<vsql::Literal>()) return literal->literal_kind == vsql::LiteralKind::Number;
    if (const auto* nested = expr.as<vsql::NestedExpr>()) return nested->inner && number_arithmetic(*nested->inner);
    if (const auto* unary = expr.as<vsql::UnaryExpr>()) {
        return unary->operand && (unary->op == vsql::UnaryOperator::Minus || unary->op == vsql::UnaryOperator::Plus) &&
               number_arithmetic(*unary->operand);
    }
    const auto* binary = expr.as<vsql::BinaryExpr>();
    return binary != nullptr && binary->left && binary->right &&
           (binary->op == vsql::BinaryOperator::Plus || binary->op == vsql::BinaryOperator::Minus ||
            binary->op == vsql::BinaryOperator::Multiply) &&
           number_arithmetic(*binary->left) && number_arithmetic(*binary->right);
}

RewriteError window_refusal(std::string message) { return unsupported_statement_error(message); }

}  // namespace

// Folds recursively, and one part that is not constant makes the whole unknown: (2 + 3) * 4 gives
// 20, while 2 + x gives nothing. Unlike number_arithmetic it rejects 0.5, which is a number but no
// integer count.
std::optional<std::int64_t> constant_row_count(const vsql::Expr& expr) {
    if (const auto* literal = expr.as<vsql::Literal>()) return literal_integer(*literal);
    if (const auto* nested = expr.as<vsql::NestedExpr>()) {
        return nested->inner ? constant_row_count(*nested->inner) : std::nullopt;
    }
    if (const auto* unary = expr.as<vsql::UnaryExpr>()) {
        if (!unary->operand || (unary->op != vsql::UnaryOperator::Minus && unary->op != vsql::UnaryOperator::Plus)) {
            return std::nullopt;
        }
        const std::optional<std::int64_t> value = constant_row_count(*unary->operand);
        if (!value) return std::nullopt;
        return unary->op == vsql::UnaryOperator::Minus ? -*value : *value;
    }
    const auto* binary = expr.as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left || !binary->right) return std::nullopt;
    const std::optional<std::int64_t> left = constant_row_count(*binary->left);
    const std::optional<std::int64_t> right = left ? constant_row_count(*binary->right) : std::nullopt;
    if (!right) return std::nullopt;
    std::int64_t out = 0;
    // Starting as true makes every operator the switch does not handle, such as division, end as
    // unknown through the same exit as a real overflow.
    bool overflow = true;
    switch (binary->op) {
        case vsql::BinaryOperator::Plus: overflow = __builtin_add_overflow(*left, *right, &out); break;
        case vsql::BinaryOperator::Minus: overflow = __builtin_sub_overflow(*left, *right, &out); break;
        case vsql::BinaryOperator::Multiply: overflow = __builtin_mul_overflow(*left, *right, &out); break;
        default: break;
    }
    if (overflow) return std::nullopt;
    return out;
}

// False means "not proven empty", so LIMIT BY, the comma form, percentages and counts that do not
// fold all answer false. When a LIMIT is present it alone decides and FETCH is not looked at.
bool chooses_no_rows(const vsql::Query& query) {
    if (query.limit_by || query.limit_comma) return false;
    if (query.limit) return !query.limit_percent && is_zero(query.limit);
    return query.fetch && !query.fetch->percent && is_zero(query.fetch->count);
}

bool row_limit_is_unknown(const vsql::Query& query, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse) return false;
    const auto unknown = [](const vsql::ExprPtr& e) {
        return e && !number_arithmetic(*e);
    };
    return unknown(query.limit) || unknown(query.offset) || (query.fetch && unknown(query.fetch->count));
}

// Whatever limits the receiving query had are overwritten. The flags go through std::exchange
// because moving a bool or an enum only copies it; LIMIT BY stays behind.
void move_row_limit(vsql::Query& from, vsql::Query& to) {
    to.limit = std::move(from.limit);
    to.limit_percent = std::exchange(from.limit_percent, false);
    to.offset = std::move(from.offset);
    to.offset_rows = std::exchange(from.offset_rows, vsql::OffsetRows::None);
    to.limit_comma = std::exchange(from.limit_comma, false);
    to.fetch = std::move(from.fetch);
    // A moved-from optional still holds a value, so without the reset the source query would keep
    // a FETCH with no count.
    from.fetch.reset();
}

// The caller must have made sure that `limited` has an OFFSET, because it is dereferenced without
// a test.
Result<void> widen_to_the_window(vsql::Query& limited, vsql::Query& outer, SqlDialect dialect,
                                 std::string_view action) {
    const std::string name(action);
    // A share cannot be added to a number of skipped rows, so no OFFSET + LIMIT sum exists for it.
    if (limited.limit_percent || (limited.fetch && limited.fetch->percent)) {
        return make_err(window_refusal(name + " over a query with OFFSET and a LIMIT or FETCH share is not supported yet"));
    }
    // Three cases are told apart here: a null pointer is no count at all, a pointer to an empty
    // expression is a FETCH without a number, and otherwise it points to the written count.
    vsql::ExprPtr* count = limited.limit ? &limited.limit : limited.fetch ? &limited.fetch->count : nullptr;
    // FETCH FIRST ROW ONLY counts one row.
    const bool counted = count != nullptr && *count != nullptr;
    const std::optional<std::int64_t> offset = constant_row_count(*limited.offset);
    const std::optional<std::int64_t> rows = counted ? constant_row_count(**count) : std::optional<std::int64_t>(1);
    const bool sqlite = dialect == SqlDialect::Sqlite;
    vsql::ExprPtr window;
    if (offset && rows) {
        if (!sqlite && (*offset < 0 || *rows < 0)) {
            return make_err(window_refusal(name + " over a query with a negative LIMIT or OFFSET is not supported yet"));
        }
        std::int64_t sum = 0;
        // (A window past every row is no limit.)
        if (count != nullptr && !(sqlite && *rows < 0) && !__builtin_add_overflow(std::max<std::int64_t>(*offset, 0), *rows, &sum)) {
            window = number_literal(sum);
        }
    } else if (dialect == SqlDialect::ClickHouse) {
        // A share of the rows (a fraction) counts them all: the window is every row.
    } else if (count != nullptr) {
        // The count is cloned because the original still has to move to `outer`, which applies it
        // again after the skip.
        vsql::ExprPtr written = counted ? vsql::clone(**count) : number_literal(1);
        if (sqlite) {
            // CASE WHEN (n) < 0 THEN -1 ELSE (n) + max((o), 0) END
            std::vector<vsql::ExprPtr> args;
            args.push_back(grouped(vsql::clone(*limited.offset)));
            args.push_back(number_literal(0));
            vsql::ExprPtr negative =
                binary_op(grouped(vsql::clone(*written)), vsql::BinaryOperator::Lt, number_literal(0));
            // SQLite's max with two arguments is a scalar function, not the aggregate, and LIMIT
            // -1 means no limit there.
            window = case_when(std::move(negative), number_literal(-1),
                               binary_op(grouped(std::move(written)), vsql::BinaryOperator::Plus,
                                         function_call("max", std::move(args))));
        } else {
            // The engines read OFFSET NULL as none.
            std::vector<vsql::ExprPtr> args;
            args.push_back(grouped(vsql::clone(*limited.offset)));
            args.push_back(number_literal(0));
            window = binary_op(grouped(std::move(written)), vsql::BinaryOperator::Plus,
                               function_call("coalesce", std::move(args)));
        }
    }
    // This must follow the window's construction: `count` points into `limited`, and the offset is
    // read from there too.
    move_row_limit(limited, outer);
    // The window keeps the form the query used: OFFSET 5 with FETCH NEXT 10 leaves FETCH NEXT 15
    // inside, with the same WITH TIES setting. Without a window the other branch assigns an empty
    // limit, so the inner query returns every row.
    if (window && outer.fetch) {
        limited.fetch = vsql::Fetch{};
        limited.fetch->next = outer.fetch->next;
        limited.fetch->count = std::move(window);
        limited.fetch->rows_plural = outer.fetch->rows_plural;
        limited.fetch->with_ties = outer.fetch->with_ties;
        limited.fetch->limit_words = outer.fetch->limit_words;
    } else {
        limited.limit = std::move(window);
    }
    return {};
}

}  // namespace quorvel
