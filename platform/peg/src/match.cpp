// The matcher: an interpreter of the compiled grammar that follows nesting on
// an explicit stack of frames.
//
// Failure record. The run keeps F, the farthest failure position, and the
// expected and unexpected rule lists at F. A rule's bookkeeping depends only on
// what was recorded at or after its own position while it ran, so every rule
// call and every repetition runs in a fresh record context (F unset, empty
// lists) whose outcome is then merged into the enclosing one: a later entry
// beyond F replaces the lists, one at F is appended, one before F is dropped.
// That outcome is independent of the enclosing record, which is what lets
// failed rule calls and repetitions be memoised per position and replayed.
//
// The lists hold blocks instead of single rules: the entries one completed
// call or repetition left behind are never split by a later truncation, so
// they are folded into one block (a rule set and a count saturated at 2;
// the bookkeeping only asks whether exactly one entry was added).
//
// Pairs are built as a persistent forest (leaves and concatenations) so a
// memoised repetition can be spliced in without copying; the forest of the
// successful run is flattened into start and end marks at the end.
#include <cstring>
#include <unordered_map>

#include "vpeg/match.h"

namespace vpeg {

namespace {

constexpr std::uint32_t kNoForest = 0xFFFFFFFFu;
// A call or repetition is stored in the memo only when at least this many descents ran inside it;
// a cheaper one is simply run again instead of costing a map entry.
constexpr std::uint64_t kMemoMinSteps = 64;
constexpr std::size_t kMaxRules = Grammar::kMaxRules;

enum class Lookahead : std::uint8_t { None = 0, Positive = 1, Negative = 2 };

// One bit per rule, so adding a rule twice changes nothing and ids must be below 64 for the shifts
// to be defined. Rules 1 and 3 give bits 0b1010.
struct RuleSet {
    std::uint64_t bits = 0;
    void add(RuleId r) { bits |= std::uint64_t{1} << r; }
    void add_all(const RuleSet& o) { bits |= o.bits; }
    bool has(std::size_t r) const { return (bits >> r & 1U) != 0; }
};

struct Block {
    RuleSet rules;
    std::uint8_t count = 0;  // entries folded into the block, saturated at 2
};

struct Effect {
    std::ptrdiff_t position = -1;  // -1: nothing recorded
    Block expected;
    Block unexpected;
};

// Replaying an entry takes two steps: apply the effect to the current record, then use the
// outcome. Entries for rules are stored on failure alone, while entries for repetitions may hold
// either outcome.
struct MemoEntry {
    bool ok;
    std::size_t end;
    std::uint32_t forest;
    Effect effect;
};

// The right field tells the two kinds apart. That is unambiguous because concat() returns the
// other side when one is kNoForest, so a concatenation has two real children.
struct ForestNode {
    std::uint32_t left;   // leaf: pair index; concat: left forest
    std::uint32_t right;  // concat: right forest; leaf: kNoForest
};

struct PairNode {
    std::size_t start;
    std::size_t end;
    std::uint32_t children;
    RuleId rule;
};

// One suspended expression. For a sequence or choice, step is the index of the next child to
// start; for a repetition it counts successful rounds, stopping at 2. The saved_ fields hold
// matcher state that the frame must put back before it finishes.
struct Frame {
    std::uint32_t node;
    std::uint32_t step = 0;
    std::size_t start = 0;
    std::size_t pos = 0;
    std::uint32_t forest = kNoForest;
    std::ptrdiff_t saved_farthest = -1;
    std::uint32_t saved_base_expected = 0;
    std::uint32_t saved_base_unexpected = 0;
    std::uint64_t steps_at_entry = 0;
    Lookahead saved_lookahead = Lookahead::None;
};

std::uint8_t saturated_add(std::uint8_t a, std::uint8_t b) {
    const unsigned s = unsigned{a} + unsigned{b};
    return static_cast<std::uint8_t>(s > 2 ? 2 : s);
}

// Needs pos inside the text. The lead byte proposes a length, which is then cut at the end of the
// text and at the first byte that is not a continuation byte. The bytes E2 82 41 propose 3 but
// give 2, so the 41 is left for the next match. The result is at least 1, so matching any
// character makes progress on malformed input too.
std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    if (b >= 0xF0 && b < 0xF8) len = 4;
    else if (b >= 0xE0) len = b < 0xF0 ? 3 : 1;
    else if (b >= 0xC0) len = 2;
    if (pos + len > text.size()) len = text.size() - pos;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) return k;
    }
    return len;
}

// Only a to z are folded; other bytes, including those of multi-byte characters, have to match
// exactly.
char ascii_fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

class Matcher {
public:
    Matcher(const Grammar& grammar, std::string_view text) : g_(grammar), text_(text) {}

    // Runs `start`; on success the forest of the match is in `result_forest_`.
    bool run(RuleId start) {
        // The start rule is wrapped in a synthetic Call node so that it goes through the same
        // recording and pair building as a nested call. The node lives outside the grammar, and
        // node_at() finds it by the reserved id kTopNode.
        top_node_ = Grammar::Node{Grammar::Op::Call, 0, start, 0};
        descend(kTopNode, 0);
        loop();
        return result_ok_;
    }

    // With nothing recorded, the failure is reported at position 0.
    std::size_t farthest() const { return farthest_ < 0 ? 0 : static_cast<std::size_t>(farthest_); }
    std::vector<RuleId> collected(const std::vector<Block>& blocks) const {
        // Going through a set removes duplicates and yields the rules in ascending id order,
        // whatever order they were recorded in.
        RuleSet all;
        for (const Block& b : blocks) all.add_all(b.rules);
        std::vector<RuleId> out;
        for (std::size_t r = 0; r < kMaxRules; ++r) {
            if (all.has(r)) out.push_back(static_cast<RuleId>(r));
        }
        return out;
    }
    const std::vector<Block>& expected() const { return expected_; }
    const std::vector<Block>& unexpected() const { return unexpected_; }

private:
    const Grammar::Node& node_at(std::uint32_t id) const {
        return id == kTopNode ? top_node_ : g_.nodes()[id];
    }
    std::uint32_t child(const Grammar::Node& n, std::uint32_t i) const { return g_.child_slots()[n.a + i]; }

    // --- pairs -----------------------------------------------------------
    std::uint32_t concat(std::uint32_t a, std::uint32_t b) {
        // An empty side is absorbed rather than stored, so an expression that produced no pairs
        // adds no node.
        if (a == kNoForest) return b;
        if (b == kNoForest) return a;
        forest_.push_back(ForestNode{a, b});
        return static_cast<std::uint32_t>(forest_.size() - 1);
    }
    std::uint32_t leaf(RuleId rule, std::size_t start, std::size_t end, std::uint32_t children) {
        pairs_.push_back(PairNode{start, end, children, rule});
        forest_.push_back(ForestNode{static_cast<std::uint32_t>(pairs_.size() - 1), kNoForest});
        return static_cast<std::uint32_t>(forest_.size() - 1);
    }

    // --- failure record --------------------------------------------------
    void open_context(Frame& f) {
        // The new context shares the two lists with the enclosing one. Moving the bases up to the
        // current sizes hides the outer entries, so truncating to a base cannot remove them.
        f.saved_farthest = farthest_;
        f.saved_base_expected = base_expected_;
        f.saved_base_unexpected = base_unexpected_;
        farthest_ = -1;
        base_expected_ = static_cast<std::uint32_t>(expected_.size());
        base_unexpected_ = static_cast<std::uint32_t>(unexpected_.size());
    }

    static Block fold(const std::vector<Block>& blocks, std::uint32_t from) {
        Block out;
        for (std::size_t i = from; i < blocks.size(); ++i) {
            out.rules.add_all(blocks[i].rules);
            out.count = saturated_add(out.count, blocks[i].count);
        }
        return out;
    }

    Effect close_context(const Frame& f) {
        // The order matters: fold while the inner bases still mark this context's entries, cut
        // those entries off, restore the enclosing context, and only then apply. Applying earlier
        // would compare against the inner position and truncate to the wrong base. The returned
        // effect does not include anything from the enclosing record, so it can be memoised.
        Effect e{farthest_, fold(expected_, base_expected_), fold(unexpected_, base_unexpected_)};
        expected_.resize(base_expected_);
        unexpected_.resize(base_unexpected_);
        farthest_ = f.saved_farthest;
        base_expected_ = f.saved_base_expected;
        base_unexpected_ = f.saved_base_unexpected;
        apply(e);
        return e;
    }

    void apply(const Effect& e) {
        // With the farthest position at 4, an effect at 3 is dropped, one at 4 falls through to
        // the appends, and one at 6 first clears this context's entries and moves the position to
        // 6.
        if (e.position < 0 || e.position < farthest_) return;
        if (e.position > farthest_) {
            expected_.resize(base_expected_);
            unexpected_.resize(base_unexpected_);
            farthest_ = e.position;
        }
        if (e.expected.count != 0) expected_.push_back(e.expected);
        if (e.unexpected.count != 0) unexpected_.push_back(e.unexpected);
    }

    // Records `rule`, entered at `pos` in the current (its own) context.
    void track(RuleId rule, std::size_t pos, bool as_expected) {
        const auto p = static_cast<std::ptrdiff_t>(pos);
        // Something inside the rule got beyond its start, and those entries say more than the
        // rule's own name would.
        if (p < farthest_) return;
        if (p == farthest_) {
            std::uint8_t added = fold(expected_, base_expected_).count;
            added = saturated_add(added, fold(unexpected_, base_unexpected_).count);
            // A single entry at the rule's own position is kept as the more precise answer, while
            // several are replaced by the rule itself. If value starts at 5 and only number was
            // recorded there, number stays; if number and string both were, the code below leaves
            // just value.
            if (added == 1) return;
        }
        expected_.resize(base_expected_);
        unexpected_.resize(base_unexpected_);
        farthest_ = p;
        Block b;
        b.rules.add(rule);
        b.count = 1;
        (as_expected ? expected_ : unexpected_).push_back(b);
    }

    // --- memo ------------------------------------------------------------
    std::uint64_t memo_key(bool is_rule, std::uint32_t id, std::size_t pos) const {
        // Bits 0 and 1 hold the lookahead state, bit 2 separates rules from repetitions, the id
        // starts at bit 3 and the position at bit 20. Ids must therefore stay below 2^17 and
        // positions below 2^44 for keys to be distinct. Rule 5 at position 3 outside lookahead
        // gives 3145728 + 40 + 4 = 3145772. The lookahead belongs in the key because it decides
        // what gets recorded and whether pairs are built.
        return (static_cast<std::uint64_t>(pos) << 20) | (static_cast<std::uint64_t>(id) << 3) |
               (is_rule ? 4U : 0U) | static_cast<std::uint64_t>(lookahead_);
    }
    const MemoEntry* memo_find(bool is_rule, std::uint32_t id, std::size_t pos) const {
        auto it = memo_.find(memo_key(is_rule, id, pos));
        return it == memo_.end() ? nullptr : &it->second;
    }

    // --- evaluation ------------------------------------------------------
    void finish(bool ok, std::size_t pos, std::uint32_t forest) {
        // Popping destroys the frame, so callers must not touch their Frame reference afterwards.
        // The arguments are taken by value, which makes it fine to pass the frame's own fields.
        frames_.pop_back();
        set_result(ok, pos, forest);
    }
    void set_result(bool ok, std::size_t pos, std::uint32_t forest) {
        result_ok_ = ok;
        result_pos_ = pos;
        result_forest_ = forest;
        // Tells loop() to hand this result to the frame now on top, which is the parent of the
        // expression that just ended.
        returning_ = true;
    }

    bool literal_matches(const Grammar::Node& n, std::size_t pos) const {
        const std::size_t len = n.b;
        // Checking the length first keeps both comparisons inside the text. An empty literal
        // matches at any position up to and including the end.
        if (pos + len > text_.size()) return false;
        const char* want = g_.literal_bytes().data() + n.a;
        if (n.op == Grammar::Op::Literal) return std::memcmp(text_.data() + pos, want, len) == 0;
        for (std::size_t i = 0; i < len; ++i) {
            if (ascii_fold(text_[pos + i]) != ascii_fold(want[i])) return false;
        }
        return true;
    }

    // Starts matching `id` at `pos`: primitives are evaluated at once, other
    // expressions get a frame.
    void descend(std::uint32_t id, std::size_t pos) {
        // Counts started expressions as the measure of work for the memo threshold. Following
        // silent rules below does not add to it.
        ++steps_;
        for (;;) {
            const Grammar::Node& n = node_at(id);
            if (n.op == Grammar::Op::Call) {
                const Grammar::Rule& r = g_.rules().at(n.a);
                if (!r.defined) {
                    set_result(false, pos, kNoForest);
                    return;
                }
                if (r.mode == Grammar::RuleMode::Silent) {
                    // A silent rule is replaced by its body without a frame, so it produces no
                    // pair and no failure entry of its own; calls inside the body still do.
                    id = r.body;
                    continue;
                }
                // A rule whose leading literal does not match fails with no
                // inner record: it only records itself.
                if (r.lead_literal != Grammar::kNoNode && !literal_matches(g_.nodes()[r.lead_literal], pos)) {
                    // This must give the same record as the full path through resume_call(), where
                    // a failure under negative lookahead is not recorded either. The rule would be
                    // the sole entry of its fresh context, so applying a one-rule effect directly
                    // is equivalent.
                    if (lookahead_ != Lookahead::Negative) {
                        Effect e;
                        e.position = static_cast<std::ptrdiff_t>(pos);
                        e.expected.rules.add(static_cast<RuleId>(n.a));
                        e.expected.count = 1;
                        apply(e);
                    }
                    set_result(false, pos, kNoForest);
                    return;
                }
            }
            switch (n.op) {
                case Grammar::Op::Literal:
                case Grammar::Op::ILiteral: {
                    const bool ok = literal_matches(n, pos);
                    set_result(ok, ok ? pos + n.b : pos, kNoForest);
                    return;
                }
                case Grammar::Op::Any:
                    if (pos < text_.size()) set_result(true, pos + utf8_length_at(text_, pos), kNoForest);
                    else set_result(false, pos, kNoForest);
                    return;
                case Grammar::Op::Start:
                    set_result(pos == 0, pos, kNoForest);
                    return;
                case Grammar::Op::End:
                    set_result(pos == text_.size(), pos, kNoForest);
                    return;
                default: {
                    Frame f;
                    f.node = id;
                    f.start = f.pos = pos;
                    // The push may reallocate the frame stack and invalidate Frame references held
                    // by callers. That is why enter() and resume() update their frame before
                    // calling descend() and return right after it.
                    frames_.push_back(f);
                    returning_ = false;
                    return;
                }
            }
        }
    }

    void loop() {
        // A frame is entered once, then resumed each time a child delivers a result. Primitives
        // deliver theirs within descend(), so the parent is resumed on the next turn. When the
        // stack is empty, the last result is that of the whole run.
        while (!frames_.empty()) {
            if (returning_) resume();
            else enter();
        }
    }

    void enter() {
        Frame& f = frames_.back();
        const Grammar::Node& n = node_at(f.node);
        switch (n.op) {
            case Grammar::Op::Sequence:
            case Grammar::Op::Choice:
                if (n.b == 0) {
                    // An empty sequence succeeds without consuming anything; an empty choice has
                    // no alternative to take and fails.
                    finish(n.op == Grammar::Op::Sequence, f.start, kNoForest);
                    return;
                }
                f.step = 1;
                descend(child(n, 0), f.start);
                return;
            case Grammar::Op::Repeat:
                if (const MemoEntry* m = memo_find(false, f.node, f.start)) {
                    const MemoEntry hit = *m;
                    apply(hit.effect);
                    finish(hit.ok, hit.end, hit.forest);
                    return;
                }
                open_context(f);
                // Taken after the memo lookup and before the body starts, so the later difference
                // covers exactly the work a hit would save.
                f.steps_at_entry = steps_;
                descend(n.a, f.start);
                return;
            case Grammar::Op::Optional:
                descend(n.a, f.start);
                return;
            case Grammar::Op::Ahead:
            case Grammar::Op::NotAhead: {
                f.saved_lookahead = lookahead_;
                const bool positive = n.op == Grammar::Op::Ahead;
                // Negation inside negation cancels out: a negative lookahead within a negative one
                // becomes Positive, so failures count as expected again. A positive lookahead
                // within a negative one stays Negative. The state does not return to None inside a
                // lookahead, which keeps pairs from being built there.
                if (lookahead_ == Lookahead::Negative) {
                    lookahead_ = positive ? Lookahead::Negative : Lookahead::Positive;
                } else {
                    lookahead_ = positive ? Lookahead::Positive : Lookahead::Negative;
                }
                descend(n.a, f.start);
                return;
            }
            case Grammar::Op::Call: {
                // Finding an entry is enough to know that the call fails, since resume_call()
                // stores failures only.
                if (memo_find(true, n.a, f.start) != nullptr) {
                    const Effect e = memo_find(true, n.a, f.start)->effect;
                    apply(e);
                    finish(false, f.start, kNoForest);
                    return;
                }
                open_context(f);
                f.steps_at_entry = steps_;
                descend(g_.rules()[n.a].body, f.start);
                return;
            }
            default:
                finish(false, f.start, kNoForest);
                return;
        }
    }

    void resume() {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        const Grammar::Node& n = node_at(f.node);
        const bool ok = result_ok_;
        switch (n.op) {
            case Grammar::Op::Sequence:
                if (!ok) {
                    // Reports the sequence's start, which discards whatever earlier children
                    // consumed. Their forest nodes stay in storage but are no longer referenced.
                    finish(false, f.start, kNoForest);
                    return;
                }
                f.forest = concat(f.forest, result_forest_);
                f.pos = result_pos_;
                if (f.step == n.b) {
                    finish(true, f.pos, f.forest);
                    return;
                }
                descend(child(n, f.step++), f.pos);
                return;
            case Grammar::Op::Choice:
                if (ok) {
                    finish(true, result_pos_, result_forest_);
                    return;
                }
                if (f.step == n.b) {
                    finish(false, f.start, kNoForest);
                    return;
                }
                // Each alternative starts again from the same position, and the first that
                // succeeds decides the choice.
                descend(child(n, f.step++), f.start);
                return;
            case Grammar::Op::Repeat:
                resume_repeat(f, n);
                return;
            case Grammar::Op::Optional:
                if (ok) finish(true, result_pos_, result_forest_);
                else finish(true, f.start, kNoForest);
                return;
            case Grammar::Op::Ahead:
            case Grammar::Op::NotAhead:
                // Restored before finishing, so the parent continues in its own state. Either kind
                // of lookahead ends at its start with no pairs, whatever its operand consumed.
                lookahead_ = f.saved_lookahead;
                finish(n.op == Grammar::Op::Ahead ? ok : !ok, f.start, kNoForest);
                return;
            case Grammar::Op::Call:
                resume_call(f, n);
                return;
            default:
                finish(false, f.start, kNoForest);
                return;
        }
    }

    void resume_repeat(Frame& f, const Grammar::Node& n) {
        // A body that succeeds without advancing would do so forever, so that round is counted and
        // then the repetition ends.
        const bool progressed = result_ok_ && result_pos_ > f.pos;
        if (result_ok_) {
            if (f.step < 2) ++f.step;
            f.forest = concat(f.forest, result_forest_);
            f.pos = result_pos_;
        }
        if (progressed) {
            // The rest of this repetition is the same repetition started here.
            if (const MemoEntry* m = memo_find(false, f.node, f.pos)) {
                const MemoEntry hit = *m;
                apply(hit.effect);
                // A stored failure means the repetition did not reach its minimum from here; the
                // rounds already matched are kept and nothing is added. Having progressed, step is
                // at least 1, so a minimum of 0 or 1 is already met in both cases.
                if (hit.ok) {
                    f.forest = concat(f.forest, hit.forest);
                    f.pos = hit.end;
                }
            } else {
                descend(n.a, f.pos);
                return;
            }
        }
        // The failure that ends the loop is normal once enough rounds have matched. With a minimum
        // of 1, a failing first round leaves step at 0 and the repetition fails at its start;
        // after one good round it succeeds at the last position reached.
        const bool ok = f.step >= n.min;
        const std::size_t end = ok ? f.pos : f.start;
        const std::uint32_t forest = ok ? f.forest : kNoForest;
        const Effect effect = close_context(f);
        if (steps_ - f.steps_at_entry >= kMemoMinSteps) {
            memo_[memo_key(false, f.node, f.start)] = MemoEntry{ok, end, forest, effect};
        }
        finish(ok, end, forest);
    }

    void resume_call(Frame& f, const Grammar::Node& n) {
        const auto rule = static_cast<RuleId>(n.a);
        const bool ok = result_ok_;
        const bool negative = lookahead_ == Lookahead::Negative;
        // Outside negative lookahead a failing rule is recorded as expected; inside it a
        // succeeding rule is recorded as unexpected. The other two combinations record nothing.
        // This has to come before close_context(), because track() compares against what was
        // recorded inside this call.
        if (ok == negative) track(rule, f.start, !ok);
        std::uint32_t forest = kNoForest;
        // Pairs exist only outside lookahead. The body's forest becomes the children of the new
        // pair.
        if (ok && lookahead_ == Lookahead::None) forest = leaf(rule, f.start, result_pos_, result_forest_);
        const std::size_t end = ok ? result_pos_ : f.start;
        const Effect effect = close_context(f);
        if (!ok && steps_ - f.steps_at_entry >= kMemoMinSteps) {
            memo_[memo_key(true, rule, f.start)] = MemoEntry{false, f.start, kNoForest, effect};
        }
        finish(ok, end, forest);
    }

    static constexpr std::uint32_t kTopNode = 0xFFFFFFFFu;

    const Grammar& g_;
    std::string_view text_;
    Grammar::Node top_node_{};
    std::vector<Frame> frames_;
    bool returning_ = false;
    bool result_ok_ = false;
    std::size_t result_pos_ = 0;
    std::uint32_t result_forest_ = kNoForest;
    Lookahead lookahead_ = Lookahead::None;
    std::uint64_t steps_ = 0;

    std::ptrdiff_t farthest_ = -1;
    std::vector<Block> expected_;
    std::vector<Block> unexpected_;
    std::uint32_t base_expected_ = 0;
    std::uint32_t base_unexpected_ = 0;

    // Both vectors only grow during a run, because memo entries and suspended frames refer to
    // their elements by index; removing nodes on backtracking would break those references.
    std::vector<ForestNode> forest_;
    std::vector<PairNode> pairs_;
    std::unordered_map<std::uint64_t, MemoEntry> memo_;

public:
    std::uint32_t result_forest() const { return result_forest_; }
    const std::vector<ForestNode>& forest_nodes() const { return forest_; }
    const std::vector<PairNode>& pair_nodes() const { return pairs_; }
};

// Walks the forest with an explicit stack, so deep nesting does not use the call stack. A pair A
// over 0 to 3 with a child B over 1 to 2 gives the marks A start, B start, B end, A end, with
// partners 0 and 3, 1 and 2.
std::vector<ParseTree::Mark> flatten_forest(const Matcher& m) {
    struct Item {
        std::uint32_t forest;      // kNoForest for an end item
        std::uint32_t pair;        // end item: the pair
        std::uint32_t start_mark;  // end item: index of its start mark
    };
    std::vector<ParseTree::Mark> marks;
    std::vector<Item> stack;
    stack.push_back(Item{m.result_forest(), 0, 0});
    const auto& forest = m.forest_nodes();
    const auto& pairs = m.pair_nodes();
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.forest == kNoForest) {
            const PairNode& p = pairs[item.pair];
            // The end's index is known only now, once all nested marks are out, so the start mark
            // is completed here.
            marks[item.start_mark].partner = static_cast<std::uint32_t>(marks.size());
            marks.push_back(ParseTree::Mark{p.end, item.start_mark, p.rule, false});
            continue;
        }
        const ForestNode& node = forest[item.forest];
        if (node.right != kNoForest) {
            // Right goes on first because the stack returns the last item pushed; the left part
            // must be emitted first to keep text order.
            stack.push_back(Item{node.right, 0, 0});
            stack.push_back(Item{node.left, 0, 0});
            continue;
        }
        const PairNode& p = pairs[node.left];
        const auto start_mark = static_cast<std::uint32_t>(marks.size());
        marks.push_back(ParseTree::Mark{p.start, 0, p.rule, true});
        // Pushed below the children, so the end mark is written after all of theirs.
        stack.push_back(Item{kNoForest, node.left, start_mark});
        if (p.children != kNoForest) stack.push_back(Item{p.children, 0, 0});
    }
    return marks;
}

Failure make_failure(std::string_view text, std::size_t position) {
    Failure f;
    f.position = position;
    std::size_t line_start = 0;
    // Finds the line by counting newlines before the position, and remembers where the last of
    // them ended.
    for (std::size_t i = 0; i < position && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++f.line;
            line_start = i + 1;
        }
    }
    for (std::size_t i = line_start; i < position && i < text.size(); ++i) {
        // Continuation bytes are skipped, so a two-byte character moves the column by one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++f.column;
    }
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    for (std::size_t i = line_start; i < line_end; ++i) {
        // Carriage returns are dropped so that they do not disturb the displayed line.
        if (text[i] != '\r') f.line_text.push_back(text[i]);
    }
    return f;
}

std::string join_names(const std::vector<std::string_view>& names) {
    std::string out;
    // Needs at least one name, which failure_message() checks before calling. The forms are "a",
    // "a or b" and "a, b, or c".
    if (names.size() == 1) return std::string(names[0]);
    if (names.size() == 2) return std::string(names[0]) + " or " + std::string(names[1]);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        out += names[i];
        out += ", ";
    }
    out += "or ";
    out += names.back();
    return out;
}

}  // namespace

Pair::Children Pair::children() const {
    const auto& mk = tree_->marks_;
    // The marks strictly between a pair's start and its partner belong to its descendants, so the
    // range is empty when the partner comes directly after.
    return Children(tree_, mark_ + 1, mk[mark_].partner);
}
RuleId Pair::rule() const { return tree_->marks_[mark_].rule; }
std::size_t Pair::start() const { return tree_->marks_[mark_].position; }
std::size_t Pair::end() const { return tree_->marks_[tree_->marks_[mark_].partner].position; }
std::string_view Pair::text() const {
    return std::string_view(tree_->text_).substr(start(), end() - start());
}

Pair::Iterator& Pair::Iterator::operator++() {
    // Jumping past the partner skips everything nested in the current pair and lands on the next
    // sibling, or on the end of the range.
    mark_ = tree_->marks()[mark_].partner + 1;
    return *this;
}

std::variant<ParseTree, Failure> run(const Grammar& grammar, RuleId start, std::string_view text) {
    // Rejected before matching, because rule sets have room for a limited number of ids and an
    // unknown start rule could not be looked up. The failure sits at position 0 and names no
    // rules.
    if (grammar.rule_count() > kMaxRules || start >= grammar.rule_count()) {
        return make_failure(text, 0);
    }
    Matcher m(grammar, text);
    // The tree gets its own copy of the text, since its marks are only offsets and the caller's
    // view may not live as long.
    if (m.run(start)) return ParseTree(std::string(text), flatten_forest(m));
    Failure f = make_failure(text, m.farthest());
    f.expected = m.collected(m.expected());
    f.unexpected = m.collected(m.unexpected());
    return f;
}

std::string failure_message(const std::vector<std::string_view>& unexpected,
                            const std::vector<std::string_view>& expected) {
    if (!unexpected.empty() && !expected.empty()) {
        return "unexpected " + join_names(unexpected) + "; expected " + join_names(expected);
    }
    if (!unexpected.empty()) return "unexpected " + join_names(unexpected);
    if (!expected.empty()) return "expected " + join_names(expected);
    return "unknown parsing error";
}

std::string failure_message(const Grammar& grammar, const Failure& failure) {
    std::vector<std::string_view> u;
    std::vector<std::string_view> e;
    for (RuleId r : failure.unexpected) u.push_back(grammar.rule_name(r));
    for (RuleId r : failure.expected) e.push_back(grammar.rule_name(r));
    return failure_message(u, e);
}

std::string failure_display(const Failure& failure, std::string_view message) {
    const std::string number = std::to_string(failure.line);
    const std::string s(number.size(), ' ');
    std::string underline;
    std::size_t taken = 0;
    // The column counts from 1, so column 3 puts two characters before the caret. Only the first
    // byte of each character is counted, as in make_failure().
    for (std::size_t i = 0; i < failure.line_text.size() && taken + 1 < failure.column; ++i) {
        const auto b = static_cast<unsigned char>(failure.line_text[i]);
        if ((b & 0xC0) == 0x80) continue;
        // Tabs are repeated as tabs so that the caret lines up with the text above at any tab
        // width.
        underline.push_back(failure.line_text[i] == '\t' ? '\t' : ' ');
        ++taken;
    }
    underline += "^---";
    std::string out;
    out += s + "--> " + number + ":" + std::to_string(failure.column) + "\n";
    out += s + " |\n";
    out += number + " | " + failure.line_text + "\n";
    out += s + " | " + underline + "\n";
    out += s + " |\n";
    out += s + " = ";
    out += message;
    return out;
}

}  // namespace vpeg
