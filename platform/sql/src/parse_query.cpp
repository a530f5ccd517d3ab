// Parser rules: queries, CTEs, set operations, SELECT and its clauses.
#include "parser_impl.h"

#include "commands.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql::detail {

// A WITH read here passes false to parse_with, so CTE bodies in subqueries hold queries alone;
// INSERT, UPDATE or DELETE bodies are possible just through parse_with_statement, which reads the
// statement's own WITH.
QueryPtr Parser::parse_query() {
    std::optional<With> with;
    if (accept_kw(K::WITH)) with = parse_with(false);
    return parse_query_after(std::move(with));
}

// Split from parse_query so that parse_with_statement can hand over a WITH it has already
// consumed. Nested queries recurse through here, with one Depth object held per level.
QueryPtr Parser::parse_query_after(std::optional<With> with) {
    Depth d(*this);
    auto q = std::make_unique<Query>();
    q->with = std::move(with);
    // The floor of 0 admits each set operator. The tail is read after the whole set expression, so
    // in SELECT a UNION SELECT b ORDER BY 1 the ORDER BY belongs to the union and not to the
    // second SELECT.
    q->body = parse_set_expr(0);
    parse_query_tail(*q);
    return q;
}

With Parser::parse_with(bool statements) {
    With w;
    w.recursive = accept_kw(K::RECURSIVE);
    do {
        // With expression_ctes on, both name AS (query) and expression AS name are legal, and both
        // can begin with an identifier. starts_cte looks ahead to choose, because the two forms
        // put the name on opposite sides of AS.
        if (has_.expression_ctes && !starts_cte()) w.ctes.push_back(parse_expression_alias());
        else w.ctes.push_back(parse_cte(statements));
    } while (accept(T::Comma));
    return w;
}

// Pure lookahead: k walks over the tokens while pos_ stays put, so the caller can still parse
// either form. In WITH x AS y the token after AS is no parenthesis, which makes it an expression
// alias.
bool Parser::starts_cte() const {
    if (!is_plain_ident(peek())) return false;
    std::size_t k = 1;
    if (is(T::LParen, k)) {
        // Skips an optional column list by counting parentheses. For t(a, b) AS ( the list spans k
        // = 1 to 5, the increment after the loop lands on AS at 6, and the body's parenthesis is
        // at 7. The End test stops the scan on an unclosed list.
        for (int depth = 0;; ++k) {
            T t = peek(k).type;
            if (t == T::End) return false;
            if (t == T::LParen) ++depth;
            if (t == T::RParen && --depth == 0) break;
        }
        ++k;
    }
    if (!is_kw(K::AS, k++)) return false;
    if (is_kw(K::MATERIALIZED, k)) k += 1;
    else if (is_kw(K::NOT, k) && is_kw(K::MATERIALIZED, k + 1)) k += 2;
    if (!is(T::LParen, k)) return false;
    while (is(T::LParen, k + 1)) ++k;  // a parenthesised query: AS ((SELECT ...) EXCEPT ...)
    // k rests on the innermost opening parenthesis, so the word after it decides. Without a query
    // there, the text is left to parse_expression_alias.
    return starts_query(k + 1);
}

Cte Parser::parse_expression_alias() {
    Cte c;
    c.expr = parse_expr();
    expect_kw(K::AS, "AS");
    c.name = parse_ident();
    return c;
}

// The order is fixed: name, optional columns, AS, optional materialization hint, then the body in
// parentheses. When no hint is written, materialized keeps its initial value.
Cte Parser::parse_cte(bool statements) {
    Cte c;
    c.name = parse_ident();
    if (is(T::LParen)) c.columns = parse_ident_list_parens();
    expect_kw(K::AS, "AS");
    if (accept_kw(K::MATERIALIZED)) {
        c.materialized = Materialized::Materialized;
    } else if (is_kw(K::NOT) && is_kw(K::MATERIALIZED, 1)) {
        pos_ += 2;
        c.materialized = Materialized::NotMaterialized;
    }
    expect(T::LParen, "\"(\"");
    // A MERGE falls through to parse_query, which rejects it as not being a query. This branch
    // bypasses parse_query_after, so it takes a Depth of its own.
    if (statements && starts_data_statement(0) && !is_kw(K::MERGE)) {
        // Only the statement's own WITH may hold these, and MERGE is not
        // among them, as the engine allows.
        Depth d(*this);
        c.statement = parse_data_statement();
        expect(T::RParen, "\")\"");
        // Returning here means SEARCH and CYCLE are read after a query body but not after a data
        // statement.
        return c;
    }
    c.query = parse_query();
    expect(T::RParen, "\")\"");
    if (has_.cte_search_cycle) parse_cte_search_cycle(c);
    return c;
}

// Both clauses are optional, but SEARCH has to come before CYCLE; the reverse order leaves SEARCH
// unread for the caller to trip over.
void Parser::parse_cte_search_cycle(Cte& c) {
    if (accept_word("search")) {
        CteSearch s;
        if (accept_word("breadth")) s.breadth = true;
        else if (!accept_word("depth")) fail_expected("DEPTH or BREADTH");
        expect_kw(K::FIRST, "FIRST");
        expect_kw(K::BY, "BY");
        do s.by.push_back(parse_any_ident());
        while (accept(T::Comma));
        expect_kw(K::SET, "SET");
        s.set = parse_any_ident();
        c.search = std::move(s);
    }
    if (accept_word("cycle")) {
        CteCycle y;
        do y.columns.push_back(parse_any_ident());
        while (accept(T::Comma));
        expect_kw(K::SET, "SET");
        y.set = parse_any_ident();
        if (accept_kw(K::TO)) {
            // TO and DEFAULT come as a pair: once TO is read, DEFAULT is required. The P_CMP + 1
            // floor keeps comparisons out of both values.
            y.to = parse_binary(P_CMP + 1);
            expect_kw(K::DEFAULT, "DEFAULT");
            y.default_value = parse_binary(P_CMP + 1);
        }
        expect_kw(K::USING, "USING");
        y.using_path = parse_any_ident();
        c.cycle = std::move(y);
    }
}

// ORDER BY comes first if present, then the loop takes the other clauses in whatever order they
// are written, so LIMIT 5 OFFSET 2 and OFFSET 2 LIMIT 5 both work. The tests on fields already set
// stop a clause from being read twice; FOR is the exception and may repeat.
void Parser::parse_query_tail(Query& q) {
    if (is_kw(K::ORDER) && is_kw(K::BY, 1)) {
        pos_ += 2;
        q.order_by = parse_order_by_clause();
    }
    for (;;) {
        // Has to be tried before the plain LIMIT branch, as both start with the same word. A plain
        // LIMIT may still follow: LIMIT 2 BY a LIMIT 10 fills limit_by on the first pass and limit
        // on the next.
        if (has_.limit_by && !q.limit_by && !q.limit && is_kw(K::LIMIT) &&
            limit_by_follows()) {
            ++pos_;
            LimitBy lb;
            lb.count = parse_expr();
            // With two numbers the first is the offset, so LIMIT 1, 2 BY a moves 1 into offset and
            // reads 2 as the count.
            if (accept(T::Comma)) {
                lb.offset = std::move(lb.count);
                lb.count = parse_expr();
            }
            expect_kw(K::BY, "BY");
            lb.by = parse_expr_list();
            q.limit_by = std::move(lb);
        } else if (has_.limit_all && !q.limit && !q.limit_all && !q.fetch && is_kw(K::LIMIT) && is_kw(K::ALL, 1)) {
            // Tested ahead of the plain LIMIT branch, which would otherwise hand ALL to the
            // expression parser.
            pos_ += 2;
            q.limit_all = true;
        } else if (!q.limit && !q.limit_all && !q.fetch && accept_kw(K::LIMIT)) {
            q.limit = parse_limit_value(&q.limit_percent);
            // The comma form is refused once an offset or a percentage has been read. LIMIT 5, 10
            // ends with offset 5 and limit 10, and having offset set also blocks a later OFFSET
            // clause; limit_comma records which spelling was used.
            if (has_.limit_comma_offset && !q.offset && !q.limit_percent && accept(T::Comma)) {
                q.offset = std::move(q.limit);  // LIMIT offset, count
                q.limit = parse_expr();
                q.limit_comma = true;
            }
        } else if (has_.limit_with_ties && q.limit && !q.limit_percent && is_kw(K::WITH) && is_kw(K::TIES, 1)) {
            pos_ += 2;  // LIMIT n [OFFSET m] WITH TIES: the FETCH ... WITH TIES of the standard
            Fetch f;
            // Moving the count out leaves q.limit empty, but q.fetch is then set, and that keeps a
            // second LIMIT or FETCH from matching.
            f.count = std::move(q.limit);
            f.with_ties = true;
            // limit_words also closes the OFFSET branch, so an OFFSET has to stand before WITH
            // TIES: LIMIT 5 WITH TIES OFFSET 2 leaves OFFSET unread.
            f.limit_words = true;
            q.fetch = std::move(f);
        } else if (!q.offset && !(q.fetch && q.fetch->limit_words) && accept_kw(K::OFFSET)) {
            q.offset = parse_expr();
            if (accept_kw(K::ROWS)) q.offset_rows = OffsetRows::Rows;
            else if (accept_kw(K::ROW)) q.offset_rows = OffsetRows::Row;
        } else if (!q.fetch && accept_kw(K::FETCH)) {
            Fetch f;
            if (accept_kw(K::NEXT)) f.next = true;
            else expect_kw(K::FIRST, "FIRST or NEXT");
            // The count may be left out, as in FETCH FIRST ROW ONLY. f.count then stays null, and
            // readers of the tree have to allow for that.
            if (!is_kw(K::ROW) && !is_kw(K::ROWS)) {
                f.count = parse_limit_value(&f.percent);
                if (!f.percent && accept_kw(K::PERCENT)) f.percent = true;
            }
            if (accept_kw(K::ROW)) f.rows_plural = false;
            else expect_kw(K::ROWS, "ROW or ROWS");
            if (accept_kws(K::WITH, K::TIES)) f.with_ties = true;
            else expect_kw(K::ONLY, "ONLY or WITH TIES");
            q.fetch = std::move(f);
        } else if (has_.locking_clauses && accept_kw(K::FOR)) {
            // Each FOR clause is appended to q.locks in written order, with its own strength, its
            // own OF list and its own wait rule. An empty OF list means that none was written.
            LockClause l;
            if (accept_kw(K::UPDATE)) l.strength = LockStrength::Update;
            else if (accept_word("share")) l.strength = LockStrength::Share;
            else if (accept_kw(K::NO)) {
                if (!accept_word("key")) fail_expected("KEY");
                expect_kw(K::UPDATE, "UPDATE");
                l.strength = LockStrength::NoKeyUpdate;
            } else if (accept_word("key")) {
                if (!accept_word("share")) fail_expected("SHARE");
                l.strength = LockStrength::KeyShare;
            } else {
                fail_expected("UPDATE, NO KEY UPDATE, SHARE or KEY SHARE");
            }
            if (accept_word("of")) {
                do l.of.push_back(parse_object_name());
                while (accept(T::Comma));
            }
            if (accept_word("nowait")) l.wait = LockWait::NoWait;
            else if (accept_word("skip")) {
                if (!accept_word("locked")) fail_expected("LOCKED");
                l.wait = LockWait::SkipLocked;
            }
            q.locks.push_back(std::move(l));
        } else {
            // The first token that fits no branch is left in place. It may be the closing
            // parenthesis of a subquery or the ON of an INSERT's ON CONFLICT, which the caller
            // then reads.
            break;
        }
    }
    // These two sit outside the loop, so they come after the clauses above and in this order:
    // SETTINGS, then FORMAT.
    if (!has_.clickhouse_tail) return;
    if (accept_word("settings")) q.settings = parse_settings();
    if (accept_word("format")) q.format = parse_any_ident();
}

// Shared by the query tail and by INSERT, both of which consume the word SETTINGS first. At least
// one name = value pair is required.
std::vector<QuerySetting> Parser::parse_settings() {
    std::vector<QuerySetting> out;
    do {
        QuerySetting s;
        s.name = parse_any_ident();
        if (!accept_op("=")) fail_expected("\"=\"");
        s.value = parse_expr();
        out.push_back(std::move(s));
    } while (accept(T::Comma));
    return out;
}

// Scans forward from the token after LIMIT, without consuming anything, for a BY that belongs to
// this LIMIT. BY counts at depth 0 alone, so an ORDER BY inside a parenthesised limit expression
// does not match.
bool Parser::limit_by_follows() const {
    int depth = 0;
    for (std::size_t k = 1;; ++k) {
        const Token& t = peek(k);
        switch (t.type) {
            case T::End: case T::Semicolon: return false;
            case T::LParen: case T::LBracket: ++depth; break;
            case T::RParen: case T::RBracket:
                // A closing bracket with no opener ends the enclosing subquery. In (SELECT a FROM
                // t LIMIT 1) ORDER BY a the scan stops here and never reaches the outer BY.
                if (--depth < 0) return false;
                break;
            case T::Word:
                if (depth == 0 && t.keyword == K::BY) return true;
                // These words end the LIMIT clause. Without the stop, LIMIT 5 UNION SELECT b FROM
                // t ORDER BY b would be taken for LIMIT BY because of the later ORDER BY.
                if (depth == 0 && (t.keyword == K::OFFSET || t.keyword == K::LIMIT || t.keyword == K::UNION ||
                                   t.keyword == K::EXCEPT || t.keyword == K::INTERSECT))
                    return false;
                break;
            default: break;
        }
    }
}

// percent_suffix_ is raised just while the limit's expression is parsed, then put back to its
// earlier value so that an enclosing parse keeps its own setting. *percent is set to true or left
// alone, never cleared, so the caller has to start it at false.
ExprPtr Parser::parse_limit_value(bool* percent) {
    bool saved = percent_suffix_;
    percent_suffix_ = true;
    ExprPtr e = parse_expr();
    percent_suffix_ = saved;
    if (accept_op("%") || accept_kw(K::PERCENT)) *percent = true;  // DuckDB: LIMIT 40% or LIMIT 40 PERCENT
    return e;
}

OrderBy Parser::parse_order_by_clause() {
    OrderBy ob;
    // ALL followed by an opening parenthesis is left to the expression parser. Otherwise it is the
    // shorthand, with one direction and one NULLS order for the whole clause and an empty items
    // list.
    if (is_kw(K::ALL) && !is(T::LParen, 1)) {
        ++pos_;
        ob.all = true;
        ob.all_direction = parse_direction();
        ob.all_nulls = parse_nulls();
        return ob;
    }
    ob.items = parse_order_items();
    return ob;
}

SortDirection Parser::parse_direction() {
    if (accept_kw(K::ASC)) return SortDirection::Asc;
    if (accept_kw(K::DESC)) return SortDirection::Desc;
    // Default is kept apart from Asc, so the tree still shows whether ASC was written.
    return SortDirection::Default;
}

// NULLS is consumed together with FIRST or LAST or not at all, so a lone NULLS stays unread for
// the caller.
NullsOrder Parser::parse_nulls() {
    if (is_kw(K::NULLS)) {
        if (is_kw(K::FIRST, 1)) { pos_ += 2; return NullsOrder::First; }
        if (is_kw(K::LAST, 1)) { pos_ += 2; return NullsOrder::Last; }
    }
    return NullsOrder::Default;
}

std::vector<OrderByItem> Parser::parse_order_items() {
    std::vector<OrderByItem> out;
    do {
        OrderByItem it;
        it.expr = parse_expr();
        if (has_.order_by_using && is_kw(K::USING) && peek(1).type == T::Operator) {
            ++pos_;
            // An operator name may lex as several operator tokens (~<~).
            std::uint32_t start = peek().offset, end = start;
            while (peek().type == T::Operator && peek().offset == end) end += next().length;
            // The loop joins only operator tokens that touch each other. If three one-character
            // tokens begin at offset 20, end moves to 21, 22 and 23, and three characters are
            // copied; a space would end the name.
            it.using_operator = std::string(src_.substr(start, end - start));
        } else if (has_.order_by_using && is_kw(K::USING) && is_kw(K::OPERATOR, 1)) {
            // ORDER BY x USING OPERATOR(schema.<): kept as its canonical text
            ++pos_;
            QualifiedOperatorExpr name;
            parse_qualified_operator_name(name);
            // Built from parsed parts rather than copied from the source, so spacing and comments
            // inside the parentheses drop out. Schema s and symbol < give OPERATOR(s.<).
            it.using_operator = "OPERATOR(";
            for (const Ident& part : name.schema) it.using_operator += to_sql(part) + ".";
            it.using_operator += name.symbol + ")";
        } else {
            // ASC and DESC are read only when no USING operator was given, since the operator
            // itself sets the order. NULLS FIRST or LAST may follow either form.
            it.direction = parse_direction();
        }
        it.nulls = parse_nulls();
        // WITH is not consumed until FILL is seen behind it, because WITH TIES can also follow an
        // order item and belongs to parse_query_tail.
        if (has_.order_with_fill && is_kw(K::WITH) && peek(1).type == T::Word &&
            detail::is_one_of(text(peek(1)), {"fill"})) {
            pos_ += 2;
            it.with_fill = true;
            if (accept_kw(K::FROM)) it.fill_from = parse_expr();
            if (accept_kw(K::TO)) it.fill_to = parse_expr();
            if (accept_word("step")) it.fill_step = parse_expr();
        }
        out.push_back(std::move(it));
    } while (accept(T::Comma));
    return out;
}

// A higher number binds tighter, so INTERSECT groups before UNION and EXCEPT. The -1 marks a word
// that is no set operator and ends the loop in parse_set_rest.
int Parser::set_prec(K k) {
    switch (k) {
        case K::UNION: case K::EXCEPT: return 1;
        case K::INTERSECT: return 2;
        default: return -1;
    }
}

QueryBodyPtr Parser::parse_set_expr(int min_prec) { return parse_set_rest(parse_set_primary(), min_prec); }

// Precedence climbing over an operand that is already parsed. Operators weaker than min_prec are
// left for an outer call, and each finished operation becomes the left side of the next.
QueryBodyPtr Parser::parse_set_rest(QueryBodyPtr lhs, int min_prec) {
    for (;;) {
        const Token& t = peek();
        if (t.type != T::Word) break;
        int prec = set_prec(t.keyword);
        if (prec < 0 || prec < min_prec) break;
        ++pos_;
        auto op = std::make_unique<SetOperation>();
        // t was bound before pos_ moved, so it still refers to the operator word and not to what
        // follows it.
        op->op = t.keyword == K::UNION ? SetOperator::Union : t.keyword == K::EXCEPT ? SetOperator::Except : SetOperator::Intersect;
        bool all = accept_kw(K::ALL);
        bool distinct = !all && accept_kw(K::DISTINCT);
        bool by_name = accept_kws(K::BY, K::NAME);
        op->quantifier = by_name ? (all ? SetQuantifier::AllByName : distinct ? SetQuantifier::DistinctByName : SetQuantifier::ByName)
                                 : (all ? SetQuantifier::All : distinct ? SetQuantifier::Distinct : SetQuantifier::None);
        op->left = std::move(lhs);
        // The floor of prec + 1 makes equal operators group to the left: a EXCEPT b EXCEPT c
        // becomes (a EXCEPT b) EXCEPT c. In a UNION b INTERSECT c the right side is parsed with
        // floor 2, which admits INTERSECT and gives a UNION (b INTERSECT c).
        op->right = parse_set_expr(prec + 1);
        lhs = std::move(op);
    }
    return lhs;
}

QueryBodyPtr Parser::parse_set_primary() {
    const Token& t = peek();
    if (t.type == T::LParen) {
        ++pos_;
        // The parentheses hold a full query with its own WITH, ORDER BY and LIMIT. The NestedQuery
        // node keeps that tail apart from the tail of the surrounding set operation.
        auto n = std::make_unique<NestedQuery>();
        n->query = parse_query();
        expect(T::RParen, "\")\"");
        return n;
    }
    if (t.type == T::Word) {
        switch (t.keyword) {
            case K::SELECT: return parse_select();
            case K::FROM: return parse_from_first_select();
            case K::VALUES: return parse_values();
            case K::TABLE: {
                ++pos_;
                auto b = std::make_unique<TableBody>();
                b->name = parse_object_name();
                return b;
            }
            case K::PIVOT: case K::UNPIVOT:
                // When the lookahead fails, control drops to the error at the end, which does not
                // return.
                if (starts_pivot_statement(0)) return parse_pivot_statement();
                break;
            default: break;
        }
    }
    fail_expected("SELECT, VALUES, FROM, TABLE or \"(\"");
}

// The token at off is expected to be PIVOT or UNPIVOT already, as both callers check that; this
// method judges the token after it. Taking an offset lets starts_query ask about a position
// further ahead.
bool Parser::starts_pivot_statement(std::size_t off) const {
    if (!has_.pivot_statements) return false;
    const Token& next_token = peek(off + 1);
    return next_token.type == T::LParen || is_plain_ident(next_token) ||
           (is_kw(K::UNPIVOT, off) && is_kw(K::INCLUDE, off + 1));
}

QueryBodyPtr Parser::parse_pivot_statement() {
    Depth d(*this);
    if (accept_kw(K::UNPIVOT)) {
        auto u = std::make_unique<UnpivotBody>();
        if (accept_kw(K::INCLUDE)) {
            expect_kw(K::NULLS, "NULLS");
            u->include_nulls = true;
        }
        // ON is passed to parse_relation because here it opens the list of columns to unpivot, not
        // a join condition.
        u->source = parse_relation(K::ON);
        expect_kw(K::ON, "ON");
        do u->on.push_back(parse_pivot_value());
        while (accept(T::Comma));
        if (accept_kw(K::INTO)) {
            expect_kw(K::NAME, "NAME");
            u->name_column = parse_any_ident();
            if (!accept_word("value")) fail_expected("VALUE");
            do u->value_columns.push_back(parse_any_ident());
            while (accept(T::Comma));
        }
        return u;
    }
    expect_kw(K::PIVOT, "PIVOT");
    auto p = std::make_unique<PivotBody>();
    p->source = parse_relation(K::ON);
    if (accept_kw(K::ON)) {
        do {
            PivotOn on;
            // The floor lies above P_LIKE so that the IN after the column stays unread. A full
            // parse_expr would take column IN (...) as one predicate and leave no value list to
            // collect.
            on.column = parse_binary(P_LIKE + 1);
            if (accept_kw(K::IN)) {
                on.in_list = true;
                expect(T::LParen, "\"(\"");
                do on.values.push_back(parse_pivot_value());
                while (accept(T::Comma));
                expect(T::RParen, "\")\"");
            }
            p->on.push_back(std::move(on));
        } while (accept(T::Comma));
    }
    if (accept_kw(K::USING)) {
        do p->using_values.push_back(parse_pivot_value());
        while (accept(T::Comma));
    }
    if (is_kw(K::GROUP) && is_kw(K::BY, 1)) {
        pos_ += 2;
        p->group_by = parse_expr_list();
    }
    // Each of the three clauses is optional, but a PIVOT with none of them is refused.
    if (p->on.empty() && p->using_values.empty() && p->group_by.empty()) fail_expected("ON, USING or GROUP BY");
    return p;
}

QueryBodyPtr Parser::parse_values() {
    expect_kw(K::VALUES, "VALUES");
    auto v = std::make_unique<ValuesBody>();
    do {
        expect(T::LParen, "\"(\"");
        v->rows.push_back(parse_expr_list());
        expect(T::RParen, "\")\"");
    } while (accept(T::Comma));
    return v;
}

// Shared by the SELECT-first and FROM-first forms. It covers the quantifier, the projection and
// INTO, and stops before FROM.
void Parser::parse_select_head(Select& s) {
    if (accept_kw(K::DISTINCT)) {
        s.distinct = true;
        if (accept_kw(K::ON)) {
            expect(T::LParen, "\"(\"");
            s.distinct_on = parse_expr_list();
            expect(T::RParen, "\")\"");
        }
    } else {
        // ALL is the default, so it is consumed without leaving a mark in the tree.
        accept_kw(K::ALL);
    }
    s.projection = parse_projection();
    if (has_.select_into && accept_kw(K::INTO)) {
        // The table kind is read but not stored. parse_statement keeps the statement's source
        // text, where the word survives.
        if (!accept_word("temporary") && !accept_word("temp")) accept_word("unlogged");
        accept_kw(K::TABLE);
        ObjectName target = parse_object_name();
        // The target is held in the parser rather than in the Select, because parse_statement
        // needs it once the whole query has been read. The first INTO met wins; later ones do not
        // replace it.
        if (!select_into_) select_into_ = std::move(target);
    }
}

QueryBodyPtr Parser::parse_select() {
    expect_kw(K::SELECT, "SELECT");
    auto s = std::make_unique<Select>();
    parse_select_head(*s);
    if (accept_kw(K::FROM)) s->from = parse_from_list();
    parse_select_tail(*s);
    return s;
}

QueryBodyPtr Parser::parse_from_first_select() {
    expect_kw(K::FROM, "FROM");
    auto s = std::make_unique<Select>();
    s->from = parse_from_list();
    if (accept_kw(K::SELECT)) {
        parse_select_head(*s);
    } else {
        // FROM t with no SELECT means SELECT * FROM t, so a wildcard is added and the projection
        // is not left empty. The tail is read either way, which lets FROM t WHERE a > 1 work.
        SelectItem star;
        star.expr = std::make_unique<Wildcard>();
        s->projection.push_back(std::move(star));
    }
    parse_select_tail(*s);
    return s;
}

// Clauses are tried once each in a fixed order. One written out of order, such as WHERE after
// HAVING, is left unread here.
void Parser::parse_select_tail(Select& s) {
    if (has_.clickhouse_from && accept_word("prewhere")) s.prewhere = parse_expr();
    if (accept_kw(K::WHERE)) s.where = parse_expr();
    if (is_kw(K::GROUP) && is_kw(K::BY, 1)) {
        pos_ += 2;
        GroupBy g;
        if (has_.group_by_quantifiers && is_kw(K::DISTINCT)) {
            // GROUP BY DISTINCT: duplicate grouping sets are grouped once
            ++pos_;
            g.distinct_sets = true;
        } else if (has_.group_by_quantifiers && is_kw(K::ALL) && is_plain_ident(peek(1))) {
            // GROUP BY ALL a: the default quantifier, not DuckDB's GROUP BY ALL
            ++pos_;
        }
        // Any ALL used as a quantifier was skipped above, so an ALL still here is the shorthand
        // that takes no list. After DISTINCT, or before an opening parenthesis, it is parsed as an
        // ordinary item.
        if (!g.distinct_sets && is_kw(K::ALL) && !is(T::LParen, 1)) {
            ++pos_;
            g.all = true;
        } else {
            do {
                g.exprs.push_back(parse_grouping_item());
            } while (accept(T::Comma));
        }
        if (has_.clickhouse_tail && is_kw(K::WITH)) {
            // WITH may introduce ROLLUP, CUBE or TOTALS, so the position is restored when the next
            // word does not fit. For WITH TOTALS this block backs up and the next one takes it;
            // both can apply, with TOTALS second.
            const std::size_t save = pos_;
            ++pos_;
            if (accept_word("rollup")) g.modifier = GroupByModifier::Rollup;
            else if (accept_word("cube")) g.modifier = GroupByModifier::Cube;
            else pos_ = save;
        }
        if (has_.clickhouse_tail && is_kw(K::WITH)) {
            const std::size_t save = pos_;
            ++pos_;
            if (accept_word("totals")) g.with_totals = true;
            else pos_ = save;
        }
        s.group_by = std::move(g);
    }
    if (accept_kw(K::HAVING)) s.having = parse_expr();
    if (accept_kw(K::WINDOW)) {
        do {
            NamedWindow w;
            w.name = parse_ident();
            expect_kw(K::AS, "AS");
            w.spec = parse_window_spec();
            s.windows.push_back(std::move(w));
        } while (accept(T::Comma));
    }
    if (has_.qualify_clause && accept_kw(K::QUALIFY)) s.qualify = parse_expr();
    if (is_kw(K::USING) && is_kw(K::SAMPLE, 1)) {
        pos_ += 2;
        s.sample = parse_sample(SampleKind::UsingSample);
    }
}

// Recursive, so GROUPING SETS (ROLLUP (a), b) nests. CUBE and ROLLUP count only before an opening
// parenthesis; otherwise they go to parse_expr like other items. An empty list is accepted and
// gives no items.
ExprPtr Parser::parse_grouping_item() {
    GroupingKind kind;
    if (is_kw(K::GROUPING) && is_kw(K::SETS, 1)) {
        pos_ += 2;
        kind = GroupingKind::GroupingSets;
    } else if (is_kw(K::CUBE) && is(T::LParen, 1)) {
        ++pos_;
        kind = GroupingKind::Cube;
    } else if (is_kw(K::ROLLUP) && is(T::LParen, 1)) {
        ++pos_;
        kind = GroupingKind::Rollup;
    } else {
        return parse_expr();
    }
    Depth d(*this);
    auto g = std::make_unique<GroupingSetsExpr>();
    g->grouping = kind;
    expect(T::LParen, "\"(\"");
    if (!is(T::RParen)) {
        do {
            g->items.push_back(parse_grouping_item());
        } while (accept(T::Comma));
    }
    expect(T::RParen, "\")\"");
    return g;
}

std::vector<SelectItem> Parser::parse_projection() {
    std::vector<SelectItem> out;
    out.reserve(8);
    do {
        // A list that ends at once breaks out with nothing in it and meets the error below. After
        // a comma the break depends on the dialect: SELECT a, FROM t then yields the single item
        // a.
        if (is_projection_end() && (out.empty() || has_.trailing_projection_comma)) break;
        // ClickHouse reads `SELECT a, FROM t` as a trailing comma, and
        // `SELECT a, from FROM t` with a column named from: refused.
        if (!out.empty() && has_.clickhouse_from && is_projection_end()) fail_expected("a projection item");
        out.push_back(parse_select_item());
    } while (accept(T::Comma));
    if (out.empty()) fail_expected("a projection item");
    return out;
}

SelectItem Parser::parse_select_item() {
    SelectItem it;
    it.expr = parse_expr();
    if (accept_kw(K::AS)) {
        // an empty name would print as "", which no engine reads
        if (is_string(peek()) && has_.string_aliases && !string_value(peek()).empty()) {
            it.alias = Ident(string_value(peek()), QuoteStyle::None, pos_of(peek()));
            ++pos_;
        } else {
            if (peek().type == T::Word && peek().refuses(kWordAsAliasAfterAs)) fail_expected("an alias");
            it.alias = parse_any_ident();
        }
    } else if (is_any_ident(peek()) && !peek().refuses(kWordAsBareAlias) && !peek().refuses(kWordAsAliasAfterAs) &&
               !is_clause_word(peek()) && !starts_window_clause()) {
        // A word without AS faces stricter tests than one after it, because it may open the next
        // clause. When refused it stays unread, and the item simply has no alias.
        it.alias = make_ident(next());
    }
    return it;
}

bool Parser::is_projection_end() const {
    const Token& t = peek();
    if (t.type == T::End || t.type == T::Semicolon || t.type == T::RParen) return true;
    if (t.type != T::Word) return false;
    switch (t.keyword) {
        case K::FROM: case K::WHERE: case K::GROUP: case K::HAVING: case K::ORDER: case K::LIMIT:
        case K::UNION: case K::EXCEPT: case K::INTERSECT: case K::WINDOW:
            return true;
        // Where the dialect has no QUALIFY clause the word does not end the list and can be parsed
        // as an item.
        case K::QUALIFY: return has_.qualify_clause;
        default: return false;
    }
}

// Lists words that could pass as a bare alias but open a clause instead. Apart from SET and SAMPLE
// the answer depends on the dialect, so the same word can be an alias in one and a clause in
// another.
bool Parser::is_clause_word(const Token& t) const {
    if (t.type != T::Word) return false;
    switch (t.keyword) {
        case K::SET: case K::SAMPLE: return true;
        default: break;
    }
    if (has_.clickhouse_from)
        return detail::is_one_of(text(t), {"final", "global", "prewhere", "settings", "format", "any"});
    if (has_.indexed_by) return detail::is_one_of(text(t), {"indexed"});
    return false;
}

// Matches a word by its text, for words that are not tested through a keyword value. The argument
// is given in lower case, and pos_ moves only on a match.
bool Parser::accept_word(std::string_view lower) {
    if (peek().type != T::Word || !detail::is_one_of(text(peek()), {lower})) return false;
    ++pos_;
    return true;
}

}  // namespace vsql::detail
