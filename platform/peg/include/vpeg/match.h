// Running a grammar over a text: the tree of matched rules (pairs) of a
// successful run, or the failure record of an unsuccessful one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vpeg/grammar.h"

namespace vpeg {

class ParseTree;

// One matched rule: a view into a ParseTree, valid while the tree lives.
class Pair {
public:
    RuleId rule() const;
    std::size_t start() const;
    std::size_t end() const;
    std::string_view text() const;

    class Iterator;
    class Children;
    // The pairs of the rules matched directly inside this one, in text order.
    Children children() const;

private:
    friend class ParseTree;
    Pair(const ParseTree* tree, std::uint32_t mark) : tree_(tree), mark_(mark) {}
    const ParseTree* tree_;
    std::uint32_t mark_;  // index of the start mark
};

class Pair::Iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Pair;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Pair;

    Pair operator*() const { return Pair(tree_, mark_); }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return mark_ == other.mark_; }

private:
    friend class Pair::Children;
    friend class ParseTree;
    Iterator(const ParseTree* tree, std::uint32_t mark) : tree_(tree), mark_(mark) {}
    const ParseTree* tree_;
    std::uint32_t mark_;
};

class Pair::Children {
public:
    Iterator begin() const { return Iterator(tree_, first_); }
    Iterator end() const { return Iterator(tree_, last_); }
    bool empty() const { return first_ == last_; }

private:
    friend class Pair;
    friend class ParseTree;
    Children(const ParseTree* tree, std::uint32_t first, std::uint32_t last)
        : tree_(tree), first_(first), last_(last) {}
    const ParseTree* tree_;
    std::uint32_t first_;
    std::uint32_t last_;
};

// The pairs of a successful run, held as one list of start and end marks in
// text order; each start mark knows the index of its end mark.
class ParseTree {
public:
    struct Mark {
        std::size_t position;
        std::uint32_t partner;  // the matching end (for a start) or start (for an end) mark
        RuleId rule;
        bool is_start;
    };

    ParseTree(std::string text, std::vector<Mark> marks) : text_(std::move(text)), marks_(std::move(marks)) {}
    ParseTree(const ParseTree&) = delete;
    ParseTree& operator=(const ParseTree&) = delete;
    ParseTree(ParseTree&&) noexcept = default;
    ParseTree& operator=(ParseTree&&) noexcept = default;

    const std::string& text() const { return text_; }
    const std::vector<Mark>& marks() const { return marks_; }
    // The top-level pairs of the run.
    Pair::Children top() const {
        return Pair::Children(this, 0, static_cast<std::uint32_t>(marks_.size()));
    }

private:
    friend class Pair;
    std::string text_;
    std::vector<Mark> marks_;
};

// The failure record of an unsuccessful run, with the position resolved to a
// line and column.
struct Failure {
    std::size_t position = 0;   // byte offset of the farthest failure
    std::size_t line = 1;       // 1 + line breaks (LF or CR LF) before the position
    std::size_t column = 1;     // 1 + characters between the line start and the position
    std::string line_text;      // the line holding the position, without CR and LF
    std::vector<RuleId> expected;    // sorted by rule number, no repeats
    std::vector<RuleId> unexpected;  // sorted by rule number, no repeats
};

// Matches `start` once at byte 0 of `text`. The work is close to linear in the
// length of the text: failed rule matches and repetitions are memoised per
// position, and nesting is followed on an explicit stack, not the call stack.
std::variant<ParseTree, Failure> run(const Grammar& grammar, RuleId start, std::string_view text);

// "unexpected {U}; expected {E}", "unexpected {U}", "expected {E}" or
// "unknown parsing error", each list as "a", "a or b" or "a, b, or c".
std::string failure_message(const std::vector<std::string_view>& unexpected,
                            const std::vector<std::string_view>& expected);
std::string failure_message(const Grammar& grammar, const Failure& failure);

// The six-line positional display of a failure with the given message.
std::string failure_display(const Failure& failure, std::string_view message);

}  // namespace vpeg
