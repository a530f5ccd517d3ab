// A direct, recursive matcher over a compiled grammar: no memo, failure lists
// kept entry by entry. Slow (exponential on nested unclosed groups) and only
// meant for short texts, as the yardstick the real matcher is compared with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "vpeg/grammar.h"
#include "vpeg/match.h"

namespace vpeg_test {

// On success only marks is filled; on failure marks stays empty, and position says where the two
// rule lists were recorded.
struct ReferenceOutcome {
    bool ok = false;
    std::vector<vpeg::ParseTree::Mark> marks;
    std::size_t position = 0;
    std::vector<vpeg::RuleId> expected;
    std::vector<vpeg::RuleId> unexpected;
};

class ReferenceMatcher {
public:
    ReferenceMatcher(const vpeg::Grammar& g, std::string_view text) : g_(g), text_(text) {}

    // Good for one call per object, since the members keep their contents. Success does not mean
    // that the whole text was consumed; a grammar that wants this must match the end itself.
    ReferenceOutcome run(vpeg::RuleId start) {
        std::size_t pos = 0;
        ReferenceOutcome out;
        out.ok = rule(start, pos);
        if (out.ok) {
            out.marks = marks_;
            return out;
        }
        out.position = farthest_;
        out.expected = sorted(expected_);
        out.unexpected = sorted(unexpected_);
        return out;
    }

private:
    // Tells whether a rule is run for real or inside a lookahead, and in which sense. Marks are
    // written only under None; under Negative a match is what gets recorded, elsewhere a failure.
    enum class La { None, Positive, Negative };
    using Op = vpeg::Grammar::Op;

    static std::vector<vpeg::RuleId> sorted(std::vector<vpeg::RuleId> v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    }

    // Runs one rule and keeps its two traces, the mark pair and the failure record. Silent rules
    // leave neither of their own, though rules called inside them still do.
    bool rule(vpeg::RuleId id, std::size_t& pos) {
        const auto& r = g_.rules()[id];
        if (r.mode == vpeg::Grammar::RuleMode::Silent) return node(r.body, pos);
        const std::size_t p = pos;
        // The lists belong to farthest_ alone. If the rule starts elsewhere their sizes say
        // nothing about it, so the count starts from 0.
        const std::size_t e0 = p == farthest_ ? expected_.size() : 0;
        const std::size_t u0 = p == farthest_ ? unexpected_.size() : 0;
        const std::size_t t0 = e0 + u0;
        const std::size_t mark = marks_.size();
        if (la_ == La::None) marks_.push_back({p, 0, id, true});
        const bool ok = node(r.body, pos);
        const bool record = ok ? la_ == La::Negative : la_ != La::Negative;
        if (record) {
            const std::size_t t1 = p == farthest_ ? expected_.size() + unexpected_.size() : 0;
            // Exactly one new record at this start position is kept as the more precise one. With
            // none or several, the rule's own id replaces them: kw, word, group and quoted all
            // failing at 0 become the single entry item.
            if (t1 != t0 + 1) {
                if (p == farthest_) {
                    expected_.resize(e0);
                    unexpected_.resize(u0);
                }
                if (p > farthest_) {
                    expected_.clear();
                    unexpected_.clear();
                    farthest_ = p;
                }
                if (p == farthest_) (ok ? unexpected_ : expected_).push_back(id);
            }
        }
        if (la_ == La::None) {
            if (ok) {
                // Start and end marks point at each other by index. For doc over "ab" the starts
                // of doc, item and word are 0, 1 and 2, the ends of word and item 3 and 4, EOI
                // takes 5 and 6, and doc ends at 7, so mark 0 gets partner 7.
                marks_[mark].partner = static_cast<std::uint32_t>(marks_.size());
                marks_.push_back({pos, static_cast<std::uint32_t>(mark), id, false});
            } else {
                marks_.resize(mark);
            }
        }
        if (!ok) pos = p;
        return ok;
    }

    // On false, pos and marks_ are as they were on entry, which is what lets Choice try its next
    // alternative without cleaning up. Failure records are not undone. The meaning of n.a depends
    // on the operator: an offset into the child slots or literal bytes, a node, or a rule id.
    bool node(std::uint32_t id, std::size_t& pos) {
        const auto& n = g_.nodes()[id];
        const auto kid = [&](std::uint32_t i) { return g_.child_slots()[n.a + i]; };
        switch (n.op) {
            case Op::Literal:
            case Op::ILiteral: {
                if (pos + n.b > text_.size()) return false;
                for (std::uint32_t i = 0; i < n.b; ++i) {
                    char a = text_[pos + i];
                    char b = g_.literal_bytes()[n.a + i];
                    if (n.op == Op::ILiteral) {
                        // Both sides are folded to upper case, for ASCII letters only: 'k' is 107
                        // and becomes 75, 'K'.
                        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
                        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
                    }
                    if (a != b) return false;
                }
                pos += n.b;
                return true;
            }
            // Takes one whole UTF-8 character: after the first byte, bytes of the form 10xxxxxx
            // are skipped too, so a two-byte letter moves pos by 2.
            case Op::Any: {
                if (pos >= text_.size()) return false;
                ++pos;
                while (pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) ++pos;
                return true;
            }
            case Op::Start: return pos == 0;
            case Op::End: return pos == text_.size();
            case Op::Sequence: {
                const std::size_t p = pos;
                const std::size_t mark = marks_.size();
                for (std::uint32_t i = 0; i < n.b; ++i) {
                    if (!node(kid(i), pos)) {
                        pos = p;
                        marks_.resize(mark);
                        return false;
                    }
                }
                return true;
            }
            case Op::Choice:
                for (std::uint32_t i = 0; i < n.b; ++i) {
                    if (node(kid(i), pos)) return true;
                }
                return false;
            case Op::Repeat: {
                const std::size_t p = pos;
                const std::size_t mark = marks_.size();
                std::size_t count = 0;
                while (node(n.a, pos)) {
                    ++count;
                    if (pos == p) break;
                }
                if (count < n.min) {
                    pos = p;
                    marks_.resize(mark);
                    return false;
                }
                return true;
            }
            case Op::Optional:
                node(n.a, pos);
                return true;
            case Op::Ahead:
            case Op::NotAhead: {
                const La saved = la_;
                const bool positive = n.op == Op::Ahead;
                // A negative lookahead inside a negative one turns back to Positive, because there
                // a failure is again what stops the parse; a positive one keeps the surrounding
                // sense. La never returns to None in here, so a lookahead leaves no marks.
                la_ = saved == La::Negative ? (positive ? La::Negative : La::Positive)
                                            : (positive ? La::Positive : La::Negative);
                // Matching moves a copy, so a lookahead consumes nothing even when it succeeds.
                std::size_t probe = pos;
                const bool ok = node(n.a, probe);
                la_ = saved;
                return positive ? ok : !ok;
            }
            case Op::Call:
                return rule(static_cast<vpeg::RuleId>(n.a), pos);
        }
        return false;
    }

    const vpeg::Grammar& g_;
    std::string_view text_;
    La la_ = La::None;
    // The furthest start position with a record so far. It only grows, and moving it clears both
    // lists below.
    std::size_t farthest_ = 0;
    std::vector<vpeg::RuleId> expected_;
    std::vector<vpeg::RuleId> unexpected_;
    std::vector<vpeg::ParseTree::Mark> marks_;
};

}  // namespace vpeg_test
