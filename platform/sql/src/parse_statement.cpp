// Parser rules: statements (INSERT, UPDATE, DELETE, MERGE and the dispatch).
#include "parser_impl.h"

#include "commands.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql::detail {

namespace {

// Wraps a plain name as an expression, so ON CONFLICT targets have one type whether the dialect
// allows full expressions there or just column names.
ExprPtr make_column(Ident name) {
    auto id = std::make_unique<Identifier>();
    id->name = std::move(name);
    return id;
}

}  // namespace

// The order of the tests matters: data statements, then WITH, then commands, then queries.
// parse_data_statement returns null without consuming anything when the first word is not its own,
// so the later tests see the same token.
StatementPtr Parser::parse_statement() {
    Depth d(*this);
    if (StatementPtr s = parse_data_statement()) return s;
    const std::size_t start = pos_;
    // Cleared before the query is parsed, so a target found afterwards belongs to this statement.
    select_into_.reset();
    StatementPtr query;
    if (is_kw(K::WITH)) {
        query = parse_with_statement();
    } else if (StatementPtr c = detail::parse_command(src_, toks_, pos_, dialect_)) {
        return c;
    } else if (starts_query(0) || is(T::LParen)) {
        // An opening parenthesis is tested beside starts_query, which looks at words alone. That
        // is how (SELECT 1) UNION SELECT 2 gets here.
        auto s = std::make_unique<QueryStatement>();
        s->query = parse_query();
        query = std::move(s);
    } else {
        fail_expected("a statement");
    }
    if (!select_into_) return query;
    // A query that writes its rows into a new table is held as the command
    // it is, as written.
    auto c = std::make_unique<CommandStatement>();
    c->command = CommandKind::SelectInto;
    c->object_type = "TABLE";
    c->target = std::move(*select_into_);
    select_into_.reset();
    const Token& first = toks_[start];
    // pos_ - 1 is the last token consumed, so a closing semicolon stays out of the text. With the
    // first token at offset 0 and the last at offset 20 with length 3, 23 characters are copied.
    // The parsed query itself is dropped.
    const Token& last = toks_[pos_ - 1];
    c->text = std::string(src_.substr(first.offset, last.offset + last.length - first.offset));
    return c;
}

bool Parser::starts_data_statement(std::size_t off) const {
    const Token& t = peek(off);
    if (t.type != T::Word) return false;
    switch (t.keyword) {
        case K::INSERT: case K::UPDATE: case K::DELETE: case K::MERGE: return true;
        // REPLACE needs INTO right after it, so other uses of the word are not mistaken for an
        // insert.
        case K::REPLACE: return has_.sqlite_statements && is_kw(K::INTO, off + 1);
        default: return false;
    }
}

StatementPtr Parser::parse_data_statement() {
    if (!starts_data_statement(0)) return nullptr;
    switch (peek().keyword) {
        case K::UPDATE: return parse_update();
        case K::DELETE: return parse_delete();
        case K::MERGE: return parse_merge();
        // The default covers INSERT and REPLACE INTO, which share parse_insert;
        // starts_data_statement has already ruled out other words.
        default: return parse_insert();
    }
}

// Gives the address of the statement's own WITH slot, so a WITH read earlier can be moved in
// afterwards. It returns null for types other than these four; parse_with_statement passes just
// what parse_data_statement built, which is one of them.
std::optional<With>* Parser::with_of(Statement& s) {
    if (auto* i = s.as<Insert>()) return &i->with;
    if (auto* u = s.as<Update>()) return &u->with;
    if (auto* d = s.as<Delete>()) return &d->with;
    if (auto* m = s.as<Merge>()) return &m->with;
    return nullptr;
}

StatementPtr Parser::parse_with_statement() {
    expect_kw(K::WITH, "WITH");
    // The CTEs have to be read before it is known what they belong to. This is the one call that
    // may allow data statements inside them, and only where the dialect does.
    With with = parse_with(has_.data_modifying_ctes);
    if (starts_data_statement(0)) {
        const bool merge = is_kw(K::MERGE);
        // MERGE has its own dialect flag, so a dialect can accept WITH before INSERT, UPDATE and
        // DELETE and still refuse it before MERGE, or the other way round.
        if (!(merge ? has_.with_before_merge : has_.with_before_dml)) fail_expected("SELECT");
        StatementPtr s = parse_data_statement();
        *with_of(*s) = std::move(with);
        return s;
    }
    auto s = std::make_unique<QueryStatement>();
    s->query = parse_query_after(std::move(with));
    return s;
}

// Looks at words only; callers that also accept a parenthesised query test for the parenthesis
// themselves.
bool Parser::starts_query(std::size_t off) const {
    const Token& t = peek(off);
    if (t.type != T::Word) return false;
    switch (t.keyword) {
        case K::SELECT: case K::WITH: case K::FROM: case K::TABLE: return true;
        // VALUES.a names a relation called values (DuckDB takes it as an alias)
        case K::VALUES: return peek(off + 1).type == T::LParen;
        case K::PIVOT: case K::UNPIVOT: return starts_pivot_statement(off);
        default: return false;
    }
}

// An empty result means there was no RETURNING clause, since parse_projection fails on an empty
// list.
std::vector<SelectItem> Parser::parse_returning() {
    std::vector<SelectItem> out;
    if (accept_kw(K::RETURNING)) out = parse_projection();
    return out;
}

StatementPtr Parser::parse_insert() {
    auto s = std::make_unique<Insert>();
    if (accept_kw(K::REPLACE)) {
        s->or_action = InsertOr::ReplaceInto;
    } else {
        expect_kw(K::INSERT, "INSERT");
    }
    // REPLACE INTO has already fixed the action, so OR is looked for only after INSERT.
    if (s->or_action == InsertOr::None) s->or_action = parse_or_action();
    expect_kw(K::INTO, "INTO");
    // ClickHouse: INSERT INTO TABLE t (not INSERT INTO TABLE FUNCTION f(...))
    if (has_.clickhouse_tail && is_kw(K::TABLE) && !(peek(1).type == T::Word && detail::is_one_of(text(peek(1)), {"function"})))
        ++pos_;
    bool from_string = false;
    s->table = parse_table_name(from_string);
    if (accept_kw(K::AS)) s->alias = parse_any_ident();
    if (is_kw(K::BY) && is_kw(K::NAME, 1)) {
        pos_ += 2;
        s->column_order = InsertColumnOrder::ByName;
    } else if (is_kw(K::BY) && is_kw(K::POSITION, 1)) {
        pos_ += 2;
        s->column_order = InsertColumnOrder::ByPosition;
    }
    // A parenthesis here may open the column list or the source query. (a, b) is read as columns,
    // while (SELECT 1) and ((SELECT 1)) are left for parse_query below.
    if (is(T::LParen) && !starts_query(1) && !is(T::LParen, 1)) s->columns = parse_ident_list_parens();
    if (has_.clickhouse_tail && accept_word("settings")) s->settings = parse_settings();
    if (has_.insert_overriding && peek().type == T::Word && detail::is_one_of(text(peek()), {"overriding"})) {
        ++pos_;
        if (accept_word("system")) s->overriding = InsertOverriding::SystemValue;
        else if (accept_word("user")) s->overriding = InsertOverriding::UserValue;
        else fail_expected("SYSTEM or USER");
        if (!accept_word("value")) fail_expected("VALUE");
    }
    // DEFAULT VALUES leaves source unset; otherwise parse_query reads the rows, whether they come
    // from VALUES, SELECT, WITH or a parenthesised query.
    if (accept_kws(K::DEFAULT, K::VALUES)) {
        s->default_values = true;
    } else {
        s->source = parse_query();
    }
    if (is_kw(K::ON) && is_kw(K::CONFLICT, 1)) {
        pos_ += 2;
        OnConflict oc;
        // The target may be a list in parentheses, a named constraint or absent. With no target,
        // columns and constraint both stay empty.
        if (is(T::LParen)) {
            ++pos_;
            do {
                if (has_.conflict_target_exprs) oc.columns.push_back(parse_expr());
                else oc.columns.push_back(make_column(parse_any_ident()));
            } while (accept(T::Comma));
            expect(T::RParen, "\")\"");
        } else if (has_.on_conflict_constraint && is_kw(K::ON) && peek(1).type == T::Word &&
                 detail::is_one_of(text(peek(1)), {"constraint"})) {
            pos_ += 2;
            oc.constraint = parse_any_ident();
        }
        // Two WHERE clauses are possible and their place tells them apart: before DO it narrows
        // the conflict target, after SET it limits the update.
        if (accept_kw(K::WHERE)) oc.target_where = parse_expr();
        expect_kw(K::DO, "DO");
        if (accept_kw(K::NOTHING)) {
            oc.action = ConflictAction::DoNothing;
        } else {
            expect_kw(K::UPDATE, "NOTHING or UPDATE");
            expect_kw(K::SET, "SET");
            oc.action = ConflictAction::DoUpdate;
            oc.assignments = parse_assignments();
            if (accept_kw(K::WHERE)) oc.where = parse_expr();
        }
        s->on_conflict = std::move(oc);
    }
    s->returning = parse_returning();
    return s;
}

// Shared by UPDATE, ON CONFLICT and MERGE. (a, b) = (1, 2) becomes one assignment with two targets
// and one value; the tuple flag keeps (a) = 1 distinct from a = 1.
std::vector<Assignment> Parser::parse_assignments() {
    std::vector<Assignment> out;
    do {
        Assignment a;
        if (accept(T::LParen)) {
            a.tuple = true;
            do {
                a.targets.push_back(parse_column_name());
            } while (accept(T::Comma));
            expect(T::RParen, "\")\"");
        } else {
            a.targets.push_back(parse_column_name());
        }
        if (!accept_op("=")) fail_expected("\"=\"");
        a.value = parse_expr();
        out.push_back(std::move(a));
    } while (accept(T::Comma));
    return out;
}

ObjectName Parser::parse_column_name() {
    ObjectName n;
    n.parts.push_back(parse_any_ident());
    // A dot is consumed only when an identifier follows it. t.a gives two parts, while a trailing
    // dot stays unread.
    while (is(T::Dot) && is_any_ident(peek(1))) {
        ++pos_;
        n.parts.push_back(make_ident(next()));
    }
    return n;
}

// Without OR nothing is consumed and None is returned. Once OR is read, one of the actions has to
// follow; ABORT, FAIL and ROLLBACK are accepted only with sqlite_statements.
InsertOr Parser::parse_or_action() {
    if (!accept_kw(K::OR)) return InsertOr::None;
    if (accept_kw(K::REPLACE)) return InsertOr::Replace;
    if (accept_kw(K::IGNORE)) return InsertOr::Ignore;
    if (has_.sqlite_statements) {
        if (accept_word("abort")) return InsertOr::Abort;
        if (accept_word("fail")) return InsertOr::Fail;
        if (accept_word("rollback")) return InsertOr::Rollback;
    }
    fail_expected(has_.sqlite_statements ? "REPLACE, IGNORE, ABORT, FAIL or ROLLBACK" : "REPLACE or IGNORE");
}

StatementPtr Parser::parse_update() {
    expect_kw(K::UPDATE, "UPDATE");
    auto s = std::make_unique<Update>();
    if (has_.sqlite_statements) s->or_action = parse_or_action();
    // SET is passed along because it follows the target directly and must not be absorbed into the
    // relation, for instance as its alias.
    s->target.relation = parse_relation(K::SET);
    expect_kw(K::SET, "SET");
    s->assignments = parse_assignments();
    if (accept_kw(K::FROM)) s->from = parse_from_list();
    if (accept_kw(K::WHERE)) s->where = parse_expr();
    s->returning = parse_returning();
    return s;
}

StatementPtr Parser::parse_delete() {
    expect_kw(K::DELETE, "DELETE");
    expect_kw(K::FROM, "FROM");
    auto s = std::make_unique<Delete>();
    s->table = parse_relation();
    if (accept_kw(K::USING)) s->using_items = parse_from_list();
    if (accept_kw(K::WHERE)) s->where = parse_expr();
    s->returning = parse_returning();
    return s;
}

// The source is a single relation, with joins added only where the dialect has them. The ON after
// it is the merge condition and is required.
StatementPtr Parser::parse_merge() {
    expect_kw(K::MERGE, "MERGE");
    expect_kw(K::INTO, "INTO");
    auto s = std::make_unique<Merge>();
    s->target = parse_relation();
    expect_kw(K::USING, "USING");
    s->source = parse_relation();
    if (has_.merge_source_joins) {
        // parse_joins fills a FromItem, so a temporary one is used and just its join list is kept.
        FromItem joined;
        parse_joins(joined);
        s->source_joins = std::move(joined.joins);
    }
    expect_kw(K::ON, "ON");
    s->on = parse_expr();
    // Clauses are stored in written order, and each one may carry an extra AND condition before
    // THEN.
    while (accept_kw(K::WHEN)) {
        MergeClause c;
        if (accept_kw(K::MATCHED)) {
            c.match = MergeMatch::Matched;
        } else {
            expect_kw(K::NOT, "MATCHED or NOT MATCHED");
            expect_kw(K::MATCHED, "MATCHED");
            c.match = MergeMatch::NotMatched;
            // Plain NOT MATCHED keeps its own value rather than being folded into
            // NotMatchedByTarget, so the tree shows which was written.
            if (accept_kw(K::BY)) {
                if (accept_kw(K::SOURCE)) c.match = MergeMatch::NotMatchedBySource;
                else if (accept_kw(K::TARGET)) c.match = MergeMatch::NotMatchedByTarget;
                else fail_expected("SOURCE or TARGET");
            }
        }
        if (accept_kw(K::AND)) c.condition = parse_expr();
        expect_kw(K::THEN, "THEN");
        if (accept_kw(K::UPDATE)) {
            c.action = MergeActionKind::Update;
            if (accept_kw(K::SET)) c.assignments = parse_assignments();
            else c.update_by_name = true;
        } else if (accept_kw(K::DELETE)) {
            c.action = MergeActionKind::Delete;
        } else if (accept_kw(K::INSERT)) {
            c.action = MergeActionKind::Insert;
            if (is(T::LParen)) c.insert_columns = parse_ident_list_parens();
            if (accept_kws(K::DEFAULT, K::VALUES)) {
                c.insert_default_values = true;
            } else if (accept_kw(K::VALUES)) {
                expect(T::LParen, "\"(\"");
                c.insert_values = parse_expr_list();
                expect(T::RParen, "\")\"");
            } else if (is_op("*")) {
                // INSERT * and a bare INSERT both set insert_star, so the tree does not tell them
                // apart.
                ++pos_;
                c.insert_star = true;
            } else {
                c.insert_star = true;  // INSERT alone inserts by name
            }
        } else if (accept_kw(K::DO)) {
            expect_kw(K::NOTHING, "NOTHING");
            c.action = MergeActionKind::DoNothing;
        } else if (accept_kw(K::ERROR)) {
            c.action = MergeActionKind::Error;
        } else {
            fail_expected("UPDATE, DELETE, INSERT, DO NOTHING or ERROR");
        }
        s->clauses.push_back(std::move(c));
    }
    // The loop accepts zero clauses, so a MERGE without a single WHEN is refused here.
    if (s->clauses.empty()) fail_expected("WHEN");
    s->returning = parse_returning();
    return s;
}

}  // namespace vsql::detail
