// The binary operators of every grammar, once: their text, binding strength,
// associativity and dialects, used by the lexer, the parser and the printer;
// and the one grouping rule built on them ("does this operand need
// parentheses where it stands").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vsql/ast.h"

namespace vsql {

// Binding strengths of infix and postfix operators, weakest first.
enum Strength : int {
    kNoStrength = -1,
    kOrStrength = 10,
    kAndStrength = 20,
    kNotStrength = 30,
    kLambdaStrength = 35,
    kIsStrength = 40,
    kCompareStrength = 50,
    kLikeStrength = 60,  // BETWEEN, IN, LIKE, ILIKE, GLOB, SIMILAR TO
    kOtherStrength = 70, // ||, ->>, @>, <<, &, | and the other operators
    kAddStrength = 80,
    kMulStrength = 90,
    kPowStrength = 100,
    kAtStrength = 110,
    kCollateStrength = 120,
    kUnaryStrength = 130,
    kPostfixStrength = 140,  // ::, [ ], .field
    kClosedStrength = 0x7fffffff,  // atoms and parenthesised forms
};

enum class Associativity : std::uint8_t {
    Left,         // a - b - c is (a - b) - c
    Associative,  // AND, OR: any grouping means the same
    None,         // comparisons do not chain: a = b = c is refused by the engines
};

// Dialect bits of an operator's row.
constexpr std::uint8_t dialect_bit(Dialect d) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(d)); }
constexpr std::uint8_t kAllDialects = 0x1f;

struct BinaryOperatorInfo {
    BinaryOperator op;
    std::string_view text;  // as printed; keyword operators in upper case
    int strength;
    Associativity associativity;
    std::uint8_t dialects;  // where the parser reads the symbol (keyword operators: all)
    bool symbol;            // read by the lexer as an operator token (not a keyword)
};

// One row per operator, the printed spelling first; a few symbols have a
// second spelling (== for =, != for <>).
std::span<const BinaryOperatorInfo> binary_operators();
const BinaryOperatorInfo& binary_operator_info(BinaryOperator op);
// The operator an operator token's text names in a dialect, or null.
const BinaryOperatorInfo* symbol_operator(std::string_view text, Dialect dialect);

// Whether the operator is one of the comparisons =, <>, <, <=, > and >=.
bool is_comparison(BinaryOperator op);
// The comparison that holds with its operands swapped (a < b is b > a); =,
// <> and every other operator come back as they are.
BinaryOperator mirrored_comparison(BinaryOperator op);

// Where an operand stands: the weakest top operator it may have unparenthesised,
// and the strength of the operator printed right after it (kNoStrength for none).
struct OperandPosition {
    int min_lead = 0;
    int follower = kNoStrength;
};

// The position of `child` under `parent`; `inherited` is the follower of the
// parent itself, which its last-printed child inherits.
OperandPosition operand_position(const Expr& parent, const Expr* child, int inherited);

enum class OperandSide : std::uint8_t { Left, Right };
// The position of an operand of a binary operator (nothing printed after it
// on the right).
OperandPosition operand_position(BinaryOperator op, OperandSide side);

// Whether `operand` must be enclosed in parentheses to keep its grouping there.
bool needs_parentheses(const Expr& operand, OperandPosition position);

}  // namespace vsql
