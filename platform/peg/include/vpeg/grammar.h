// Grammar definition: parsing expressions built from a handful of
// combinators, and a table of numbered rules defined over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vpeg {

using RuleId = std::uint16_t;

// An immutable parsing expression; cheap to copy (shared tree).
class Expr {
public:
    enum class Kind : std::uint8_t {
        Literal,      // exact bytes
        ILiteral,     // bytes with ASCII letters compared case-insensitively
        Any,          // one UTF-8 character
        Start,        // the start of the text, consumes nothing
        End,          // the end of the text, consumes nothing
        Sequence,
        Choice,       // ordered choice
        Repeat,       // greedy, at least `min` times, never gives back
        Optional,
        Ahead,        // positive lookahead
        NotAhead,     // negative lookahead
        Call,         // a rule of the grammar
    };

    struct Node {
        Kind kind;
        std::string text;            // Literal, ILiteral
        std::vector<Expr> children;  // Sequence, Choice; one child for Repeat, Optional, Ahead, NotAhead
        RuleId rule = 0;             // Call
        std::uint8_t min = 0;        // Repeat
    };

    explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    const Node& node() const { return *node_; }

private:
    std::shared_ptr<const Node> node_;
};

Expr lit(std::string_view text);
Expr ilit(std::string_view text);
Expr any_char();
Expr start_of_text();
Expr end_of_text();
Expr seq(std::initializer_list<Expr> parts);
Expr choice(std::initializer_list<Expr> alternatives);
Expr star(Expr e);
Expr plus(Expr e);
Expr opt(Expr e);
Expr ahead(Expr e);
Expr not_ahead(Expr e);
Expr call(RuleId rule);

// A grammar of at most 64 rules numbered 0 .. count-1. A tracked rule yields a pair when
// it matches outside lookahead and takes part in the failure record; a silent
// rule only stands for its definition.
class Grammar {
public:
    static constexpr std::size_t kMaxRules = 64;
    static constexpr std::size_t kMaxNodes = std::size_t{1} << 17;

    enum class RuleMode : std::uint8_t { Tracked, Silent };

    explicit Grammar(std::vector<std::string> rule_names);

    void define(RuleId rule, Expr definition, RuleMode mode = RuleMode::Tracked);

    std::size_t rule_count() const { return names_.size(); }
    const std::string& rule_name(RuleId rule) const { return names_.at(rule); }

    // Compiled form, read by the matcher.
    enum class Op : std::uint8_t {
        Literal, ILiteral, Any, Start, End, Sequence, Choice, Repeat, Optional, Ahead, NotAhead, Call
    };
    struct Node {
        Op op;
        std::uint8_t min = 0;
        std::uint32_t a = 0;  // literal offset / first child slot / child node / rule
        std::uint32_t b = 0;  // literal length / child count
    };
    static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;
    struct Rule {
        std::uint32_t body = 0;
        // The literal every match of the rule begins with, when its body is
        // one or a sequence that starts with one; kNoNode otherwise.
        std::uint32_t lead_literal = kNoNode;
        RuleMode mode = RuleMode::Tracked;
        bool defined = false;
    };

    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<std::uint32_t>& child_slots() const { return child_slots_; }
    const std::string& literal_bytes() const { return literals_; }
    const std::vector<Rule>& rules() const { return rules_; }

private:
    std::uint32_t compile(const Expr& e);

    std::vector<std::string> names_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> child_slots_;
    std::string literals_;
    std::vector<Rule> rules_;
};

}  // namespace vpeg
