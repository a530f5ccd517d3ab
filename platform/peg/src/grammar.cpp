/*
 * Builds expression trees with the combinators and flattens them into index-based tables. define()
 * hands a definition to compile(), which appends its nodes to one array shared by the rules, with
 * child lists and literal bytes in side tables. Calls stay rule numbers, not links to nodes, so
 * rules can refer to themselves or to rules defined later.
 */
#include "vpeg/grammar.h"

#include <stdexcept>

namespace vpeg {

namespace {

Expr make(Expr::Kind kind, std::string text, std::vector<Expr> children, RuleId rule = 0,
          std::uint8_t min = 0) {
    return Expr(std::make_shared<const Expr::Node>(
        Expr::Node{kind, std::move(text), std::move(children), rule, min}));
}

}  // namespace

Expr lit(std::string_view text) { return make(Expr::Kind::Literal, std::string(text), {}); }
Expr ilit(std::string_view text) { return make(Expr::Kind::ILiteral, std::string(text), {}); }
Expr any_char() { return make(Expr::Kind::Any, {}, {}); }
Expr start_of_text() { return make(Expr::Kind::Start, {}, {}); }
Expr end_of_text() { return make(Expr::Kind::End, {}, {}); }
Expr seq(std::initializer_list<Expr> parts) { return make(Expr::Kind::Sequence, {}, parts); }
Expr choice(std::initializer_list<Expr> alternatives) { return make(Expr::Kind::Choice, {}, alternatives); }
Expr star(Expr e) { return make(Expr::Kind::Repeat, {}, {std::move(e)}, 0, 0); }
Expr plus(Expr e) { return make(Expr::Kind::Repeat, {}, {std::move(e)}, 0, 1); }
Expr opt(Expr e) { return make(Expr::Kind::Optional, {}, {std::move(e)}); }
Expr ahead(Expr e) { return make(Expr::Kind::Ahead, {}, {std::move(e)}); }
Expr not_ahead(Expr e) { return make(Expr::Kind::NotAhead, {}, {std::move(e)}); }
Expr call(RuleId rule) { return make(Expr::Kind::Call, {}, {}, rule); }

Grammar::Grammar(std::vector<std::string> rule_names)
    : names_(std::move(rule_names)), rules_(names_.size()) {
    if (names_.size() > kMaxRules) throw std::length_error("a grammar holds at most 64 rules");
}

void Grammar::define(RuleId rule, Expr definition, RuleMode mode) {
    if (rule >= rules_.size()) throw std::out_of_range("grammar rule number out of range");
    // Compiling comes before the rule entry is written, so if it throws, the previous definition
    // stays in place. Defining a rule again replaces the entry, but the old nodes remain and count
    // towards kMaxNodes.
    const std::uint32_t body = compile(definition);
    std::uint32_t lead = body;
    // Looks one level down only: a sequence whose first part is itself a sequence gets kNoNode.
    // The count check keeps an empty sequence from reading a slot it does not own.
    if (nodes_[lead].op == Op::Sequence && nodes_[lead].b > 0) lead = child_slots_[nodes_[lead].a];
    const bool literal = nodes_[lead].op == Op::Literal || nodes_[lead].op == Op::ILiteral;
    rules_[rule] = Rule{body, literal ? lead : kNoNode, mode, true};
}

// Children are compiled before their parent, so a child's index is always lower and the returned
// root is the last node added.
std::uint32_t Grammar::compile(const Expr& e) {
    const Expr::Node& n = e.node();
    Node out{};
    switch (n.kind) {
        case Expr::Kind::Literal:
        case Expr::Kind::ILiteral:
            out.op = n.kind == Expr::Kind::Literal ? Op::Literal : Op::ILiteral;
            // The offset is taken before the bytes are appended: with "ab" stored, adding "cd"
            // gives a = 2, b = 2.
            out.a = static_cast<std::uint32_t>(literals_.size());
            out.b = static_cast<std::uint32_t>(n.text.size());
            literals_ += n.text;
            break;
        case Expr::Kind::Any: out.op = Op::Any; break;
        case Expr::Kind::Start: out.op = Op::Start; break;
        case Expr::Kind::End: out.op = Op::End; break;
        case Expr::Kind::Sequence:
        case Expr::Kind::Choice: {
            out.op = n.kind == Expr::Kind::Sequence ? Op::Sequence : Op::Choice;
            // Collected locally because nested compile calls add slots of their own, and a
            // parent's slots must be contiguous. From empty tables, seq({choice({A, B}), C}) with
            // single-node parts stores 0, 1 for the choice, then 2, 3 for the sequence, whose a is
            // 2.
            std::vector<std::uint32_t> kids;
            kids.reserve(n.children.size());
            for (const Expr& c : n.children) kids.push_back(compile(c));
            out.a = static_cast<std::uint32_t>(child_slots_.size());
            out.b = static_cast<std::uint32_t>(kids.size());
            child_slots_.insert(child_slots_.end(), kids.begin(), kids.end());
            break;
        }
        case Expr::Kind::Repeat:
        case Expr::Kind::Optional:
        case Expr::Kind::Ahead:
        case Expr::Kind::NotAhead:
            out.op = n.kind == Expr::Kind::Repeat     ? Op::Repeat
                     : n.kind == Expr::Kind::Optional ? Op::Optional
                     : n.kind == Expr::Kind::Ahead    ? Op::Ahead
                                                      : Op::NotAhead;
            out.min = n.min;
            out.a = compile(n.children.at(0));
            break;
        case Expr::Kind::Call:
            // Checks only the range, not whether the rule is defined yet.
            if (n.rule >= rules_.size()) throw std::out_of_range("grammar rule number out of range");
            out.op = Op::Call;
            out.a = n.rule;
            break;
    }
    if (nodes_.size() >= kMaxNodes) throw std::length_error("grammar too large");
    nodes_.push_back(out);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

}  // namespace vpeg
