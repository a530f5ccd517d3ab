// Recursive-descent parser with precedence climbing for expressions.  One
// parser serves every grammar; grammar differences are switches on `dialect_`.
#include "vsql/parser.h"

#include <cstring>
#include <string>
#include <utility>

#include "commands.h"
#include "vsql/lexer.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql {

namespace {

using K = Keyword;
using T = TokenType;

struct Failure {
    ParseError error;
};

// Binding powers of infix and postfix operators.
enum Prec : int {
    P_NONE = -1,
    P_OR = 10,
    P_AND = 20,
    P_NOT = 30,
    P_LAMBDA = 35,
    P_IS = 40,
    P_CMP = 50,
    P_LIKE = 60,  // BETWEEN, IN, LIKE, ILIKE, GLOB, SIMILAR TO
    P_OTHER = 70, // ||, ->>, @>, <<, &, | and the other operators
    P_ADD = 80,
    P_MUL = 90,
    P_POW = 100,
    P_AT = 110,
    P_COLLATE = 120,
    P_UNARY = 130,
    P_POSTFIX = 140,  // ::, [ ], .field
};

class Parser {
public:
    Parser(std::string_view src, const ParseOptions& opts, std::vector<Token>& tokens)
        : src_(src), dialect_(opts.dialect), max_depth_(opts.max_depth), toks_(tokens) {}

    std::optional<ParseError> lex() { return tokenize(src_, dialect_, toks_); }

    std::vector<StatementPtr> parse_statements() {
        std::vector<StatementPtr> out;
        for (;;) {
            while (accept(T::Semicolon)) {}
            if (peek().type == T::End) break;
            out.push_back(parse_statement());
            if (peek().type != T::End && peek().type != T::Semicolon) fail_expected("end of statement");
        }
        return out;
    }

    ExprPtr parse_single_expression() {
        ExprPtr e = parse_expr();
        while (accept(T::Semicolon)) {}
        if (peek().type != T::End) fail_expected("end of expression");
        return e;
    }

private:
    std::string_view src_;
    Dialect dialect_;
    std::uint32_t max_depth_;
    std::uint32_t depth_ = 0;
    std::vector<Token>& toks_;
    std::size_t pos_ = 0;
    bool percent_suffix_ = false;  // `%` may end a LIMIT / sample size

    // ---------------------------------------------------------------- tokens
    const Token& peek(std::size_t k = 0) const {
        std::size_t i = pos_ + k;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    std::string_view text(const Token& t) const { return t.text(src_); }
    const Token& next() {
        const Token& t = peek();
        if (pos_ < toks_.size() - 1) ++pos_;
        return t;
    }
    bool is_kw(K k, std::size_t off = 0) const {
        const Token& t = peek(off);
        return t.type == T::Word && t.keyword == k;
    }
    bool accept_kw(K k) {
        if (!is_kw(k)) return false;
        ++pos_;
        return true;
    }
    bool accept_kws(K a, K b) {
        if (!is_kw(a) || !is_kw(b, 1)) return false;
        pos_ += 2;
        return true;
    }
    void expect_kw(K k, const char* what) {
        if (!accept_kw(k)) fail_expected(what);
    }
    bool is(T t, std::size_t off = 0) const { return peek(off).type == t; }
    bool accept(T t) {
        if (!is(t)) return false;
        ++pos_;
        return true;
    }
    void expect(T t, const char* what) {
        if (!accept(t)) fail_expected(what);
    }
    bool is_op(std::string_view op, std::size_t off = 0) const {
        const Token& t = peek(off);
        return t.type == T::Operator && text(t) == op;
    }
    bool accept_op(std::string_view op) {
        if (!is_op(op)) return false;
        ++pos_;
        return true;
    }

    [[noreturn]] void fail_at(const Token& t, std::string message, ParseError::Kind kind = ParseError::Kind::Parser) {
        ParseError e;
        e.kind = kind;
        SourcePos p = position_of(src_, t.offset);
        e.line = p.line;
        e.column = p.column;
        if (kind == ParseError::Kind::RecursionLimit) {
            e.message = "recursion limit exceeded";
        } else {
            e.message = std::move(message) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
        }
        throw Failure{std::move(e)};
    }
    [[noreturn]] void fail_expected(const char* what) {
        const Token& t = peek();
        std::string found = t.type == T::End ? std::string("end of input") : "\"" + std::string(text(t)) + "\"";
        fail_at(t, std::string("expected ") + what + ", found " + found);
    }

    struct Depth {
        Parser& p;
        explicit Depth(Parser& parser) : p(parser) {
            if (++p.depth_ > p.max_depth_) p.fail_at(p.peek(), "", ParseError::Kind::RecursionLimit);
        }
        ~Depth() { --p.depth_; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    };

    SourcePos pos_of(const Token& t) const { return position_of_fast(t.offset); }
    // Positions of identifiers are computed incrementally: tokens are read
    // in order, so a cursor over the source avoids rescanning from the start.
    mutable std::uint32_t line_cursor_offset_ = 0;
    mutable std::uint32_t line_cursor_line_ = 1;
    mutable std::uint32_t line_cursor_start_ = 0;
    SourcePos position_of_fast(std::uint32_t offset) const {
        if (offset < line_cursor_offset_) {
            line_cursor_offset_ = 0;
            line_cursor_line_ = 1;
            line_cursor_start_ = 0;
        }
        const char* base = src_.data();
        const char* p = base + line_cursor_offset_;
        const char* end = base + offset;
        while (p < end) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!nl) break;
            ++line_cursor_line_;
            p = static_cast<const char*>(nl) + 1;
            line_cursor_start_ = static_cast<std::uint32_t>(p - base);
        }
        line_cursor_offset_ = offset;
        return SourcePos{line_cursor_line_, offset - line_cursor_start_ + 1};
    }

    // ----------------------------------------------------------- identifiers
    // A word that may stand as a bare identifier.
    bool is_plain_ident(const Token& t) const {
        return t.type == T::QuotedIdent || (t.type == T::Word && !t.reserved);
    }
    // Any word or quoted identifier (column labels after AS or a dot).
    bool is_any_ident(const Token& t) const { return t.type == T::QuotedIdent || t.type == T::Word; }

    Ident make_ident(const Token& t) {
        Ident id;
        id.pos = pos_of(t);
        std::string_view s = text(t);
        if (t.type == T::QuotedIdent) {
            char q = s.front();
            id.quote = q == '"' ? QuoteStyle::Double : q == '`' ? QuoteStyle::Backtick : QuoteStyle::Bracket;
            char close = q == '[' ? ']' : q;
            std::string_view body = s.substr(1, s.size() - 2);
            id.value.reserve(body.size());
            for (std::size_t i = 0; i < body.size(); ++i) {
                id.value.push_back(body[i]);
                if (body[i] == close && i + 1 < body.size() && body[i + 1] == close) ++i;
            }
        } else {
            id.value = std::string(s);
        }
        return id;
    }
    Ident parse_ident() {
        if (!is_plain_ident(peek())) fail_expected("identifier");
        return make_ident(next());
    }
    Ident parse_any_ident() {
        if (!is_any_ident(peek())) fail_expected("identifier");
        return make_ident(next());
    }
    ObjectName parse_object_name() {
        ObjectName n;
        n.parts.push_back(parse_ident());
        while (is(T::Dot) && is_any_ident(peek(1))) {
            ++pos_;
            n.parts.push_back(make_ident(next()));
        }
        return n;
    }
    std::vector<Ident> parse_ident_list_parens() {
        expect(T::LParen, "\"(\"");
        std::vector<Ident> out;
        do {
            out.push_back(parse_any_ident());
        } while (accept(T::Comma));
        expect(T::RParen, "\")\"");
        return out;
    }

    std::string string_value(const Token& t) {
        std::string_view s = text(t);
        std::string out;
        if (t.type == T::DollarString) {
            std::size_t tag = s.find('$', 1) + 1;
            return std::string(s.substr(tag, s.size() - 2 * tag));
        }
        std::string_view body = s.substr(1, s.size() - 2);
        out.reserve(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) {
            out.push_back(body[i]);
            if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
        }
        return out;
    }
    bool is_string(const Token& t) const { return t.type == T::String || t.type == T::DollarString; }

    // ------------------------------------------------------------ statements
    StatementPtr parse_statement() {
        Depth d(*this);
        const Token& t = peek();
        if (t.type == T::Word) {
            switch (t.keyword) {
                case K::INSERT: return parse_insert();
                case K::REPLACE:
                    if (dialect_ == Dialect::Sqlite && is_kw(K::INTO, 1)) return parse_insert();
                    break;
                case K::UPDATE: return parse_update();
                case K::DELETE: return parse_delete();
                case K::MERGE: return parse_merge();
                default: break;
            }
        }
        if (StatementPtr c = detail::parse_command(src_, toks_, pos_, dialect_)) return c;
        if (starts_query(0) || is(T::LParen)) {
            auto s = std::make_unique<QueryStatement>();
            s->query = parse_query();
            return s;
        }
        fail_expected("a statement");
    }

    bool starts_query(std::size_t off) const {
        const Token& t = peek(off);
        if (t.type != T::Word) return false;
        switch (t.keyword) {
            case K::SELECT: case K::WITH: case K::VALUES: case K::FROM: case K::TABLE: return true;
            default: return false;
        }
    }

    std::vector<SelectItem> parse_returning() {
        std::vector<SelectItem> out;
        if (accept_kw(K::RETURNING)) out = parse_projection();
        return out;
    }

    StatementPtr parse_insert() {
        auto s = std::make_unique<Insert>();
        if (accept_kw(K::REPLACE)) {
            s->or_action = InsertOr::ReplaceInto;
        } else {
            expect_kw(K::INSERT, "INSERT");
        }
        if (s->or_action == InsertOr::None && accept_kw(K::OR)) {
            if (accept_kw(K::REPLACE)) s->or_action = InsertOr::Replace;
            else if (accept_kw(K::IGNORE)) s->or_action = InsertOr::Ignore;
            else if (dialect_ == Dialect::Sqlite && accept_word("abort")) s->or_action = InsertOr::Abort;
            else if (dialect_ == Dialect::Sqlite && accept_word("fail")) s->or_action = InsertOr::Fail;
            else if (dialect_ == Dialect::Sqlite && accept_word("rollback")) s->or_action = InsertOr::Rollback;
            else fail_expected(dialect_ == Dialect::Sqlite ? "REPLACE, IGNORE, ABORT, FAIL or ROLLBACK" : "REPLACE or IGNORE");
        }
        expect_kw(K::INTO, "INTO");
        s->table = parse_object_name();
        if (accept_kw(K::AS)) s->alias = parse_any_ident();
        if (is_kw(K::BY) && is_kw(K::NAME, 1)) {
            pos_ += 2;
            s->column_order = InsertColumnOrder::ByName;
        } else if (is_kw(K::BY) && is_kw(K::POSITION, 1)) {
            pos_ += 2;
            s->column_order = InsertColumnOrder::ByPosition;
        }
        if (is(T::LParen) && !starts_query(1) && !is(T::LParen, 1)) s->columns = parse_ident_list_parens();
        if (accept_kws(K::DEFAULT, K::VALUES)) {
            s->default_values = true;
        } else {
            s->source = parse_query();
        }
        if (is_kw(K::ON) && is_kw(K::CONFLICT, 1)) {
            pos_ += 2;
            OnConflict oc;
            if (is(T::LParen)) oc.columns = parse_ident_list_parens();
            else if (dialect_ == Dialect::PostgreSql && is_kw(K::ON) && peek(1).type == T::Word &&
                     detail::is_one_of(text(peek(1)), {"constraint"})) {
                pos_ += 2;
                oc.constraint = parse_any_ident();
            }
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

    std::vector<Assignment> parse_assignments() {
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
    ObjectName parse_column_name() {
        ObjectName n;
        n.parts.push_back(parse_any_ident());
        while (is(T::Dot) && is_any_ident(peek(1))) {
            ++pos_;
            n.parts.push_back(make_ident(next()));
        }
        return n;
    }

    StatementPtr parse_update() {
        expect_kw(K::UPDATE, "UPDATE");
        auto s = std::make_unique<Update>();
        s->target.relation = parse_relation(K::SET);
        expect_kw(K::SET, "SET");
        s->assignments = parse_assignments();
        if (accept_kw(K::FROM)) s->from = parse_from_list();
        if (accept_kw(K::WHERE)) s->where = parse_expr();
        s->returning = parse_returning();
        return s;
    }

    StatementPtr parse_delete() {
        expect_kw(K::DELETE, "DELETE");
        expect_kw(K::FROM, "FROM");
        auto s = std::make_unique<Delete>();
        s->table = parse_relation();
        if (accept_kw(K::USING)) s->using_items = parse_from_list();
        if (accept_kw(K::WHERE)) s->where = parse_expr();
        s->returning = parse_returning();
        return s;
    }

    StatementPtr parse_merge() {
        expect_kw(K::MERGE, "MERGE");
        expect_kw(K::INTO, "INTO");
        auto s = std::make_unique<Merge>();
        s->target = parse_relation();
        expect_kw(K::USING, "USING");
        s->source = parse_relation();
        expect_kw(K::ON, "ON");
        s->on = parse_expr();
        while (accept_kw(K::WHEN)) {
            MergeClause c;
            if (accept_kw(K::MATCHED)) {
                c.match = MergeMatch::Matched;
            } else {
                expect_kw(K::NOT, "MATCHED or NOT MATCHED");
                expect_kw(K::MATCHED, "MATCHED");
                c.match = MergeMatch::NotMatched;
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
        if (s->clauses.empty()) fail_expected("WHEN");
        s->returning = parse_returning();
        return s;
    }

    // --------------------------------------------------------------- queries
    QueryPtr parse_query() {
        Depth d(*this);
        auto q = std::make_unique<Query>();
        if (accept_kw(K::WITH)) {
            With w;
            w.recursive = accept_kw(K::RECURSIVE);
            do {
                if (dialect_ == Dialect::ClickHouse && !starts_cte()) w.ctes.push_back(parse_expression_alias());
                else w.ctes.push_back(parse_cte());
            } while (accept(T::Comma));
            q->with = std::move(w);
        }
        q->body = parse_set_expr(0);
        parse_query_tail(*q);
        return q;
    }

    // name [(columns)] AS [[NOT] MATERIALIZED] (query ...
    bool starts_cte() const {
        if (!is_plain_ident(peek())) return false;
        std::size_t k = 1;
        if (is(T::LParen, k)) {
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
        return is(T::LParen, k) && starts_query(k + 1);
    }

    // ClickHouse: WITH expr AS name
    Cte parse_expression_alias() {
        Cte c;
        c.expr = parse_expr();
        expect_kw(K::AS, "AS");
        c.name = parse_ident();
        return c;
    }

    Cte parse_cte() {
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
        c.query = parse_query();
        expect(T::RParen, "\")\"");
        if (dialect_ == Dialect::PostgreSql) parse_cte_search_cycle(c);
        return c;
    }

    void parse_cte_search_cycle(Cte& c) {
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
                y.to = parse_binary(P_CMP + 1);
                expect_kw(K::DEFAULT, "DEFAULT");
                y.default_value = parse_binary(P_CMP + 1);
            }
            expect_kw(K::USING, "USING");
            y.using_path = parse_any_ident();
            c.cycle = std::move(y);
        }
    }

    void parse_query_tail(Query& q) {
        if (is_kw(K::ORDER) && is_kw(K::BY, 1)) {
            pos_ += 2;
            q.order_by = parse_order_by_clause();
        }
        for (;;) {
            if (dialect_ == Dialect::ClickHouse && !q.limit_by && !q.limit && is_kw(K::LIMIT) &&
                limit_by_follows()) {
                ++pos_;
                LimitBy lb;
                lb.count = parse_expr();
                if (accept(T::Comma)) {
                    lb.offset = std::move(lb.count);
                    lb.count = parse_expr();
                }
                expect_kw(K::BY, "BY");
                lb.by = parse_expr_list();
                q.limit_by = std::move(lb);
            } else if (!q.limit && accept_kw(K::LIMIT)) {
                q.limit = parse_limit_value(&q.limit_percent);
                if (dialect_ == Dialect::Sqlite && !q.offset && !q.limit_percent && accept(T::Comma)) {
                    q.offset = std::move(q.limit);  // LIMIT offset, count
                    q.limit = parse_expr();
                    q.limit_comma = true;
                }
            } else if (!q.offset && accept_kw(K::OFFSET)) {
                q.offset = parse_expr();
                if (accept_kw(K::ROWS)) q.offset_rows = OffsetRows::Rows;
                else if (accept_kw(K::ROW)) q.offset_rows = OffsetRows::Row;
            } else if (!q.fetch && accept_kw(K::FETCH)) {
                Fetch f;
                if (accept_kw(K::NEXT)) f.next = true;
                else expect_kw(K::FIRST, "FIRST or NEXT");
                if (!is_kw(K::ROW) && !is_kw(K::ROWS)) {
                    f.count = parse_limit_value(&f.percent);
                    if (!f.percent && accept_kw(K::PERCENT)) f.percent = true;
                }
                if (accept_kw(K::ROW)) f.rows_plural = false;
                else expect_kw(K::ROWS, "ROW or ROWS");
                if (accept_kws(K::WITH, K::TIES)) f.with_ties = true;
                else expect_kw(K::ONLY, "ONLY or WITH TIES");
                q.fetch = std::move(f);
            } else if (dialect_ == Dialect::PostgreSql && accept_kw(K::FOR)) {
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
                break;
            }
        }
        if (dialect_ != Dialect::ClickHouse) return;
        if (accept_word("settings")) {
            do {
                QuerySetting s;
                s.name = parse_any_ident();
                if (!accept_op("=")) fail_expected("\"=\"");
                s.value = parse_expr();
                q.settings.push_back(std::move(s));
            } while (accept(T::Comma));
        }
        if (accept_word("format")) q.format = parse_any_ident();
    }

    // After LIMIT: whether a BY follows the count at the same nesting level.
    bool limit_by_follows() const {
        int depth = 0;
        for (std::size_t k = 1;; ++k) {
            const Token& t = peek(k);
            switch (t.type) {
                case T::End: case T::Semicolon: return false;
                case T::LParen: case T::LBracket: ++depth; break;
                case T::RParen: case T::RBracket:
                    if (--depth < 0) return false;
                    break;
                case T::Word:
                    if (depth == 0 && t.keyword == K::BY) return true;
                    if (depth == 0 && (t.keyword == K::OFFSET || t.keyword == K::LIMIT || t.keyword == K::UNION ||
                                       t.keyword == K::EXCEPT || t.keyword == K::INTERSECT))
                        return false;
                    break;
                default: break;
            }
        }
    }

    ExprPtr parse_limit_value(bool* percent) {
        bool saved = percent_suffix_;
        percent_suffix_ = true;
        ExprPtr e = parse_expr();
        percent_suffix_ = saved;
        if (accept_op("%")) *percent = true;
        return e;
    }

    OrderBy parse_order_by_clause() {
        OrderBy ob;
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
    SortDirection parse_direction() {
        if (accept_kw(K::ASC)) return SortDirection::Asc;
        if (accept_kw(K::DESC)) return SortDirection::Desc;
        return SortDirection::Default;
    }
    NullsOrder parse_nulls() {
        if (is_kw(K::NULLS)) {
            if (is_kw(K::FIRST, 1)) { pos_ += 2; return NullsOrder::First; }
            if (is_kw(K::LAST, 1)) { pos_ += 2; return NullsOrder::Last; }
        }
        return NullsOrder::Default;
    }
    std::vector<OrderByItem> parse_order_items() {
        std::vector<OrderByItem> out;
        do {
            OrderByItem it;
            it.expr = parse_expr();
            if (dialect_ == Dialect::PostgreSql && is_kw(K::USING) && peek(1).type == T::Operator) {
                ++pos_;
                // An operator name may lex as several operator tokens (~<~).
                std::uint32_t start = peek().offset, end = start;
                while (peek().type == T::Operator && peek().offset == end) end += next().length;
                it.using_operator = std::string(src_.substr(start, end - start));
            } else {
                it.direction = parse_direction();
            }
            it.nulls = parse_nulls();
            out.push_back(std::move(it));
        } while (accept(T::Comma));
        return out;
    }

    static int set_prec(K k) {
        switch (k) {
            case K::UNION: case K::EXCEPT: return 1;
            case K::INTERSECT: return 2;
            default: return -1;
        }
    }

    QueryBodyPtr parse_set_expr(int min_prec) { return parse_set_rest(parse_set_primary(), min_prec); }

    QueryBodyPtr parse_set_rest(QueryBodyPtr lhs, int min_prec) {
        for (;;) {
            const Token& t = peek();
            if (t.type != T::Word) break;
            int prec = set_prec(t.keyword);
            if (prec < 0 || prec < min_prec) break;
            ++pos_;
            auto op = std::make_unique<SetOperation>();
            op->op = t.keyword == K::UNION ? SetOperator::Union : t.keyword == K::EXCEPT ? SetOperator::Except : SetOperator::Intersect;
            bool all = accept_kw(K::ALL);
            bool distinct = !all && accept_kw(K::DISTINCT);
            bool by_name = accept_kws(K::BY, K::NAME);
            op->quantifier = by_name ? (all ? SetQuantifier::AllByName : distinct ? SetQuantifier::DistinctByName : SetQuantifier::ByName)
                                     : (all ? SetQuantifier::All : distinct ? SetQuantifier::Distinct : SetQuantifier::None);
            op->left = std::move(lhs);
            op->right = parse_set_expr(prec + 1);
            lhs = std::move(op);
        }
        return lhs;
    }

    QueryBodyPtr parse_set_primary() {
        const Token& t = peek();
        if (t.type == T::LParen) {
            ++pos_;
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
                default: break;
            }
        }
        fail_expected("SELECT, VALUES, FROM, TABLE or \"(\"");
    }

    QueryBodyPtr parse_values() {
        expect_kw(K::VALUES, "VALUES");
        auto v = std::make_unique<ValuesBody>();
        do {
            expect(T::LParen, "\"(\"");
            v->rows.push_back(parse_expr_list());
            expect(T::RParen, "\")\"");
        } while (accept(T::Comma));
        return v;
    }

    void parse_select_head(Select& s) {
        if (accept_kw(K::DISTINCT)) {
            s.distinct = true;
            if (accept_kw(K::ON)) {
                expect(T::LParen, "\"(\"");
                s.distinct_on = parse_expr_list();
                expect(T::RParen, "\")\"");
            }
        } else {
            accept_kw(K::ALL);
        }
        s.projection = parse_projection();
    }

    QueryBodyPtr parse_select() {
        expect_kw(K::SELECT, "SELECT");
        auto s = std::make_unique<Select>();
        parse_select_head(*s);
        if (accept_kw(K::FROM)) s->from = parse_from_list();
        parse_select_tail(*s);
        return s;
    }

    QueryBodyPtr parse_from_first_select() {
        expect_kw(K::FROM, "FROM");
        auto s = std::make_unique<Select>();
        s->from = parse_from_list();
        if (accept_kw(K::SELECT)) {
            parse_select_head(*s);
        } else {
            SelectItem star;
            star.expr = std::make_unique<Wildcard>();
            s->projection.push_back(std::move(star));
        }
        parse_select_tail(*s);
        return s;
    }

    void parse_select_tail(Select& s) {
        if (dialect_ == Dialect::ClickHouse && accept_word("prewhere")) s.prewhere = parse_expr();
        if (accept_kw(K::WHERE)) s.where = parse_expr();
        if (is_kw(K::GROUP) && is_kw(K::BY, 1)) {
            pos_ += 2;
            GroupBy g;
            if (is_kw(K::ALL) && !is(T::LParen, 1)) {
                ++pos_;
                g.all = true;
            } else {
                do {
                    g.exprs.push_back(parse_grouping_item());
                } while (accept(T::Comma));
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
        if (accept_kw(K::QUALIFY)) s.qualify = parse_expr();
        if (is_kw(K::USING) && is_kw(K::SAMPLE, 1)) {
            pos_ += 2;
            s.sample = parse_sample(SampleKind::UsingSample);
        }
    }

    ExprPtr parse_grouping_item() {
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

    std::vector<SelectItem> parse_projection() {
        std::vector<SelectItem> out;
        do {
            if (is_projection_end()) break;  // DuckDB accepts a trailing comma
            out.push_back(parse_select_item());
        } while (accept(T::Comma));
        if (out.empty()) fail_expected("a projection item");
        return out;
    }
    SelectItem parse_select_item() {
        SelectItem it;
        it.expr = parse_expr();
        if (accept_kw(K::AS)) {
            if (is_string(peek())) {
                it.alias = Ident(string_value(peek()), QuoteStyle::None, pos_of(peek()));
                ++pos_;
            } else {
                it.alias = parse_any_ident();
            }
        } else if (is_plain_ident(peek()) && !is_clause_word(peek())) {
            it.alias = make_ident(next());
        }
        return it;
    }
    bool is_projection_end() const {
        const Token& t = peek();
        if (t.type == T::End || t.type == T::Semicolon || t.type == T::RParen) return true;
        if (t.type != T::Word) return false;
        switch (t.keyword) {
            case K::FROM: case K::WHERE: case K::GROUP: case K::HAVING: case K::ORDER: case K::LIMIT:
            case K::UNION: case K::EXCEPT: case K::INTERSECT: case K::QUALIFY: case K::WINDOW:
                return true;
            default: return false;
        }
    }
    // Unreserved words that still end an item where an alias could stand.
    bool is_clause_word(const Token& t) const {
        if (t.type != T::Word) return false;
        switch (t.keyword) {
            case K::SET: case K::SAMPLE: return true;
            default: break;
        }
        if (dialect_ == Dialect::ClickHouse)
            return detail::is_one_of(text(t), {"final", "global", "prewhere", "settings", "format"});
        if (dialect_ == Dialect::Sqlite) return detail::is_one_of(text(t), {"indexed"});
        return false;
    }
    bool accept_word(std::string_view lower) {
        if (peek().type != T::Word || !detail::is_one_of(text(peek()), {lower})) return false;
        ++pos_;
        return true;
    }

    // ------------------------------------------------------------------ FROM
    std::vector<FromItem> parse_from_list() {
        std::vector<FromItem> out;
        do {
            out.push_back(parse_from_item());
        } while (accept(T::Comma));
        return out;
    }

    FromItem parse_from_item() {
        FromItem f;
        f.relation = parse_relation();
        parse_joins(f);
        return f;
    }

    bool parse_join_operator(JoinOperator& op, bool& natural) {
        std::size_t save = pos_;
        natural = accept_kw(K::NATURAL);
        if (accept_kw(K::JOIN)) { op = JoinOperator::Inner; return true; }
        if (accept_kw(K::INNER)) { op = JoinOperator::Inner; }
        else if (accept_kw(K::LEFT)) {
            if (accept_kw(K::SEMI)) op = JoinOperator::LeftSemi;
            else if (accept_kw(K::ANTI)) op = JoinOperator::LeftAnti;
            else { accept_kw(K::OUTER); op = JoinOperator::Left; }
        } else if (accept_kw(K::RIGHT)) {
            if (accept_kw(K::SEMI)) op = JoinOperator::RightSemi;
            else if (accept_kw(K::ANTI)) op = JoinOperator::RightAnti;
            else { accept_kw(K::OUTER); op = JoinOperator::Right; }
        } else if (accept_kw(K::FULL)) { accept_kw(K::OUTER); op = JoinOperator::Full; }
        else if (accept_kw(K::CROSS)) { op = JoinOperator::Cross; }
        else if (accept_kw(K::SEMI)) { op = JoinOperator::Semi; }
        else if (accept_kw(K::ANTI)) { op = JoinOperator::Anti; }
        else if (accept_kw(K::ASOF)) {
            if (accept_kw(K::LEFT)) { accept_kw(K::OUTER); op = JoinOperator::AsOfLeft; }
            else { accept_kw(K::INNER); op = JoinOperator::AsOf; }
        } else if (accept_kw(K::POSITIONAL)) { op = JoinOperator::Positional; }
        else { pos_ = save; return false; }
        if (!accept_kw(K::JOIN)) { pos_ = save; return false; }
        return true;
    }

    void parse_joins(FromItem& f) {
        for (;;) {
            Join j;
            bool natural = false;
            if (!parse_join_head(j, natural)) break;
            if (j.op == JoinOperator::Array || j.op == JoinOperator::LeftArray) {
                j.relation = parse_array_join_list();
                f.joins.push_back(std::move(j));
                continue;
            }
            j.relation = parse_relation();
            if (!natural && join_needs_constraint(j.op) && dialect_ != Dialect::Sqlite && starts_join()) {
                // a JOIN b JOIN c ON p1 ON p2: the later join binds to b first,
                // and the condition that follows belongs to the outer join.
                auto nested = std::make_unique<NestedJoin>();
                nested->item.relation = std::move(j.relation);
                parse_joins(nested->item);
                j.relation = std::move(nested);
                if (!is_kw(K::ON) && !is_kw(K::USING)) fail_expected("ON or USING");
            }
            if (natural) {
                j.constraint = JoinConstraintKind::Natural;
            } else if (accept_kw(K::ON)) {
                j.constraint = JoinConstraintKind::On;
                j.on = parse_expr();
            } else if (accept_kw(K::USING)) {
                j.constraint = JoinConstraintKind::Using;
                j.using_columns = parse_ident_list_parens();
            }
            f.joins.push_back(std::move(j));
        }
    }

    // Everything of a join before its relation: ClickHouse's [LEFT] ARRAY JOIN,
    // or ClickHouse's GLOBAL / ANY / ALL and then the join operator.  Reads
    // nothing and returns false when no join follows.
    bool parse_join_head(Join& j, bool& natural) {
        std::size_t save = pos_;
        if (dialect_ == Dialect::ClickHouse) {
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
    bool starts_join() {
        std::size_t save = pos_;
        Join j;
        bool natural = false;
        bool join = parse_join_head(j, natural);
        pos_ = save;
        return join;
    }
    static bool join_needs_constraint(JoinOperator op) {
        switch (op) {
            case JoinOperator::Cross: case JoinOperator::Positional: case JoinOperator::CrossApply:
            case JoinOperator::OuterApply: case JoinOperator::Array: case JoinOperator::LeftArray:
                return false;
            default:
                return true;
        }
    }

    // ClickHouse: the arrays after [LEFT] ARRAY JOIN, expr [AS alias], ...
    RelationPtr parse_array_join_list() {
        Depth d(*this);
        auto list = std::make_unique<ArrayJoinList>();
        do list->items.push_back(parse_select_item());
        while (accept(T::Comma));
        return list;
    }

    std::optional<TableAlias> parse_table_alias(K stop = K::None) {
        bool as = accept_kw(K::AS);
        if (!as && (!is_plain_ident(peek()) || is_clause_word(peek()) || (stop != K::None && is_kw(stop)))) return std::nullopt;
        TableAlias a;
        a.name = as ? parse_any_ident() : make_ident(next());
        if (is(T::LParen)) a.columns = parse_ident_list_parens();
        return a;
    }

    RelationPtr parse_relation(K alias_stop = K::None) {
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

    PivotAggregate parse_pivot_value() {
        PivotAggregate v;
        v.expr = parse_expr();
        if (accept_kw(K::AS)) v.alias = parse_any_ident();
        else if (is_plain_ident(peek()) && !is_kw(K::FOR)) v.alias = make_ident(next());
        return v;
    }

    std::optional<Sample> parse_sample(SampleKind kind) {
        Sample s;
        s.sample = kind;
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
            s.repeatable = true;
            expect(T::RParen, "\")\"");
        }
        percent_suffix_ = saved;
        return s;
    }

    RelationPtr parse_relation_primary(K alias_stop) {
        const Token& t = peek();
        if (t.type == T::LParen) return parse_paren_relation(alias_stop);
        if (is_kw(K::LATERAL)) {
            ++pos_;
            if (!is(T::LParen)) fail_expected("\"(\"");
            RelationPtr r = parse_paren_relation(alias_stop);
            auto* dt = r->as<DerivedTable>();
            if (!dt) fail_expected("a subquery after LATERAL");
            dt->lateral = true;
            return r;
        }
        if (is_kw(K::UNNEST) && is(T::LParen, 1)) {
            pos_ += 2;
            auto u = std::make_unique<UnnestTable>();
            u->exprs = parse_expr_list();
            expect(T::RParen, "\")\"");
            if (is_kw(K::WITH) && is_kw(K::ORDINALITY, 1)) {
                pos_ += 2;
                u->with_ordinality = true;
            }
            u->alias = parse_table_alias(alias_stop);
            return u;
        }
        auto nt = std::make_unique<NamedTable>();
        if (dialect_ == Dialect::PostgreSql && is_kw(K::ONLY) && is_plain_ident(peek(1))) {
            ++pos_;
            nt->only = true;
        }
        if (!is_plain_ident(peek())) fail_expected("a table name");
        nt->name = parse_object_name();
        if (accept(T::LParen)) {
            nt->has_args = true;
            if (!is(T::RParen)) nt->args = parse_function_args();
            expect(T::RParen, "\")\"");
        }
        nt->alias = parse_table_alias(alias_stop);
        if (dialect_ == Dialect::ClickHouse) {
            nt->final = accept_word("final");
            if (accept_kw(K::SAMPLE)) {
                Sample s;
                s.sample = SampleKind::ClickHouse;
                s.size = parse_expr();
                if (accept_kw(K::OFFSET)) s.seed = parse_expr();
                nt->sample = std::move(s);
            }
        }
        if (dialect_ == Dialect::Sqlite) {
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

    // "(" in FROM: a derived table, a parenthesised join, or a parenthesised
    // query used as a derived table.
    RelationPtr parse_paren_relation(K alias_stop) {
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
            return (dt && !dt->alias && !dt->lateral && !dt->sample) ? dt : nullptr;
        };
        if (DerivedTable* dt = bare_derived()) {
            // ((SELECT ...) UNION (SELECT ...)) or ((SELECT ...)): a query in parentheses
            auto q = std::make_unique<Query>();
            auto nq = std::make_unique<NestedQuery>();
            nq->query = std::move(dt->subquery);
            q->body = parse_set_rest(std::move(nq), 0);
            parse_query_tail(*q);
            expect(T::RParen, "\")\"");
            auto out = std::make_unique<DerivedTable>();
            out->subquery = std::move(q);
            out->alias = parse_table_alias(alias_stop);
            return out;
        }
        expect(T::RParen, "\")\"");
        auto nj = std::make_unique<NestedJoin>();
        nj->item = std::move(inner);
        nj->alias = parse_table_alias(alias_stop);
        return nj;
    }

    // ----------------------------------------------------------- expressions
    ExprPtr parse_expr() {
        Depth d(*this);
        return parse_binary(0);
    }

    std::vector<ExprPtr> parse_expr_list() {
        std::vector<ExprPtr> out;
        do {
            out.push_back(parse_expr());
        } while (accept(T::Comma));
        return out;
    }

    struct Infix {
        int prec = P_NONE;
        BinaryOperator op = BinaryOperator::And;
        bool binary = false;
    };

    Infix peek_infix() const {
        const Token& t = peek();
        Infix r;
        switch (t.type) {
            case T::Word:
                switch (t.keyword) {
                    case K::OR: return {P_OR, BinaryOperator::Or, true};
                    case K::AND: return {P_AND, BinaryOperator::And, true};
                    case K::IS: case K::ISNULL: case K::NOTNULL: r.prec = P_IS; return r;
                    case K::BETWEEN: case K::IN: case K::LIKE: case K::ILIKE: case K::GLOB: case K::SIMILAR:
                        r.prec = P_LIKE;
                        return r;
                    case K::NOT: {
                        const Token& n = peek(1);
                        if (not_null_postfix() && n.keyword == K::NULL_) {
                            r.prec = P_IS;
                            return r;
                        }
                        if (dialect_ == Dialect::Sqlite && n.type == T::Word && detail::is_one_of(text(n), {"regexp", "match"})) {
                            r.prec = P_LIKE;
                            return r;
                        }
                        if (n.type == T::Word &&
                            (n.keyword == K::BETWEEN || n.keyword == K::IN || n.keyword == K::LIKE ||
                             n.keyword == K::ILIKE || n.keyword == K::GLOB || n.keyword == K::SIMILAR)) {
                            r.prec = P_LIKE;
                        }
                        return r;
                    }
                    case K::AT:
                        if (is_kw(K::TIME, 1) && is_kw(K::ZONE, 2)) r.prec = P_AT;
                        return r;
                    case K::COLLATE: r.prec = P_COLLATE; return r;
                    case K::None:
                        if (dialect_ == Dialect::Sqlite && detail::is_one_of(text(t), {"regexp", "match"})) r.prec = P_LIKE;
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
                switch (s.size()) {
                    case 1:
                        switch (s[0]) {
                            case '=': return {P_CMP, BinaryOperator::Eq, true};
                            case '<': return {P_CMP, BinaryOperator::Lt, true};
                            case '>': return {P_CMP, BinaryOperator::Gt, true};
                            case '+': return {P_ADD, BinaryOperator::Plus, true};
                            case '-': return {P_ADD, BinaryOperator::Minus, true};
                            case '*': return {P_MUL, BinaryOperator::Multiply, true};
                            case '/': return {P_MUL, BinaryOperator::Divide, true};
                            case '%':
                                if (percent_suffix_ && !starts_operand(peek(1))) return r;
                                return {P_MUL, BinaryOperator::Modulo, true};
                            case '^': return {P_POW, BinaryOperator::Caret, true};
                            case '&': return {P_OTHER, BinaryOperator::BitwiseAnd, true};
                            case '|': return {P_OTHER, BinaryOperator::BitwiseOr, true};
                            case '#': return {P_OTHER, BinaryOperator::BitwiseXor, true};
                            case '~': return {P_OTHER, BinaryOperator::RegexMatch, true};
                            case '?': return {P_OTHER, BinaryOperator::JsonHasKey, true};
                            default: return r;
                        }
                    case 2:
                        if (s == "<=") return {P_CMP, BinaryOperator::LtEq, true};
                        if (s == ">=") return {P_CMP, BinaryOperator::GtEq, true};
                        if (s == "<>" || s == "!=") return {P_CMP, BinaryOperator::NotEq, true};
                        if (s == "==") return {P_CMP, BinaryOperator::Eq, true};
                        if (s == "||") return {P_OTHER, BinaryOperator::Concat, true};
                        if (s == "//") return {P_MUL, BinaryOperator::IntegerDivide, true};
                        if (s == "**") return {P_POW, BinaryOperator::Power, true};
                        if (s == "<<") return {P_OTHER, BinaryOperator::ShiftLeft, true};
                        if (s == ">>") return {P_OTHER, BinaryOperator::ShiftRight, true};
                        if (s == "@>") return {P_OTHER, BinaryOperator::Contains, true};
                        if (s == "<@") return {P_OTHER, BinaryOperator::ContainedBy, true};
                        if (s == "&&") return {P_OTHER, BinaryOperator::Overlaps, true};
                        if (s == "~*") return {P_OTHER, BinaryOperator::RegexIMatch, true};
                        if (s == "!~") return {P_OTHER, BinaryOperator::RegexNotMatch, true};
                        if (s == "^@") return {P_OTHER, BinaryOperator::StartsWith, true};
                        if (s == "~~") return {P_OTHER, BinaryOperator::LikeOp, true};
                        if (s == "#>") return {P_OTHER, BinaryOperator::JsonPath, true};
                        if (s == "#-") return {P_OTHER, BinaryOperator::JsonDeletePath, true};
                        if (s == "@@" && dialect_ == Dialect::PostgreSql) return {P_OTHER, BinaryOperator::TextSearchMatch, true};
                        if (s == "?|") return {P_OTHER, BinaryOperator::JsonHasAnyKey, true};
                        if (s == "?&") return {P_OTHER, BinaryOperator::JsonHasAllKeys, true};
                        if (s == "->") { r.prec = P_LAMBDA; return r; }
                        return r;
                    default:
                        if (s == "->>") return {P_OTHER, BinaryOperator::LongArrow, true};
                        if (s == "#>>") return {P_OTHER, BinaryOperator::JsonPathText, true};
                        if (s == "<=>") return {P_CMP, BinaryOperator::Spaceship, true};
                        if (s == "<->" && dialect_ == Dialect::PostgreSql) return {P_OTHER, BinaryOperator::Distance, true};
                        if (s == "!~*") return {P_OTHER, BinaryOperator::RegexNotIMatch, true};
                        if (s == "!~~") return {P_OTHER, BinaryOperator::NotLikeOp, true};
                        if (s == "~~*") return {P_OTHER, BinaryOperator::ILikeOp, true};
                        if (s == "!~~*") return {P_OTHER, BinaryOperator::NotILikeOp, true};
                        if (s == "~~~") return {P_OTHER, BinaryOperator::GlobOp, true};
                        return r;
                }
            }
            default:
                return r;
        }
    }

    // `x NOT NULL`, read as `x IS NOT NULL` by DuckDB and SQLite
    bool not_null_postfix() const { return dialect_ == Dialect::DuckDb || dialect_ == Dialect::Sqlite; }

    // ClickHouse's tuple element `t.1`: after an operand, a number `.N` written
    // right against it.
    bool is_tuple_element(const Token& t) const {
        if (dialect_ != Dialect::ClickHouse || pos_ == 0) return false;
        const Token& before = toks_[pos_ - 1];
        std::string_view s = text(t);
        if (before.offset + before.length != t.offset || s.size() < 2 || s[0] != '.') return false;
        for (char c : s.substr(1))
            if (c < '0' || c > '9') return false;
        return true;
    }

    // Whether a token can begin an operand (used to tell `10%` from `10 % x`).
    bool starts_operand(const Token& t) const {
        switch (t.type) {
            case T::Word: return t.keyword == K::None || !t.reserved ||
                                 t.keyword == K::CASE || t.keyword == K::CAST || t.keyword == K::NOT ||
                                 t.keyword == K::NULL_ || t.keyword == K::TRUE || t.keyword == K::FALSE;
            case T::QuotedIdent: case T::String: case T::EscapeString: case T::DollarString: case T::Number:
            case T::Parameter: case T::LParen: case T::LBracket: case T::LBrace:
                return true;
            case T::Operator: return text(t) == "-" || text(t) == "+" || text(t) == "~";
            default: return false;
        }
    }

    static bool is_comparison(BinaryOperator op) {
        switch (op) {
            case BinaryOperator::Eq: case BinaryOperator::NotEq: case BinaryOperator::Lt: case BinaryOperator::Gt:
            case BinaryOperator::LtEq: case BinaryOperator::GtEq:
                return true;
            default: return false;
        }
    }

    ExprPtr parse_binary(int min_prec) {
        ExprPtr lhs = parse_prefix();
        // Operands that postfix operators wrap add levels; binary chains don't.
        std::uint32_t postfix_levels = 0;
        auto postfix_level = [&] {
            ++postfix_levels;
            if (depth_ + postfix_levels > max_depth_) fail_at(peek(), "", ParseError::Kind::RecursionLimit);
        };
        for (;;) {
            Infix in = peek_infix();
            if (in.prec == P_NONE || in.prec < min_prec) break;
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

    ExprPtr parse_any_all(ExprPtr lhs, BinaryOperator op) {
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

    ExprPtr parse_postfix(ExprPtr lhs, int prec) {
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
                if (dialect_ == Dialect::Sqlite) {  // IS / IS NOT compare two values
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
        bool neg = accept_kw(K::NOT);
        const Token& k = next();
        if (neg && k.keyword == K::NULL_ && not_null_postfix()) return make_is(std::move(lhs), IsKind::NotNullWords);
        if (dialect_ == Dialect::Sqlite) {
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
                    if (dialect_ == Dialect::PostgreSql && accept_word("symmetric")) b->symmetric = true;
                    else if (dialect_ == Dialect::PostgreSql || dialect_ == Dialect::DuckDb) accept_word("asymmetric");
                }
                b->low = parse_binary(P_LIKE + 1);
                expect_kw(K::AND, "AND");
                b->high = parse_binary(P_LIKE + 1);
                return b;
            }
            case K::IN: return parse_in(std::move(lhs), neg);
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

    ObjectName parse_collation_name() {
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

    ExprPtr make_is(ExprPtr operand, IsKind k) {
        auto e = std::make_unique<IsExpr>();
        e->operand = std::move(operand);
        e->test = k;
        return e;
    }

    ExprPtr parse_in(ExprPtr lhs, bool neg) {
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

    ExprPtr parse_prefix() {
        const Token& t = peek();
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
            else if (s == "@" && (dialect_ == Dialect::DuckDb || dialect_ == Dialect::PostgreSql)) op = UnaryOperator::Abs;
            else if (s == "*") return parse_wildcard({});
            else fail_expected("an expression");
            ++pos_;
            Depth d(*this);
            ExprPtr operand = parse_binary(P_UNARY);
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

    ExprPtr parse_wildcard(std::vector<Ident> qualifier) {
        if (!accept_op("*")) fail_expected("\"*\"");
        auto w = std::make_unique<Wildcard>();
        w->qualifier = std::move(qualifier);
        if (accept_kw(K::EXCLUDE) || (is_kw(K::EXCEPT) && is(T::LParen, 1) && !starts_query(2) && !is(T::LParen, 2) && accept_kw(K::EXCEPT))) {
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
        return w;
    }

    ExprPtr make_literal(LiteralKind k, std::string v) {
        auto l = std::make_unique<Literal>();
        l->literal_kind = k;
        l->value = std::move(v);
        return l;
    }

    static bool is_typed_string_word(Keyword k, std::string_view w) {
        if (k == K::DATE || k == K::TIME || k == K::TIMESTAMP) return true;
        return detail::is_one_of(w, {"timestamptz", "timestamp_s", "timestamp_ms", "timestamp_ns", "timetz",
                                     "varchar", "uuid", "json", "blob", "bit", "integer", "int", "bigint",
                                     "double", "real", "float", "decimal", "numeric", "boolean", "hugeint",
                                     "smallint", "tinyint", "bytea", "text", "string", "datetime"});
    }

    ExprPtr parse_primary() {
        const Token& t = peek();
        switch (t.type) {
            case T::Number: ++pos_; return make_literal(LiteralKind::Number, std::string(text(t)));
            case T::String: case T::DollarString: ++pos_; return make_literal(LiteralKind::String, string_value(t));
            case T::EscapeString: {
                ++pos_;
                std::string_view s = text(t);
                return make_literal(LiteralKind::EscapeString, std::string(s.substr(2, s.size() - 3)));
            }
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

    // TIMESTAMP / TIME WITH[OUT] TIME ZONE 'text'
    bool is_zoned_time_literal() const {
        return (is_kw(K::TIMESTAMP) || is_kw(K::TIME)) && (is_kw(K::WITH, 1) || is_kw(K::WITHOUT, 1)) &&
               is_kw(K::TIME, 2) && is_kw(K::ZONE, 3) && is_string(peek(4));
    }

    // identifier, compound identifier, qualified wildcard or function call
    ExprPtr parse_name_expr() {
        const Token& first = peek();
        bool callable = is(T::LParen, 1);
        if (!is_plain_ident(first) && !(first.type == T::Word && callable)) fail_expected("an expression");
        std::vector<Ident> parts;
        parts.push_back(make_ident(next()));
        while (is(T::Dot)) {
            if (is_any_ident(peek(1))) {
                ++pos_;
                parts.push_back(make_ident(next()));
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

    std::vector<FunctionArg> parse_function_args() {
        std::vector<FunctionArg> out;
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

    ExprPtr parse_function_call(ObjectName name) {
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
        if (dialect_ == Dialect::ClickHouse && is(T::LParen) && f->args_kind == FunctionArgs::List && !f->distinct &&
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

    WindowSpec parse_window_spec() {
        expect(T::LParen, "\"(\"");
        WindowSpec w;
        if (is_plain_ident(peek()) && !is_kw(K::PARTITION) && !is_kw(K::RANGE) && !is_kw(K::ROWS) && !is_kw(K::GROUPS))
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

    FrameBound parse_frame_bound() {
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

    // Whether a scalar subquery just parsed is the first operand of a set
    // operation or takes ORDER BY / LIMIT / OFFSET: ((SELECT 1) UNION (SELECT 2)).
    bool continues_query(const Expr& e) const {
        if (!e.is<SubqueryExpr>() || peek().type != T::Word) return false;
        K k = peek().keyword;
        return set_prec(k) > 0 || k == K::ORDER || k == K::LIMIT || k == K::OFFSET || k == K::FETCH;
    }
    QueryPtr continue_query(QueryPtr first) {
        auto q = std::make_unique<Query>();
        auto nq = std::make_unique<NestedQuery>();
        nq->query = std::move(first);
        q->body = parse_set_rest(std::move(nq), 0);
        parse_query_tail(*q);
        return q;
    }

    // "(" in an expression: a parenthesised expression, a tuple, a scalar
    // subquery, or a parenthesised query continued by set operations.
    ExprPtr parse_paren_expr() {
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

    ExprPtr parse_list_literal(bool array_keyword) {
        expect(T::LBracket, "\"[\"");
        auto l = std::make_unique<ListExpr>();
        l->array_keyword = array_keyword;
        if (!is(T::RBracket)) {
            do {
                if (is(T::RBracket)) break;
                l->items.push_back(parse_expr());
            } while (accept(T::Comma));
        }
        expect(T::RBracket, "\"]\"");
        return l;
    }

    ExprPtr parse_struct_literal() {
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

    ExprPtr parse_map_literal() {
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

    ExprPtr parse_case() {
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

    ExprPtr parse_cast() {
        K k = next().keyword;
        expect(T::LParen, "\"(\"");
        auto c = std::make_unique<CastExpr>();
        c->cast = k == K::CAST ? CastKind::Cast : CastKind::TryCast;
        c->operand = parse_expr();
        expect_kw(K::AS, "AS");
        c->type = parse_type();
        expect(T::RParen, "\")\"");
        return c;
    }

    ExprPtr parse_exists(bool negated) {
        expect_kw(K::EXISTS, "EXISTS");
        expect(T::LParen, "\"(\"");
        auto e = std::make_unique<ExistsExpr>();
        e->negated = negated;
        e->subquery = parse_query();
        expect(T::RParen, "\")\"");
        return e;
    }

    static bool is_interval_unit(std::string_view w) {
        return detail::is_one_of(
            w, {"year", "years", "month", "months", "day", "days", "hour", "hours", "minute", "minutes",
                "second", "seconds", "millisecond", "milliseconds", "microsecond", "microseconds", "week",
                "weeks", "quarter", "quarters", "decade", "decades", "century", "centuries", "millennium",
                "millennia", "y", "yr", "yrs", "mon", "mons", "d", "h", "hr", "hrs", "m", "min", "mins",
                "s", "sec", "secs", "ms", "msec", "us", "usec", "w"});
    }
    static std::string upper(std::string_view w) {
        std::string s(w);
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
    }

    ExprPtr parse_interval() {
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

    ExprPtr parse_extract() {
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

    // SUBSTRING / TRIM / POSITION / OVERLAY in their keyword forms; the comma
    // forms come back as ordinary calls (nullptr: the caller parses a call).
    ExprPtr parse_keyword_call() {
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

    // ----------------------------------------------------------------- types
    DataType parse_type() {
        Depth d(*this);
        DataType t;
        const Token& first = peek();
        if (!is_any_ident(first)) fail_expected("a type name");
        Ident name = make_ident(next());
        if (first.type == T::Word) {
            // multi-word type names
            auto append = [&](std::string_view w) {
                name.value.push_back(' ');
                name.value.append(w);
            };
            if (first.keyword == K::DOUBLE && is_kw(K::PRECISION)) {
                append(text(next()));
            } else if (first.keyword == K::CHARACTER && is_kw(K::VARYING)) {
                append(text(next()));
            } else if ((first.keyword == K::TIMESTAMP || first.keyword == K::TIME) &&
                       (is_kw(K::WITH) || is_kw(K::WITHOUT)) && is_kw(K::TIME, 1) && is_kw(K::ZONE, 2)) {
                for (int i = 0; i < 3; ++i) append(text(next()));
            }
        }
        t.name.parts.push_back(std::move(name));
        while (is(T::Dot) && is_any_ident(peek(1))) {
            ++pos_;
            t.name.parts.push_back(make_ident(next()));
        }
        if (accept(T::LParen)) {
            t.parens = true;
            std::string_view base = t.name.parts.back().value;
            auto ieq = [&](std::string_view w) {
                if (w.size() != base.size()) return false;
                for (std::size_t i = 0; i < w.size(); ++i) {
                    char c = base[i];
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                    if (c != w[i]) return false;
                }
                return true;
            };
            if (!is(T::RParen)) {
                if (ieq("struct") || ieq("row") || ieq("union")) {
                    do {
                        TypeField f;
                        f.name = parse_any_ident();
                        f.type = parse_type();
                        t.struct_fields.push_back(std::move(f));
                    } while (accept(T::Comma));
                } else if (ieq("map") || ieq("list")) {
                    do {
                        t.type_args.push_back(parse_type());
                    } while (accept(T::Comma));
                } else {
                    t.modifiers = parse_expr_list();
                }
            }
            expect(T::RParen, "\")\"");
        }
        while (is(T::LBracket)) {
            ++pos_;
            std::string bound;
            if (is(T::Number)) bound = std::string(text(next()));
            expect(T::RBracket, "\"]\"");
            t.array_bounds.push_back(std::move(bound));
        }
        return t;
    }
};

// Token buffer reused by the parses of one thread (parsing never re-enters
// itself); a buffer grown by a huge input is given back afterwards.
struct TokenBuffer {
    std::vector<Token>& get() { return tokens; }
    void release_if_large() {
        if (tokens.capacity() > (1u << 16)) std::vector<Token>().swap(tokens);
    }
    std::vector<Token> tokens;
};
thread_local TokenBuffer token_buffer;

struct BufferRelease {
    ~BufferRelease() { token_buffer.release_if_large(); }
};

}  // namespace

namespace {

// Lexes, then runs one entry rule of the parser; a failure leaves `value`
// empty and sets `error`.
template <class Value, class Rule>
void run_parser(std::string_view sql, const ParseOptions& options, Value& value,
                std::optional<ParseError>& error, Rule rule) {
    BufferRelease release;
    Parser p(sql, options, token_buffer.get());
    if (auto err = p.lex()) {
        error = std::move(err);
        return;
    }
    try {
        value = rule(p);
    } catch (Failure& f) {
        value = Value{};
        error = std::move(f.error);
    }
}

}  // namespace

ParseResult parse(std::string_view sql, const ParseOptions& options) {
    ParseResult r;
    run_parser(sql, options, r.statements, r.error, [](Parser& p) { return p.parse_statements(); });
    return r;
}

ParseResult parse(std::string_view sql, Dialect dialect) {
    ParseOptions o;
    o.dialect = dialect;
    return parse(sql, o);
}

ExprResult parse_expression(std::string_view sql, const ParseOptions& options) {
    ExprResult r;
    run_parser(sql, options, r.expr, r.error, [](Parser& p) { return p.parse_single_expression(); });
    return r;
}

ExprResult parse_expression(std::string_view sql, Dialect dialect) {
    ParseOptions o;
    o.dialect = dialect;
    return parse_expression(sql, o);
}

}  // namespace vsql
