// Parser rules: FROM lists, joins and relations.
#include "parser_impl.h"

#include "commands.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql::detail {

// Reads one or more items separated by commas. Joins belong to the item they follow, so `a, b JOIN
// c ON p` gives two items, the second holding one join. A comma must be followed by another
// relation, since the loop goes straight back into parse_from_item.
std::vector<FromItem> Parser::parse_from_list() {
    std::vector<FromItem> out;
    out.reserve(4);
    do {
        out.push_back(parse_from_item());
    } while (accept(T::Comma));
    return out;
}

FromItem Parser::parse_from_item() {
    FromItem f;
    f.relation = parse_relation();
    parse_joins(f);
    return f;
}

// Reads the words from an optional NATURAL up to and including JOIN. On false the position is back
// where it started, but op and natural may already have been written, so they mean something only
// when the result is true.
bool Parser::parse_join_operator(JoinOperator& op, bool& natural) {
    std::size_t save = pos_;
    natural = accept_kw(K::NATURAL);
    if (accept_kw(K::JOIN)) { op = JoinOperator::Inner; return true; }
    if (accept_kw(K::INNER)) { op = JoinOperator::Inner; }
    else if (accept_kw(K::LEFT)) {
        // The side comes first and an optional strictness after it: LEFT SEMI JOIN gives LeftSemi,
        // LEFT ANTI JOIN LeftAnti, while LEFT JOIN and LEFT OUTER JOIN both give Left.
        if (accept_kw(K::SEMI)) op = JoinOperator::LeftSemi;
        else if (accept_kw(K::ANTI)) op = JoinOperator::LeftAnti;
        else { accept_kw(K::OUTER); op = JoinOperator::Left; }
    } else if (accept_kw(K::RIGHT)) {
        if (accept_kw(K::SEMI)) op = JoinOperator::RightSemi;
        else if (accept_kw(K::ANTI)) op = JoinOperator::RightAnti;
        else { accept_kw(K::OUTER); op = JoinOperator::Right; }
    } else if (accept_kw(K::FULL)) { accept_kw(K::OUTER); op = JoinOperator::Full; }
    else if (accept_kw(K::CROSS)) { op = JoinOperator::Cross; }
    else if (accept_kw(K::SEMI)) {
        // ClickHouse also writes the side after the strictness: SEMI LEFT JOIN.
        if (has_.clickhouse_from && accept_kw(K::LEFT)) op = JoinOperator::LeftSemi;
        else if (has_.clickhouse_from && accept_kw(K::RIGHT)) op = JoinOperator::RightSemi;
        else op = JoinOperator::Semi;
    } else if (accept_kw(K::ANTI)) {
        if (has_.clickhouse_from && accept_kw(K::LEFT)) op = JoinOperator::LeftAnti;
        else if (has_.clickhouse_from && accept_kw(K::RIGHT)) op = JoinOperator::RightAnti;
        else op = JoinOperator::Anti;
    }
    else if (accept_kw(K::ASOF)) {
        if (accept_kw(K::LEFT)) { accept_kw(K::OUTER); op = JoinOperator::AsOfLeft; }
        else { accept_kw(K::INNER); op = JoinOperator::AsOf; }
    } else if (accept_kw(K::POSITIONAL)) { op = JoinOperator::Positional; }
    else { pos_ = save; return false; }
    // The operator words count only when JOIN follows. Otherwise every word read so far, NATURAL
    // included, is handed back for the caller to read as something else.
    if (!accept_kw(K::JOIN)) { pos_ = save; return false; }
    return true;
}

// Appends joins to f until the next tokens start none. Joins chain from left to right in f.joins,
// except where a condition is postponed: then the method calls itself on a NestedJoin that becomes
// the right operand.
void Parser::parse_joins(FromItem& f) {
    for (;;) {
        Join j;
        bool natural = false;
        if (!parse_join_head(j, natural)) break;
        // ARRAY JOIN takes a list of expressions in place of a relation and never a condition, so
        // it skips all the ON and USING handling below.
        if (j.op == JoinOperator::Array || j.op == JoinOperator::LeftArray) {
            j.relation = parse_array_join_list();
            f.joins.push_back(std::move(j));
            continue;
        }
        j.relation = parse_relation();
        if (!natural && join_needs_constraint(j.op) && has_.nested_join_conditions && starts_join()) {
            // a JOIN b JOIN c ON p1 ON p2: the later join binds to b first,
            // and the condition that follows belongs to the outer join.
            auto nested = std::make_unique<NestedJoin>();
            // For `a JOIN b JOIN c ON p1 ON p2`, b moves into the nested item and the inner call
            // reads `JOIN c ON p1`, stopping at the second ON. The outer join then takes p2,
            // giving a JOIN (b JOIN c ON p1) ON p2. In `a JOIN b ON p1 JOIN c ON p2` an ON follows
            // b, so nothing nests.
            nested->item.relation = std::move(j.relation);
            parse_joins(nested->item);
            j.relation = std::move(nested);
            if (!is_kw(K::ON) && !is_kw(K::USING)) fail_expected("ON or USING");
        }
        if (natural) {
            j.constraint = JoinConstraintKind::Natural;
        } else if (!join_needs_constraint(j.op) && has_.nested_join_conditions) {
            // A cross join takes no condition there: in a JOIN b CROSS JOIN
            // c ON p the condition is the outer join's, whose right operand
            // is b CROSS JOIN c (a NATURAL join likewise).
        } else if (accept_kw(K::ON)) {
            j.constraint = JoinConstraintKind::On;
            j.on = parse_expr();
        } else if (accept_kw(K::USING)) {
            j.constraint = JoinConstraintKind::Using;
            // Without parentheses each comma continues the column list, so in `USING x, y` the y
            // is a second column and not a new FROM item.
            if (has_.bare_using_lists && !is(T::LParen)) {
                do j.using_columns.push_back(parse_any_ident());
                while (accept(T::Comma));
            } else {
                j.using_columns = parse_ident_list_parens();
            }
        } else if (join_needs_constraint(j.op) && has_.nested_join_conditions) {
            // Only SQLite reads `a JOIN b` without a condition (as a cross join).
            fail_expected("ON or USING");
        }
        f.joins.push_back(std::move(j));
    }
}

// Reads everything before a join's right operand. On false the position is restored, but j may
// keep a global flag or strictness from words that were given back, so the caller must discard it.
bool Parser::parse_join_head(Join& j, bool& natural) {
    std::size_t save = pos_;
    if (has_.clickhouse_from) {
        // Both ARRAY forms are matched by lookahead before parse_join_operator, which knows no
        // ARRAY and would reject LEFT followed by it, ending the join list early.
        if (is_kw(K::ARRAY) && is_kw(K::JOIN, 1)) {
            j.op = JoinOperator::Array;
            pos_ += 2;
            return true;
        }
        if (is_kw(K::LEFT) && is_kw(K::ARRAY, 1) && is_kw(K::JOIN, 2)) {
            j.op = JoinOperator::LeftArray;
            pos_ += 3;
            return true;
        }
        j.global = accept_word("global");
        if (accept_kw(K::ANY)) j.strictness = JoinStrictness::Any;
        else if (accept_kw(K::ALL)) j.strictness = JoinStrictness::All;
    }
    if (parse_join_operator(j.op, natural)) return true;
    pos_ = save;
    return false;
}

// A dry run of parse_join_head into a throwaway Join. The position is restored on success too, so
// parse_joins can read the same tokens again for real.
bool Parser::starts_join() {
    std::size_t save = pos_;
    Join j;
    bool natural = false;
    bool join = parse_join_head(j, natural);
    pos_ = save;
    return join;
}

// Looks at the operator alone: a NATURAL join has to be ruled out by the caller. An operator not
// listed here counts as needing a condition, so a new one without ON must be added to the first
// group.
bool Parser::join_needs_constraint(JoinOperator op) {
    switch (op) {
        case JoinOperator::Cross: case JoinOperator::Positional: case JoinOperator::CrossApply:
        case JoinOperator::OuterApply: case JoinOperator::Array: case JoinOperator::LeftArray:
            return false;
        default:
            return true;
    }
}

// Takes every comma that follows an item, so in `FROM t ARRAY JOIN x, y` both x and y land in this
// list and parse_from_list sees no comma.
RelationPtr Parser::parse_array_join_list() {
    Depth d(*this);
    auto list = std::make_unique<ArrayJoinList>();
    do list->items.push_back(parse_select_item());
    while (accept(T::Comma));
    return list;
}

// Returns nullopt without consuming anything when no alias follows. After AS an alias is
// mandatory; without it, a word that may begin the next clause is left alone, as is the keyword
// passed in stop.
std::optional<TableAlias> Parser::parse_table_alias(K stop) {
    bool as = accept_kw(K::AS);
    const Token& t = peek();
    // A string as the alias (FROM t AS 'o') names it as the quoted name
    // would; an empty one could not be written back.
    if (t.type == T::String && t.length > 2 &&
        (as ? has_.string_table_aliases : has_.bare_string_table_aliases)) {
        TableAlias a;
        a.name.pos = pos_of(t);
        a.name.quote = QuoteStyle::Double;
        a.name.value = string_value(next());
        if (is(T::LParen)) a.columns = parse_ident_list_parens();
        return a;
    }
    if (!as && (!is_any_ident(t) || t.refuses(kWordAsBareTableAlias) || is_clause_word(t) || starts_window_clause() ||
                (stop != K::None && is_kw(stop))))
        return std::nullopt;
    TableAlias a;
    // The alias prints after AS: a word that cannot stand there is refused.
    if (t.type == T::Word && t.refuses(kWordAsTableAliasAfterAs)) {
        if (as) fail_expected("an alias");
        return std::nullopt;
    }
    a.name = as ? parse_any_ident() : make_ident(next());
    if (is(T::LParen)) {
        // Two tokens past the parenthesis decide the form: in `t(a int, b text)` that token is
        // `int`, so types follow, while in `t(a, b)` or `t(a)` it is a comma or a closing
        // parenthesis and the list holds names only. In the typed form columns and column_types
        // grow together, index for index.
        if (has_.column_definition_lists && is_any_ident(peek(1)) && !is(T::Comma, 2) && !is(T::RParen, 2)) {
            // t(a int, b text): every column with its type
            ++pos_;
            do {
                a.columns.push_back(parse_any_ident());
                a.column_types.push_back(parse_type());
            } while (accept(T::Comma));
            expect(T::RParen, "\")\"");
        } else {
            a.columns = parse_ident_list_parens();
        }
    }
    return a;
}

// Reads a primary relation, then wraps it once for each PIVOT or UNPIVOT after it. The previous
// result becomes the source of the next, so in a chain the last operator is the outermost node.
RelationPtr Parser::parse_relation(K alias_stop) {
    Depth d(*this);
    RelationPtr rel = parse_relation_primary(alias_stop);
    // PIVOT / UNPIVOT postfix forms
    for (;;) {
        if (is_kw(K::PIVOT) && is(T::LParen, 1)) {
            pos_ += 2;
            auto p = std::make_unique<PivotTable>();
            p->source = std::move(rel);
            do {
                p->aggregates.push_back(parse_pivot_value());
            } while (accept(T::Comma));
            while (accept_kw(K::FOR)) {
                PivotColumn c;
                // Only operators binding tighter than LIKE are read, so the IN after the column is
                // left for the next line and not taken as an IN predicate.
                c.column = parse_binary(P_LIKE + 1);
                expect_kw(K::IN, "IN");
                expect(T::LParen, "\"(\"");
                do {
                    c.values.push_back(parse_pivot_value());
                } while (accept(T::Comma));
                expect(T::RParen, "\")\"");
                p->columns.push_back(std::move(c));
            }
            if (p->columns.empty()) fail_expected("FOR");
            if (is_kw(K::GROUP) && is_kw(K::BY, 1)) {
                pos_ += 2;
                p->group_by = parse_expr_list();
            }
            expect(T::RParen, "\")\"");
            p->alias = parse_table_alias(alias_stop);
            rel = std::move(p);
        } else if (is_kw(K::UNPIVOT) && (is(T::LParen, 1) || is_kw(K::INCLUDE, 1) || is_kw(K::EXCLUDE, 1))) {
            ++pos_;
            auto u = std::make_unique<UnpivotTable>();
            u->source = std::move(rel);
            if (accept_kw(K::INCLUDE)) {
                expect_kw(K::NULLS, "NULLS");
                u->include_nulls = true;
            } else if (accept_kw(K::EXCLUDE)) {
                // EXCLUDE NULLS is consumed but sets nothing, so it yields the same tree as
                // leaving the clause out.
                expect_kw(K::NULLS, "NULLS");
            }
            expect(T::LParen, "\"(\"");
            if (is(T::LParen)) u->value_columns = parse_ident_list_parens();
            else u->value_columns.push_back(parse_any_ident());
            expect_kw(K::FOR, "FOR");
            u->name_column = parse_any_ident();
            expect_kw(K::IN, "IN");
            expect(T::LParen, "\"(\"");
            do {
                u->columns.push_back(parse_pivot_value());
            } while (accept(T::Comma));
            expect(T::RParen, "\")\"");
            expect(T::RParen, "\")\"");
            u->alias = parse_table_alias(alias_stop);
            rel = std::move(u);
        } else {
            break;
        }
    }
    return rel;
}

PivotAggregate Parser::parse_pivot_value() {
    PivotAggregate v;
    v.expr = parse_expr();
    // FOR is refused as a bare alias because in `sum(x) FOR y IN (...)` it opens the column clause
    // that parse_relation looks for next.
    if (accept_kw(K::AS)) v.alias = parse_any_ident();
    else if (is_plain_ident(peek()) && !is_kw(K::FOR)) v.alias = make_ident(next());
    return v;
}

// Accepts three layouts: `(10%)`, `method(10 PERCENT)` and `10 PERCENT (method, 42)`. The last
// sets method_after and stores 42 as the seed; size_parens and method_after record which layout
// was written.
std::optional<Sample> Parser::parse_sample(SampleKind kind) {
    Sample s;
    s.sample = kind;
    // The flag stays on for the whole clause, and the former value is put back at the end, not
    // plain false, because a caller may already have had it on.
    bool saved = percent_suffix_;
    percent_suffix_ = true;
    auto parse_size = [&] {
        s.size = parse_binary(P_ADD);
        if (accept_op("%")) s.unit = SampleUnit::PercentSign;
        else if (accept_kw(K::PERCENT)) s.unit = SampleUnit::Percent;
        else if (accept_kw(K::ROWS)) s.unit = SampleUnit::Rows;
    };
    if (is(T::LParen)) {
        ++pos_;
        s.size_parens = true;
        parse_size();
        expect(T::RParen, "\")\"");
    } else if (peek().type == T::Word && is(T::LParen, 1) && peek().keyword != K::REPEATABLE) {
        s.method = std::string(text(next()));
        ++pos_;
        parse_size();
        expect(T::RParen, "\")\"");
    } else {
        parse_size();
        if (accept(T::LParen)) {
            s.method_after = true;
            if (peek().type != T::Word) fail_expected("sampling method");
            s.method = std::string(text(next()));
            if (accept(T::Comma)) s.seed = parse_expr();
            expect(T::RParen, "\")\"");
        }
    }
    if (accept_kw(K::REPEATABLE)) {
        expect(T::LParen, "\"(\"");
        s.seed = parse_expr();
        // The seed shares its field with the one given after a method name; this flag tells the
        // REPEATABLE spelling apart.
        s.repeatable = true;
        expect(T::RParen, "\")\"");
    }
    percent_suffix_ = saved;
    return s;
}

// Chooses the relation by its first tokens, and falls back to a named table or table function.
// Special words such as UNNEST or ONLY count only with the right tokens after them; alias_stop is
// passed on to each alias read.
RelationPtr Parser::parse_relation_primary(K alias_stop) {
    const Token& t = peek();
    if (t.type == T::LParen) return parse_paren_relation(alias_stop);
    if (is_kw(K::LATERAL)) {
        ++pos_;
        if (has_.rows_from && starts_rows_from()) {
            RelationPtr r = parse_rows_from(alias_stop);
            static_cast<RowsFromTable&>(*r).lateral = true;
            return r;
        }
        if (is_kw(K::UNNEST) && is(T::LParen, 1)) {
            // LATERAL UNNEST(...), which reads the relations before it as an
            // UNNEST in FROM does
            RelationPtr r = parse_relation_primary(alias_stop);
            if (auto* u = r->as<UnnestTable>()) u->lateral = true;
            return r;
        }
        if (is_plain_ident(peek()) && !is(T::LParen)) {
            // LATERAL f(...): a table function, which reads the relations
            // before it
            RelationPtr r = parse_relation_primary(alias_stop);
            // The recursive call accepts any named table, so the result is checked afterwards: it
            // must have an argument list and carry neither ONLY nor a star.
            auto* nt = r->as<NamedTable>();
            if (!nt || !nt->has_args || nt->only || nt->children_star)
                fail_expected("a subquery or a table function after LATERAL");
            nt->lateral = true;
            return r;
        }
        if (!is(T::LParen)) fail_expected("\"(\"");
        RelationPtr r = parse_paren_relation(alias_stop);
        // Parentheses may also hold a join, which comes back as a NestedJoin; the cast then gives
        // null and LATERAL is refused.
        auto* dt = r->as<DerivedTable>();
        if (!dt) fail_expected("a subquery after LATERAL");
        dt->lateral = true;
        return r;
    }
    if (has_.rows_from && starts_rows_from()) return parse_rows_from(alias_stop);
    if (is_kw(K::UNNEST) && is(T::LParen, 1)) {
        pos_ += 2;
        auto u = std::make_unique<UnnestTable>();
        u->exprs = parse_expr_list();
        expect(T::RParen, "\")\"");
        u->with_ordinality = accept_with_ordinality();
        u->alias = parse_table_alias(alias_stop);
        return u;
    }
    auto nt = std::make_unique<NamedTable>();
    bool from_string = false;
    if (has_.only_tables && is_kw(K::ONLY) && is(T::LParen, 1) && is_plain_ident(peek(2))) {
        // ONLY (t): the table alone, as ONLY t
        pos_ += 2;
        nt->only = true;
        nt->name = parse_table_name(from_string);
        expect(T::RParen, "\")\"");
        nt->alias = parse_table_alias(alias_stop);
        if (accept_kw(K::TABLESAMPLE)) nt->sample = parse_sample(SampleKind::TableSample);
        return nt;
    }
    if (has_.only_tables && is_kw(K::ONLY) && is_plain_ident(peek(1))) {
        ++pos_;
        nt->only = true;
    }
    nt->name = parse_table_name(from_string);
    if (has_.only_tables && !nt->only && is_op("*")) {
        ++pos_;
        nt->children_star = true;
    } else if (!from_string && accept(T::LParen)) {
        // Set apart from args, so `f()` with an empty list stays distinct from plain `f`.
        nt->has_args = true;
        if (!is(T::RParen)) nt->args = parse_function_args();
        expect(T::RParen, "\")\"");
    }
    nt->alias = parse_table_alias(alias_stop);
    if (has_.clickhouse_from) {
        nt->final = accept_word("final");
        if (accept_kw(K::SAMPLE)) {
            Sample s;
            s.sample = SampleKind::ClickHouse;
            s.size = parse_expr();
            // The seed field holds the offset here: `SAMPLE 0.1 OFFSET 0.5` stores 0.1 as size and
            // 0.5 as seed.
            if (accept_kw(K::OFFSET)) s.seed = parse_expr();
            nt->sample = std::move(s);
        }
    }
    if (has_.indexed_by) {
        if (accept_word("indexed")) {
            expect_kw(K::BY, "BY");
            nt->indexed_by = parse_any_ident();
        } else if (is_kw(K::NOT) && peek(1).type == T::Word && detail::is_one_of(text(peek(1)), {"indexed"})) {
            pos_ += 2;
            nt->not_indexed = true;
        }
    }
    if (accept_kw(K::TABLESAMPLE)) nt->sample = parse_sample(SampleKind::TableSample);
    return nt;
}

bool Parser::accept_with_ordinality() {
    // Both words are checked before moving, so a WITH that starts something else stays unread.
    if (!is_kw(K::WITH) || !is_kw(K::ORDINALITY, 1)) return false;
    pos_ += 2;
    return true;
}

bool Parser::starts_rows_from() const {
    return is_kw(K::ROWS) && is_kw(K::FROM, 1) && is(T::LParen, 2);
}

// ROWS FROM (f(...), ...) [WITH ORDINALITY] [AS alias]; at ROWS.
RelationPtr Parser::parse_rows_from(K alias_stop) {
    // Skips ROWS, FROM and the parenthesis unchecked; call only after starts_rows_from has
    // returned true.
    pos_ += 3;
    auto r = std::make_unique<RowsFromTable>();
    do {
        RowsFromFunction f;
        f.call = parse_expr();
        if (!f.call->is<FunctionCall>()) fail_expected("a function call in ROWS FROM");
        // This typed column list belongs to a single function; the alias after the closing
        // parenthesis names the whole relation.
        if (accept_kw(K::AS)) {
            expect(T::LParen, "\"(\"");
            do {
                f.columns.push_back(parse_any_ident());
                f.column_types.push_back(parse_type());
            } while (accept(T::Comma));
            expect(T::RParen, "\")\"");
        }
        r->functions.push_back(std::move(f));
    } while (accept(T::Comma));
    expect(T::RParen, "\")\"");
    r->with_ordinality = accept_with_ordinality();
    r->alias = parse_table_alias(alias_stop);
    return r;
}

// Content that starts a query becomes a DerivedTable. Anything else is read as a FROM item first
// and reinterpreted as a query only if it proves to be a lone subquery.
RelationPtr Parser::parse_paren_relation(K alias_stop) {
    expect(T::LParen, "\"(\"");
    if (starts_query(0)) {
        auto dt = std::make_unique<DerivedTable>();
        dt->subquery = parse_query();
        expect(T::RParen, "\")\"");
        dt->alias = parse_table_alias(alias_stop);
        if (accept_kw(K::TABLESAMPLE)) dt->sample = parse_sample(SampleKind::TableSample);
        return dt;
    }
    FromItem inner = parse_from_item();
    auto bare_derived = [&]() -> DerivedTable* {
        if (!inner.joins.empty()) return nullptr;
        auto* dt = inner.relation->as<DerivedTable>();
        // An alias, LATERAL or sample makes the subquery a table, so `((SELECT 1) AS x)` stays a
        // relation in parentheses.
        return (dt && !dt->alias && !dt->lateral && !dt->sample) ? dt : nullptr;
    };
    if (DerivedTable* dt = bare_derived()) {
        // ((SELECT ...) UNION (SELECT ...)) or ((SELECT ...)): a query in parentheses
        auto q = std::make_unique<Query>();
        auto nq = std::make_unique<NestedQuery>();
        nq->query = std::move(dt->subquery);
        // For `((SELECT 1) UNION (SELECT 2))` the first SELECT was already read as a relation. Its
        // query is moved out to be the left operand, and parse_set_rest goes on from UNION.
        q->body = parse_set_rest(std::move(nq), 0);
        parse_query_tail(*q);
        expect(T::RParen, "\")\"");
        auto out = std::make_unique<DerivedTable>();
        out->subquery = std::move(q);
        out->alias = parse_table_alias(alias_stop);
        return out;
    }
    expect(T::RParen, "\")\"");
    // Used even without joins, so `(t)` gives a NestedJoin whose item holds only t.
    auto nj = std::make_unique<NestedJoin>();
    nj->item = std::move(inner);
    nj->alias = parse_table_alias(alias_stop);
    return nj;
}

}  // namespace vsql::detail
