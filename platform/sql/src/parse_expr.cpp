// Parser rules: expressions, operators, calls and literals.
#include "parser_impl.h"

#include "commands.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql::detail {

ExprPtr Parser::parse_expr() {
    Depth d(*this);
    return parse_binary(0);
}

std::vector<ExprPtr> Parser::parse_expr_list() {
    std::vector<ExprPtr> out;
    do {
        out.push_back(parse_expr());
    } while (accept(T::Comma));
    return out;
}

Parser::Infix Parser::peek_infix() const {
    const Token& t = peek();
    Infix r;
    switch (t.type) {
        case T::Word:
            switch (t.keyword) {
                case K::OR: return {P_OR, BinaryOperator::Or, true};
                case K::AND: return {P_AND, BinaryOperator::And, true};
                case K::IS: case K::ISNULL: case K::NOTNULL: r.prec = P_IS; return r;
                case K::IN:
                    r.prec = has_.in_any_operand ? P_CMP : P_LIKE;
                    return r;
                case K::BETWEEN: case K::LIKE: case K::ILIKE: case K::GLOB: case K::SIMILAR:
                    r.prec = P_LIKE;
                    return r;
                case K::NOT: {
                    const Token& n = peek(1);
                    if (not_null_postfix() && n.keyword == K::NULL_) {
                        r.prec = P_IS;
                        return r;
                    }
                    if (has_.regexp_match_words && n.type == T::Word && detail::is_one_of(text(n), {"regexp", "match"})) {
                        r.prec = P_LIKE;
                        return r;
                    }
                    if (n.type == T::Word && n.keyword == K::IN) {
                        r.prec = has_.in_any_operand ? P_CMP : P_LIKE;
                        return r;
                    }
                    if (n.type == T::Word &&
                        (n.keyword == K::BETWEEN || n.keyword == K::LIKE ||
                         n.keyword == K::ILIKE || n.keyword == K::GLOB || n.keyword == K::SIMILAR)) {
                        r.prec = P_LIKE;
                    }
                    return r;
                }
                case K::AT:
                    if (is_kw(K::TIME, 1) && is_kw(K::ZONE, 2)) r.prec = P_AT;
                    return r;
                case K::COLLATE: r.prec = P_COLLATE; return r;
                case K::OPERATOR:
                    if (starts_qualified_operator()) r.prec = P_OTHER;
                    return r;
                case K::None:
                    if (has_.regexp_match_words && detail::is_one_of(text(t), {"regexp", "match"})) r.prec = P_LIKE;
                    else if (starts_global_in(0)) r.prec = P_CMP;
                    return r;
                default: return r;
            }
        case T::DoubleColon:
        case T::LBracket:
        case T::Dot:
            r.prec = P_POSTFIX;
            return r;
        case T::Number:
            if (is_tuple_element(t)) r.prec = P_POSTFIX;
            return r;
        case T::Operator: {
            std::string_view s = text(t);
            if (s == "->") {
                r.prec = P_LAMBDA;
                return r;
            }
            if (s == "%" && percent_suffix_ && !starts_operand(peek(1))) return r;
            if (const BinaryOperatorInfo* op = symbol_operator(s, dialect_)) return {op->strength, op->op, true};
            return r;
        }
        default:
            return r;
    }
}

bool Parser::not_null_postfix() const { return has_.not_null_postfix; }

bool Parser::is_tuple_element(const Token& t) const {
    if (!has_.tuple_element_numbers || pos_ == 0) return false;
    const Token& before = toks_[pos_ - 1];
    std::string_view s = text(t);
    if (before.offset + before.length != t.offset || s.size() < 2 || s[0] != '.') return false;
    for (char c : s.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

bool Parser::starts_operand(const Token& t) const {
    switch (t.type) {
        case T::Word: return t.keyword == K::None || !t.reserved() ||
                             t.keyword == K::CASE || t.keyword == K::CAST || t.keyword == K::NOT ||
                             t.keyword == K::NULL_ || t.keyword == K::TRUE || t.keyword == K::FALSE;
        case T::QuotedIdent: case T::String: case T::EscapeString: case T::RawString: case T::DollarString:
        case T::Number: case T::Parameter: case T::LParen: case T::LBracket: case T::LBrace:
            return true;
        case T::Operator: return text(t) == "-" || text(t) == "+" || text(t) == "~";
        default: return false;
    }
}

bool Parser::is_comparison(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Eq: case BinaryOperator::NotEq: case BinaryOperator::Lt: case BinaryOperator::Gt:
        case BinaryOperator::LtEq: case BinaryOperator::GtEq:
            return true;
        default: return false;
    }
}

ExprPtr Parser::parse_binary(int min_prec) {
    ExprPtr lhs = parse_prefix();
    // Operands that postfix operators wrap add levels; binary chains don't.
    std::uint32_t postfix_levels = 0;
    auto postfix_level = [&] {
        ++postfix_levels;
        if (depth_ + postfix_levels > max_depth_ || stack_exhausted(postfix_levels))
            fail_at(peek(), "", ParseError::Kind::RecursionLimit);
    };
    for (;;) {
        Infix in = peek_infix();
        if (in.prec == P_NONE || in.prec < min_prec) break;
        if (is_kw(K::OPERATOR)) {
            auto q = std::make_unique<QualifiedOperatorExpr>();
            parse_qualified_operator_name(*q);
            q->left = std::move(lhs);
            q->right = parse_binary(P_OTHER + 1);
            lhs = std::move(q);
            continue;
        }
        if (in.binary) {
            ++pos_;
            if (is_comparison(in.op) && peek().type == T::Word &&
                (peek().keyword == K::ANY || peek().keyword == K::ALL || peek().keyword == K::SOME) &&
                is(T::LParen, 1)) {
                postfix_level();
                lhs = parse_any_all(std::move(lhs), in.op);
                continue;
            }
            ExprPtr rhs = parse_binary(in.prec + 1);
            lhs = std::make_unique<BinaryExpr>(std::move(lhs), in.op, std::move(rhs));
            continue;
        }
        postfix_level();
        lhs = parse_postfix(std::move(lhs), in.prec);
    }
    return lhs;
}

ExprPtr Parser::parse_any_all(ExprPtr lhs, BinaryOperator op) {
    auto a = std::make_unique<AnyAllExpr>();
    a->left = std::move(lhs);
    a->op = op;
    const Token& q = next();
    a->quantifier = q.keyword == K::ANY ? Quantifier::Any : q.keyword == K::ALL ? Quantifier::All : Quantifier::Some;
    expect(T::LParen, "\"(\"");
    if (starts_query(0)) {
        auto sq = std::make_unique<SubqueryExpr>();
        sq->subquery = parse_query();
        a->right = std::move(sq);
    } else {
        a->right = parse_expr();
    }
    expect(T::RParen, "\")\"");
    return a;
}

ExprPtr Parser::parse_postfix(ExprPtr lhs, int prec) {
    const Token& t = peek();
    if (t.type == T::DoubleColon) {
        ++pos_;
        auto c = std::make_unique<CastExpr>();
        c->cast = CastKind::DoubleColon;
        c->operand = std::move(lhs);
        c->type = parse_type();
        return c;
    }
    if (t.type == T::LBracket) {
        ++pos_;
        auto s = std::make_unique<SubscriptExpr>();
        s->operand = std::move(lhs);
        if (!is(T::Colon)) s->index = parse_expr();
        if (accept(T::Colon)) {
            s->slice = true;
            if (!is(T::Colon) && !is(T::RBracket)) s->upper = parse_expr();
            if (accept(T::Colon)) {
                s->has_step = true;
                if (!is(T::RBracket)) s->step = parse_expr();
            }
        }
        expect(T::RBracket, "\"]\"");
        return s;
    }
    if (t.type == T::Dot || t.type == T::Number) {
        auto f = std::make_unique<FieldAccessExpr>();
        f->operand = std::move(lhs);
        if (t.type == T::Number) {  // t.1, lexed as t and .1
            f->element = true;
            f->field = Ident(std::string(text(t).substr(1)), QuoteStyle::None, pos_of(t));
            ++pos_;
        } else {
            ++pos_;
            f->field = parse_any_ident();
        }
        return f;
    }
    if (t.type == T::Operator) {  // ->
        ++pos_;
        auto l = std::make_unique<LambdaExpr>();
        l->params = std::move(lhs);
        Depth d(*this);
        l->body = parse_binary(0);
        return l;
    }
    switch (t.keyword) {
        case K::IS: {
            ++pos_;
            bool neg = accept_kw(K::NOT);
            if (accept_kw(K::NULL_)) return make_is(std::move(lhs), neg ? IsKind::NotNull : IsKind::Null);
            if (accept_kw(K::TRUE)) return make_is(std::move(lhs), neg ? IsKind::NotTrue : IsKind::True);
            if (accept_kw(K::FALSE)) return make_is(std::move(lhs), neg ? IsKind::NotFalse : IsKind::False);
            if (accept_kw(K::UNKNOWN)) return make_is(std::move(lhs), neg ? IsKind::NotUnknown : IsKind::Unknown);
            if (accept_kw(K::DISTINCT)) {
                expect_kw(K::FROM, "FROM");
                ExprPtr rhs = parse_binary(P_IS + 1);
                return std::make_unique<BinaryExpr>(std::move(lhs),
                                                    neg ? BinaryOperator::IsNotDistinctFrom : BinaryOperator::IsDistinctFrom,
                                                    std::move(rhs));
            }
            if (has_.is_compares_values) {  // IS / IS NOT compare two values
                ExprPtr rhs = parse_binary(P_IS + 1);
                return std::make_unique<BinaryExpr>(std::move(lhs), neg ? BinaryOperator::IsNot : BinaryOperator::Is,
                                                    std::move(rhs));
            }
            fail_expected("NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
        }
        case K::ISNULL: ++pos_; return make_is(std::move(lhs), IsKind::IsNullKeyword);
        case K::NOTNULL: ++pos_; return make_is(std::move(lhs), IsKind::NotNullKeyword);
        case K::AT: {
            pos_ += 3;
            auto a = std::make_unique<AtTimeZoneExpr>();
            a->operand = std::move(lhs);
            a->zone = parse_binary(P_AT + 1);
            return a;
        }
        case K::COLLATE: {
            ++pos_;
            auto c = std::make_unique<CollateExpr>();
            c->operand = std::move(lhs);
            c->collation = parse_collation_name();
            return c;
        }
        default: break;
    }
    // [NOT] BETWEEN / IN / LIKE / ILIKE / GLOB / SIMILAR TO
    (void)prec;
    const bool global = starts_global_in(0);
    if (global) ++pos_;
    bool neg = accept_kw(K::NOT);
    const Token& k = next();
    if (neg && k.keyword == K::NULL_ && not_null_postfix()) return make_is(std::move(lhs), IsKind::NotNullWords);
    if (has_.regexp_match_words) {
        if (k.type == T::Word && k.keyword == K::None && detail::is_one_of(text(k), {"regexp", "match"})) {
            auto l = std::make_unique<LikeExpr>();
            l->like = detail::is_one_of(text(k), {"regexp"}) ? LikeKind::Regexp : LikeKind::Match;
            l->negated = neg;
            l->operand = std::move(lhs);
            l->pattern = parse_binary(P_LIKE + 1);
            return l;
        }
    }
    switch (k.keyword) {
        case K::BETWEEN: {
            auto b = std::make_unique<BetweenExpr>();
            b->operand = std::move(lhs);
            b->negated = neg;
            if (!is_kw(K::AND, 1)) {  // a column of that name stays a column
                if (has_.between_symmetric && accept_word("symmetric")) b->symmetric = true;
                else if (has_.between_asymmetric) accept_word("asymmetric");
            }
            b->low = parse_binary(P_LIKE + 1);
            expect_kw(K::AND, "AND");
            b->high = parse_binary(P_LIKE + 1);
            return b;
        }
        case K::IN: return parse_in(std::move(lhs), neg, global);
        case K::LIKE: case K::ILIKE: case K::GLOB: case K::SIMILAR: {
            auto l = std::make_unique<LikeExpr>();
            l->like = k.keyword == K::LIKE ? LikeKind::Like : k.keyword == K::ILIKE ? LikeKind::ILike
                    : k.keyword == K::GLOB ? LikeKind::Glob : LikeKind::SimilarTo;
            if (l->like == LikeKind::SimilarTo) expect_kw(K::TO, "TO");
            l->negated = neg;
            l->operand = std::move(lhs);
            l->pattern = parse_binary(P_LIKE + 1);
            if (accept_kw(K::ESCAPE)) l->escape = parse_binary(P_LIKE + 1);
            return l;
        }
        default: break;
    }
    fail_at(k, "unexpected \"" + std::string(text(k)) + "\"");
}

ObjectName Parser::parse_collation_name() {
    ObjectName n;
    if (is_string(peek())) {
        n.parts.push_back(Ident(string_value(peek()), QuoteStyle::Double, pos_of(peek())));
        ++pos_;
        return n;
    }
    n.parts.push_back(parse_any_ident());
    while (is(T::Dot) && is_any_ident(peek(1))) {
        ++pos_;
        n.parts.push_back(make_ident(next()));
    }
    return n;
}

ExprPtr Parser::make_is(ExprPtr operand, IsKind k) {
    auto e = std::make_unique<IsExpr>();
    e->operand = std::move(operand);
    e->test = k;
    return e;
}

bool Parser::starts_global_in(std::size_t k) const {
    if (!has_.in_any_operand || peek(k).type != T::Word || peek(k).keyword != K::None ||
        !detail::is_one_of(text(peek(k)), {"global"}))
        return false;
    return is_kw(K::IN, k + 1) || (is_kw(K::NOT, k + 1) && is_kw(K::IN, k + 2));
}

// ClickHouse reads the right of IN as any operand binding more strongly than
// a comparison: a parenthesised list or query, or a name, an array, a call
// or an operation written bare (`x IN orders`, `x IN (1, 2) + 1`).
ExprPtr Parser::parse_in_operand(ExprPtr lhs, bool neg, bool global) {
    ExprPtr right = parse_binary(P_LIKE + 1);
    if (auto* sub = right->as<SubqueryExpr>()) {
        auto s = std::make_unique<InSubqueryExpr>();
        s->operand = std::move(lhs);
        s->global = global;
        s->negated = neg;
        s->subquery = std::move(sub->subquery);
        return s;
    }
    auto l = std::make_unique<InListExpr>();
    l->operand = std::move(lhs);
    l->global = global;
    l->negated = neg;
    if (auto* tuple = right->as<TupleExpr>(); tuple && !tuple->row_keyword) {
        l->list = std::move(tuple->items);
    } else if (auto* nested = right->as<NestedExpr>()) {
        l->list.push_back(std::move(nested->inner));
    } else {
        l->bare = true;
        l->list.push_back(std::move(right));
    }
    return l;
}

ExprPtr Parser::parse_in(ExprPtr lhs, bool neg, bool global) {
    if (has_.in_any_operand) return parse_in_operand(std::move(lhs), neg, global);
    expect(T::LParen, "\"(\"");
    if (starts_query(0)) {
        auto s = std::make_unique<InSubqueryExpr>();
        s->operand = std::move(lhs);
        s->negated = neg;
        s->subquery = parse_query();
        expect(T::RParen, "\")\"");
        return s;
    }
    auto l = std::make_unique<InListExpr>();
    l->operand = std::move(lhs);
    l->negated = neg;
    if (!is(T::RParen)) {
        ExprPtr first = parse_expr();
        if (continues_query(*first)) {
            auto s = std::make_unique<InSubqueryExpr>();
            s->operand = std::move(l->operand);
            s->negated = neg;
            s->subquery = continue_query(std::move(static_cast<SubqueryExpr&>(*first).subquery));
            expect(T::RParen, "\")\"");
            return s;
        }
        l->list.push_back(std::move(first));
        while (accept(T::Comma)) l->list.push_back(parse_expr());
    }
    expect(T::RParen, "\")\"");
    return l;
}

bool Parser::starts_qualified_operator() const {
    if (!has_.qualified_operators || !is_kw(K::OPERATOR) || !is(T::LParen, 1)) return false;
    std::size_t k = 2;
    while (is_plain_ident(peek(k)) && is(T::Dot, k + 1)) k += 2;
    return is(T::Operator, k) && is(T::RParen, k + 1);
}

void Parser::parse_qualified_operator_name(QualifiedOperatorExpr& e) {
    if (!starts_qualified_operator()) fail_expected("OPERATOR(schema.operator)");
    pos_ += 2;
    while (!is(T::Operator)) {
        e.schema.push_back(make_ident(next()));
        ++pos_;  // the dot
    }
    e.symbol = std::string(text(next()));
    ++pos_;  // the closing parenthesis
}

ExprPtr Parser::parse_prefix() {
    const Token& t = peek();
    const auto is_lambda_word = [&](std::string_view w) {
        constexpr std::string_view word = "lambda";
        if (w.size() != word.size()) return false;
        for (std::size_t i = 0; i < w.size(); ++i)
            if ((w[i] | 0x20) != word[i]) return false;
        return true;
    };
    if (has_.lambda_keyword && t.type == T::Word && is_lambda_word(text(t)) && is_plain_ident(peek(1)) &&
        (is(T::Colon, 2) || is(T::Comma, 2))) {
        ++pos_;
        Depth d(*this);
        auto l = std::make_unique<LambdaExpr>();
        l->keyword = true;
        std::vector<ExprPtr> names;
        do {
            auto name = std::make_unique<Identifier>();
            name->name = parse_ident();
            names.push_back(std::move(name));
        } while (accept(T::Comma));
        expect(T::Colon, "\":\"");
        if (names.size() == 1) {
            l->params = std::move(names.front());
        } else {
            auto tuple = std::make_unique<TupleExpr>();
            tuple->items = std::move(names);
            l->params = std::move(tuple);
        }
        l->body = parse_binary(0);
        return l;
    }
    if (t.type == T::Word && t.keyword == K::OPERATOR && starts_qualified_operator()) {
        Depth d(*this);
        auto q = std::make_unique<QualifiedOperatorExpr>();
        parse_qualified_operator_name(*q);
        q->right = parse_binary(P_OTHER + 1);
        return q;
    }
    if (t.type == T::Word && t.keyword == K::NOT && !(is_kw(K::EXISTS, 1) && is(T::LParen, 2))) {
        ++pos_;
        Depth d(*this);
        auto u = std::make_unique<UnaryExpr>();
        u->op = UnaryOperator::Not;
        u->operand = parse_binary(P_NOT + 1);
        return u;
    }
    if (t.type == T::Operator) {
        std::string_view s = text(t);
        UnaryOperator op;
        if (s == "-") op = UnaryOperator::Minus;
        else if (s == "+") op = UnaryOperator::Plus;
        else if (s == "~") op = UnaryOperator::BitwiseNot;
        else if (s == "@" && has_.prefix_abs) op = UnaryOperator::Abs;
        else if (s == "*") return parse_wildcard({});
        else fail_expected("an expression");
        ++pos_;
        Depth d(*this);
        // @ is an operator of the engine's own kind: it takes everything
        // that binds tighter than ||, so that @ -3 + 1 is @ (-3 + 1).
        ExprPtr operand = parse_binary(op == UnaryOperator::Abs ? P_OTHER + 1 : P_UNARY);
        // A minus sign directly before a number makes a negative number
        // literal, as the builders write one.
        if (op == UnaryOperator::Minus) {
            if (auto* lit = operand->as<Literal>(); lit && lit->literal_kind == LiteralKind::Number && lit->value[0] != '-') {
                lit->value.insert(lit->value.begin(), '-');
                return operand;
            }
        }
        auto u = std::make_unique<UnaryExpr>();
        u->op = op;
        u->operand = std::move(operand);
        return u;
    }
    return parse_primary();
}

ExprPtr Parser::parse_wildcard(std::vector<Ident> qualifier) {
    if (!accept_op("*")) fail_expected("\"*\"");
    auto w = std::make_unique<Wildcard>();
    w->qualifier = std::move(qualifier);
    const bool except = is_kw(K::EXCEPT) && is(T::LParen, 1) && !starts_query(2) && !is(T::LParen, 2);
    if (accept_kw(K::EXCLUDE) || (except && accept_kw(K::EXCEPT))) {
        w->except_keyword = except;
        bool parens = accept(T::LParen);
        do {
            w->exclude.push_back(parse_column_name());
        } while (parens && accept(T::Comma));
        if (parens) expect(T::RParen, "\")\"");
    }
    if (accept_kw(K::REPLACE)) {
        bool parens = accept(T::LParen);
        do {
            WildcardReplace r;
            r.expr = parse_expr();
            expect_kw(K::AS, "AS");
            r.name = parse_any_ident();
            w->replace.push_back(std::move(r));
        } while (parens && accept(T::Comma));
        if (parens) expect(T::RParen, "\")\"");
    }
    if (has_.wildcard_rename && accept_word("rename")) {
        bool parens = accept(T::LParen);
        do {
            WildcardRename r;
            r.column = parse_column_name();
            expect_kw(K::AS, "AS");
            r.name = parse_any_ident();
            w->rename.push_back(std::move(r));
        } while (parens && accept(T::Comma));
        if (parens) expect(T::RParen, "\")\"");
    }
    return w;
}

ExprPtr Parser::make_literal(LiteralKind k, std::string v) {
    auto l = std::make_unique<Literal>();
    l->literal_kind = k;
    l->value = std::move(v);
    return l;
}

bool Parser::is_typed_string_word(Keyword k, std::string_view w) {
    if (k == K::DATE || k == K::TIME || k == K::TIMESTAMP) return true;
    return detail::is_one_of(w, {"timestamptz", "timestamp_s", "timestamp_ms", "timestamp_ns", "timetz",
                                 "varchar", "uuid", "json", "blob", "bit", "integer", "int", "bigint",
                                 "double", "real", "float", "decimal", "numeric", "boolean", "hugeint",
                                 "smallint", "tinyint", "bytea", "text", "string", "datetime"});
}

ExprPtr Parser::parse_primary() {
    const Token& t = peek();
    switch (t.type) {
        case T::Number: ++pos_; return make_literal(LiteralKind::Number, std::string(text(t)));
        case T::String: case T::DollarString: ++pos_; return make_literal(LiteralKind::String, string_value(t));
        case T::EscapeString: {
            ++pos_;
            std::string_view s = text(t);
            return make_literal(LiteralKind::EscapeString, std::string(s.substr(2, s.size() - 3)));
        }
        case T::RawString: ++pos_; return make_literal(LiteralKind::RawString, std::string(text(t)));
        case T::Parameter: {
            ++pos_;
            auto p = std::make_unique<Parameter>();
            p->text = std::string(text(t));
            return p;
        }
        case T::LParen: return parse_paren_expr();
        case T::LBracket: return parse_list_literal(false);
        case T::LBrace: return parse_struct_literal();
        case T::QuotedIdent: return parse_name_expr();
        case T::Word: break;
        default: fail_expected("an expression");
    }
    // A keyword the grammar takes as a name, qualifying a column
    // (ClickHouse's `default.orders.amount`, `case.t.x`).
    if ((t.keyword == K::DEFAULT || t.keyword == K::CASE) && is(T::Dot, 1) && !t.reserved()) return parse_name_expr();
    if (keyword_qualifiers_ && (t.keyword != K::None || t.reserved()) && is(T::Dot, 1) && is_any_ident(peek(2))) return parse_name_expr(true);
    switch (t.keyword) {
        case K::NULL_: ++pos_; return make_literal(LiteralKind::Null, "");
        case K::TRUE: ++pos_; return make_literal(LiteralKind::Boolean, "true");
        case K::FALSE: ++pos_; return make_literal(LiteralKind::Boolean, "false");
        case K::DEFAULT: ++pos_; return std::make_unique<DefaultExpr>();
        case K::CASE: return parse_case();
        case K::CAST: case K::TRY_CAST:
            if (is(T::LParen, 1)) return parse_cast();
            break;
        case K::EXISTS:
            if (is(T::LParen, 1)) return parse_exists(false);
            break;
        case K::NOT:
            if (is_kw(K::EXISTS, 1)) {
                ++pos_;
                return parse_exists(true);
            }
            break;
        case K::INTERVAL:
            if (starts_operand(peek(1))) return parse_interval();
            break;
        case K::ARRAY:
            if (is(T::LBracket, 1)) {
                ++pos_;
                return parse_list_literal(true);
            }
            break;
        case K::MAP:
            if (is(T::LBrace, 1)) return parse_map_literal();
            break;
        case K::ROW:
            if (is(T::LParen, 1)) {
                ++pos_;
                expect(T::LParen, "\"(\"");
                auto tup = std::make_unique<TupleExpr>();
                tup->row_keyword = true;
                if (!is(T::RParen)) tup->items = parse_expr_list();
                expect(T::RParen, "\")\"");
                return tup;
            }
            break;
        case K::EXTRACT:
            if (is(T::LParen, 1)) return parse_extract();
            break;
        case K::SUBSTRING: case K::TRIM: case K::POSITION: case K::OVERLAY:
            if (is(T::LParen, 1)) {
                if (ExprPtr e = parse_keyword_call()) return e;
            }
            break;
        case K::COLUMNS:
            if (is(T::LParen, 1)) {
                pos_ += 2;
                auto c = std::make_unique<ColumnsExpr>();
                c->arg = is_op("*") ? parse_wildcard({}) : parse_expr();
                expect(T::RParen, "\")\"");
                return c;
            }
            break;
        default: break;
    }
    if ((is_string(peek(1)) || is_zoned_time_literal()) && is_typed_string_word(t.keyword, text(t))) {
        auto ts = std::make_unique<TypedString>();
        ts->type = parse_type();
        if (!is_string(peek())) fail_expected("a string");
        ts->value = string_value(next());
        return ts;
    }
    return parse_name_expr();
}

bool Parser::is_zoned_time_literal() const {
    return (is_kw(K::TIMESTAMP) || is_kw(K::TIME)) && (is_kw(K::WITH, 1) || is_kw(K::WITHOUT, 1)) &&
           is_kw(K::TIME, 2) && is_kw(K::ZONE, 3) && is_string(peek(4));
}

ExprPtr Parser::parse_name_expr(bool keyword_first) {
    const Token& first = peek();
    bool callable = is(T::LParen, 1);
    if (!is_plain_ident(first) && !(first.type == T::Word && (callable || keyword_first))) fail_expected("an expression");
    if (!is(T::Dot, 1) && !callable) {
        auto id = std::make_unique<Identifier>();
        read_ident(id->name, next());
        return id;
    }
    std::vector<Ident> parts;
    parts.reserve(3);
    read_ident(parts.emplace_back(), next());
    while (is(T::Dot)) {
        if (is_any_ident(peek(1))) {
            ++pos_;
            read_ident(parts.emplace_back(), next());
        } else if (is_op("*", 1)) {
            ++pos_;
            return parse_wildcard(std::move(parts));
        } else {
            break;
        }
    }
    if (is(T::LParen)) {
        ObjectName name;
        name.parts = std::move(parts);
        return parse_function_call(std::move(name));
    }
    if (parts.size() == 1) {
        auto id = std::make_unique<Identifier>();
        id->name = std::move(parts[0]);
        return id;
    }
    auto c = std::make_unique<CompoundIdentifier>();
    c->parts = std::move(parts);
    return c;
}

std::vector<FunctionArg> Parser::parse_function_args() {
    std::vector<FunctionArg> out;
    out.reserve(2);
    do {
        FunctionArg a;
        if (is_any_ident(peek()) && (is(T::ColonEquals, 1) || is(T::FatArrow, 1))) {
            a.name = make_ident(next());
            a.name_op = next().type == T::ColonEquals ? ArgNameOperator::ColonEquals : ArgNameOperator::Arrow;
        }
        a.value = parse_expr();
        out.push_back(std::move(a));
    } while (accept(T::Comma));
    return out;
}

ExprPtr Parser::parse_function_call(ObjectName name) {
    expect(T::LParen, "\"(\"");
    auto f = std::make_unique<FunctionCall>();
    f->name = std::move(name);
    if (starts_query(0) && !is_kw(K::VALUES) && !is_kw(K::TABLE)) {
        f->args_kind = FunctionArgs::Subquery;
        f->subquery = parse_query();
    } else if (!is(T::RParen)) {
        if (accept_kw(K::DISTINCT)) f->distinct = true;
        else if (is_kw(K::ALL) && !is(T::RParen, 1) && !is(T::Comma, 1)) {
            ++pos_;
            f->all = true;
        }
        f->args = parse_function_args();
        if (is_kw(K::ORDER) && is_kw(K::BY, 1)) {
            pos_ += 2;
            f->order_by = parse_order_items();
        }
        if (accept_kws(K::IGNORE, K::NULLS)) f->null_treatment = NullTreatment::IgnoreNulls;
        else if (accept_kws(K::RESPECT, K::NULLS)) f->null_treatment = NullTreatment::RespectNulls;
        if (accept_kw(K::LIMIT)) f->limit = parse_expr();
    }
    expect(T::RParen, "\")\"");
    if (has_.parametric_calls && is(T::LParen) && f->args_kind == FunctionArgs::List && !f->distinct &&
        !f->all && f->order_by.empty() && !f->limit && f->null_treatment == NullTreatment::None) {
        // quantile(0.5)(x): the first list holds the parameters
        ++pos_;
        f->has_params = true;
        f->params = std::move(f->args);
        f->args.clear();
        if (accept_kw(K::DISTINCT)) f->distinct = true;
        if (!is(T::RParen)) f->args = parse_function_args();
        expect(T::RParen, "\")\"");
    }
    if (is_kw(K::WITHIN) && is_kw(K::GROUP, 1)) {
        pos_ += 2;
        expect(T::LParen, "\"(\"");
        expect_kw(K::ORDER, "ORDER");
        expect_kw(K::BY, "BY");
        f->has_within_group = true;
        f->within_group = parse_order_items();
        expect(T::RParen, "\")\"");
    }
    if (is_kw(K::FILTER) && is(T::LParen, 1)) {
        pos_ += 2;
        accept_kw(K::WHERE);
        f->filter = parse_expr();
        expect(T::RParen, "\")\"");
    }
    if (accept_kws(K::IGNORE, K::NULLS)) f->outer_null_treatment = NullTreatment::IgnoreNulls;
    else if (accept_kws(K::RESPECT, K::NULLS)) f->outer_null_treatment = NullTreatment::RespectNulls;
    if (accept_kw(K::OVER)) {
        if (is(T::LParen)) {
            f->over = OverKind::Spec;
            f->window = std::make_unique<WindowSpec>(parse_window_spec());
        } else {
            f->over = OverKind::Named;
            f->over_name = parse_ident();
        }
    }
    return f;
}

WindowSpec Parser::parse_window_spec() {
    expect(T::LParen, "\"(\"");
    WindowSpec w;
    if (is_plain_ident(peek()) && !is_kw(K::PARTITION) && !is_kw(K::ORDER) && !is_kw(K::RANGE) && !is_kw(K::ROWS) &&
        !is_kw(K::GROUPS))
        w.base = make_ident(next());
    if (is_kw(K::PARTITION) && is_kw(K::BY, 1)) {
        pos_ += 2;
        w.partition_by = parse_expr_list();
    }
    if (is_kw(K::ORDER) && is_kw(K::BY, 1)) {
        pos_ += 2;
        w.order_by = parse_order_items();
    }
    if (is_kw(K::ROWS) || is_kw(K::RANGE) || is_kw(K::GROUPS)) {
        WindowFrame fr;
        K u = next().keyword;
        fr.units = u == K::ROWS ? FrameUnits::Rows : u == K::RANGE ? FrameUnits::Range : FrameUnits::Groups;
        if (accept_kw(K::BETWEEN)) {
            fr.start = parse_frame_bound();
            expect_kw(K::AND, "AND");
            fr.end = parse_frame_bound();
        } else {
            fr.start = parse_frame_bound();
        }
        if (accept_kw(K::EXCLUDE) || (is_kw(K::EXCEPT) && is(T::LParen, 1) && !starts_query(2) && !is(T::LParen, 2) && accept_kw(K::EXCEPT))) {
            if (accept_kws(K::CURRENT, K::ROW)) fr.exclude = FrameExclude::CurrentRow;
            else if (accept_kw(K::GROUP)) fr.exclude = FrameExclude::Group;
            else if (accept_kw(K::TIES)) fr.exclude = FrameExclude::Ties;
            else if (accept_kws(K::NO, K::OTHERS)) fr.exclude = FrameExclude::NoOthers;
            else fail_expected("CURRENT ROW, GROUP, TIES or NO OTHERS");
        }
        w.frame = std::move(fr);
    }
    expect(T::RParen, "\")\"");
    return w;
}

FrameBound Parser::parse_frame_bound() {
    FrameBound b;
    if (is_kw(K::UNBOUNDED)) {
        ++pos_;
        if (accept_kw(K::PRECEDING)) b.kind = FrameBoundKind::UnboundedPreceding;
        else if (accept_kw(K::FOLLOWING)) b.kind = FrameBoundKind::UnboundedFollowing;
        else fail_expected("PRECEDING or FOLLOWING");
        return b;
    }
    if (accept_kws(K::CURRENT, K::ROW)) {
        b.kind = FrameBoundKind::CurrentRow;
        return b;
    }
    b.offset = parse_binary(P_LIKE + 1);
    if (accept_kw(K::PRECEDING)) b.kind = FrameBoundKind::Preceding;
    else if (accept_kw(K::FOLLOWING)) b.kind = FrameBoundKind::Following;
    else fail_expected("PRECEDING or FOLLOWING");
    return b;
}

bool Parser::continues_query(const Expr& e) const {
    if (!e.is<SubqueryExpr>() || peek().type != T::Word) return false;
    K k = peek().keyword;
    return set_prec(k) > 0 || k == K::ORDER || k == K::LIMIT || k == K::OFFSET || k == K::FETCH;
}

QueryPtr Parser::continue_query(QueryPtr first) {
    auto q = std::make_unique<Query>();
    auto nq = std::make_unique<NestedQuery>();
    nq->query = std::move(first);
    q->body = parse_set_rest(std::move(nq), 0);
    parse_query_tail(*q);
    return q;
}

ExprPtr Parser::parse_paren_expr() {
    expect(T::LParen, "\"(\"");
    if (starts_query(0)) {
        auto s = std::make_unique<SubqueryExpr>();
        s->subquery = parse_query();
        expect(T::RParen, "\")\"");
        return s;
    }
    if (accept(T::RParen)) return std::make_unique<TupleExpr>();
    ExprPtr first = parse_expr();
    if (continues_query(*first)) {
        auto s = std::make_unique<SubqueryExpr>();
        s->subquery = continue_query(std::move(static_cast<SubqueryExpr&>(*first).subquery));
        expect(T::RParen, "\")\"");
        return s;
    }
    if (accept(T::Comma)) {
        auto tup = std::make_unique<TupleExpr>();
        tup->items.push_back(std::move(first));
        if (!is(T::RParen)) {
            do {
                if (is(T::RParen)) break;
                tup->items.push_back(parse_expr());
            } while (accept(T::Comma));
        }
        expect(T::RParen, "\")\"");
        return tup;
    }
    expect(T::RParen, "\")\"");
    auto n = std::make_unique<NestedExpr>();
    n->inner = std::move(first);
    return n;
}

ExprPtr Parser::parse_list_literal(bool array_keyword) {
    expect(T::LBracket, "\"[\"");
    auto l = std::make_unique<ListExpr>();
    l->array_keyword = array_keyword;
    if (!is(T::RBracket)) {
        do {
            if (is(T::RBracket)) break;
            l->items.push_back(parse_expr());
            if (has_.list_comprehensions && !array_keyword && l->items.size() == 1 && accept_kw(K::FOR)) {
                auto c = std::make_unique<ListComprehensionExpr>();
                c->element = std::move(l->items.front());
                do c->names.push_back(parse_any_ident());
                while (accept(T::Comma));
                expect_kw(K::IN, "IN");
                c->list = parse_expr();
                if (accept_word("if")) c->condition = parse_expr();
                expect(T::RBracket, "\"]\"");
                return c;
            }
        } while (accept(T::Comma));
    }
    expect(T::RBracket, "\"]\"");
    return l;
}

ExprPtr Parser::parse_struct_literal() {
    expect(T::LBrace, "\"{\"");
    auto s = std::make_unique<StructExpr>();
    if (!is(T::RBrace)) {
        do {
            if (is(T::RBrace)) break;
            StructEntry e;
            if (is_string(peek())) {
                e.key = Ident(string_value(peek()), QuoteStyle::None, pos_of(peek()));
                e.key_is_string = true;
                ++pos_;
            } else {
                e.key = parse_any_ident();
            }
            expect(T::Colon, "\":\"");
            e.value = parse_expr();
            s->entries.push_back(std::move(e));
        } while (accept(T::Comma));
    }
    expect(T::RBrace, "\"}\"");
    return s;
}

ExprPtr Parser::parse_map_literal() {
    expect_kw(K::MAP, "MAP");
    expect(T::LBrace, "\"{\"");
    auto m = std::make_unique<MapExpr>();
    if (!is(T::RBrace)) {
        do {
            MapEntry e;
            e.key = parse_expr();
            expect(T::Colon, "\":\"");
            e.value = parse_expr();
            m->entries.push_back(std::move(e));
        } while (accept(T::Comma));
    }
    expect(T::RBrace, "\"}\"");
    return m;
}

ExprPtr Parser::parse_case() {
    expect_kw(K::CASE, "CASE");
    auto c = std::make_unique<CaseExpr>();
    if (!is_kw(K::WHEN)) c->operand = parse_expr();
    while (accept_kw(K::WHEN)) {
        WhenClause w;
        w.condition = parse_expr();
        expect_kw(K::THEN, "THEN");
        w.result = parse_expr();
        c->whens.push_back(std::move(w));
    }
    if (c->whens.empty()) fail_expected("WHEN");
    if (accept_kw(K::ELSE)) c->else_result = parse_expr();
    expect_kw(K::END, "END");
    return c;
}

ExprPtr Parser::parse_cast() {
    const Token& word = next();
    const K k = word.keyword;
    expect(T::LParen, "\"(\"");
    auto c = std::make_unique<CastExpr>();
    c->cast = k == K::CAST ? CastKind::Cast : CastKind::TryCast;
    c->operand = parse_expr();
    if (has_.cast_function_form && k == K::CAST && accept(T::Comma)) {
        // CAST(x, 'Type'): a call of the function CAST, the type named by a string.
        auto f = std::make_unique<FunctionCall>();
        f->name.parts.push_back(Ident(std::string(text(word)), QuoteStyle::None, pos_of(word)));
        FunctionArg operand;
        operand.value = std::move(c->operand);
        f->args.push_back(std::move(operand));
        FunctionArg type;
        type.value = parse_expr();
        f->args.push_back(std::move(type));
        expect(T::RParen, "\")\"");
        return f;
    }
    expect_kw(K::AS, "AS");
    c->type = parse_type();
    expect(T::RParen, "\")\"");
    return c;
}

ExprPtr Parser::parse_exists(bool negated) {
    expect_kw(K::EXISTS, "EXISTS");
    expect(T::LParen, "\"(\"");
    auto e = std::make_unique<ExistsExpr>();
    e->negated = negated;
    e->subquery = parse_query();
    expect(T::RParen, "\")\"");
    return e;
}

bool Parser::is_interval_unit(std::string_view w) {
    return detail::is_one_of(
        w, {"year", "years", "month", "months", "day", "days", "hour", "hours", "minute", "minutes",
            "second", "seconds", "millisecond", "milliseconds", "microsecond", "microseconds", "week",
            "weeks", "quarter", "quarters", "decade", "decades", "century", "centuries", "millennium",
            "millennia", "y", "yr", "yrs", "mon", "mons", "d", "h", "hr", "hrs", "m", "min", "mins",
            "s", "sec", "secs", "ms", "msec", "us", "usec", "w"});
}

std::string Parser::upper(std::string_view w) {
    std::string s(w);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

ExprPtr Parser::parse_interval() {
    expect_kw(K::INTERVAL, "INTERVAL");
    Depth d(*this);
    auto iv = std::make_unique<IntervalExpr>();
    iv->value = parse_binary(P_UNARY);
    if (peek().type == T::Word && is_interval_unit(text(peek()))) {
        iv->unit = upper(text(next()));
        if (is_kw(K::TO) && peek(1).type == T::Word && is_interval_unit(text(peek(1)))) {
            ++pos_;
            iv->to_unit = upper(text(next()));
        }
    }
    return iv;
}

ExprPtr Parser::parse_extract() {
    pos_ += 2;
    auto e = std::make_unique<ExtractExpr>();
    const Token& f = peek();
    if (is_string(f)) {
        e->field = string_value(f);
        e->field_is_string = true;
    } else if (is_any_ident(f)) {
        e->field = std::string(text(f));
    } else {
        fail_expected("a date part");
    }
    ++pos_;
    expect_kw(K::FROM, "FROM");
    e->source = parse_expr();
    expect(T::RParen, "\")\"");
    return e;
}

ExprPtr Parser::parse_keyword_call() {
    std::size_t save = pos_;
    K k = next().keyword;
    expect(T::LParen, "\"(\"");
    switch (k) {
        case K::TRIM: {
            auto t = std::make_unique<TrimExpr>();
            if (accept_kw(K::BOTH)) t->where = TrimWhere::Both;
            else if (accept_kw(K::LEADING)) t->where = TrimWhere::Leading;
            else if (accept_kw(K::TRAILING)) t->where = TrimWhere::Trailing;
            if (t->where != TrimWhere::None && accept_kw(K::FROM)) {
                t->operand = parse_expr();
            } else {
                ExprPtr first = parse_expr();
                if (accept_kw(K::FROM)) {
                    t->characters = std::move(first);
                    t->operand = parse_expr();
                } else if (t->where == TrimWhere::None && is(T::Comma)) {
                    pos_ = save;
                    return nullptr;
                } else {
                    t->operand = std::move(first);
                }
            }
            expect(T::RParen, "\")\"");
            return t;
        }
        case K::POSITION: {
            ExprPtr needle = parse_binary(P_LIKE + 1);
            if (!accept_kw(K::IN)) {
                pos_ = save;
                return nullptr;
            }
            auto p = std::make_unique<PositionExpr>();
            p->needle = std::move(needle);
            p->haystack = parse_expr();
            expect(T::RParen, "\")\"");
            return p;
        }
        case K::SUBSTRING: {
            ExprPtr operand = parse_expr();
            if (!is_kw(K::FROM) && !is_kw(K::FOR)) {
                pos_ = save;
                return nullptr;
            }
            auto s = std::make_unique<SubstringExpr>();
            s->operand = std::move(operand);
            if (accept_kw(K::FROM)) s->from = parse_expr();
            if (accept_kw(K::FOR)) s->for_length = parse_expr();
            expect(T::RParen, "\")\"");
            return s;
        }
        default: {  // OVERLAY
            ExprPtr operand = parse_expr();
            if (!is_kw(K::PLACING)) {
                pos_ = save;
                return nullptr;
            }
            ++pos_;
            auto o = std::make_unique<OverlayExpr>();
            o->operand = std::move(operand);
            o->placing = parse_expr();
            expect_kw(K::FROM, "FROM");
            o->from = parse_expr();
            if (accept_kw(K::FOR)) o->for_length = parse_expr();
            expect(T::RParen, "\")\"");
            return o;
        }
    }
}

}  // namespace vsql::detail
