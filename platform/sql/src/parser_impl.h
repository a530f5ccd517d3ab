// The SQL parser class, shared by the files that hold its rules: statements,
// queries, FROM, expressions and types.  Internal to the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vsql/ast.h"
#include "vsql/error.h"
#include "vsql/lexer.h"
#include "vsql/operators.h"
#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"

namespace vsql::detail {

using K = Keyword;
using T = TokenType;

struct Failure {
    ParseError error;
};

// Binding powers of infix and postfix operators (the operator table's).
enum Prec : int {
    P_NONE = kNoStrength,
    P_OR = kOrStrength,
    P_AND = kAndStrength,
    P_NOT = kNotStrength,
    P_LAMBDA = kLambdaStrength,
    P_IS = kIsStrength,
    P_CMP = kCompareStrength,
    P_LIKE = kLikeStrength,
    P_OTHER = kOtherStrength,
    P_ADD = kAddStrength,
    P_MUL = kMulStrength,
    P_POW = kPowStrength,
    P_AT = kAtStrength,
    P_COLLATE = kCollateStrength,
    P_UNARY = kUnaryStrength,
    P_POSTFIX = kPostfixStrength,
};

// What one grammar has that others lack.  Each rule asks a flag here, never
// the dialect itself.
struct GrammarFeatures {
    bool regexp_match_words;     // x [NOT] REGEXP y, x [NOT] MATCH y (SQLite)
    bool not_null_postfix;       // x NOT NULL for x IS NOT NULL (DuckDB, SQLite)
    bool tuple_element_numbers;  // t.1 (ClickHouse)
    bool is_compares_values;     // x IS y, x IS NOT y (SQLite)
    bool between_symmetric;      // BETWEEN SYMMETRIC (PostgreSQL)
    bool between_asymmetric;     // BETWEEN ASYMMETRIC (PostgreSQL, DuckDB)
    bool prefix_abs;             // @ x (DuckDB, PostgreSQL)
    bool parametric_calls;       // quantile(0.5)(x) (ClickHouse)
    bool nested_join_conditions; // a JOIN b JOIN c ON p1 ON p2 (all but SQLite)
    bool clickhouse_from;        // ARRAY JOIN, GLOBAL / ANY joins, FINAL, SAMPLE, PREWHERE
    bool only_tables;            // ONLY t, t * (PostgreSQL)
    bool rows_from;              // ROWS FROM (f(), g()) (PostgreSQL)
    bool group_by_quantifiers;   // GROUP BY DISTINCT / ALL before the grouping items (PostgreSQL)
    bool column_definition_lists;  // f() AS t(a int, b text) (PostgreSQL)
    bool indexed_by;             // t INDEXED BY i, t NOT INDEXED (SQLite)
    bool expression_ctes;        // WITH expr AS name (ClickHouse)
    bool cte_search_cycle;       // SEARCH / CYCLE after a CTE (PostgreSQL)
    bool limit_by;               // LIMIT n BY expr (ClickHouse)
    bool limit_comma_offset;     // LIMIT offset, count (SQLite, ClickHouse)
    bool limit_with_ties;        // LIMIT n [OFFSET m] WITH TIES (ClickHouse)
    bool limit_all;              // LIMIT ALL, no limit (DuckDB, PostgreSQL)
    bool order_with_fill;        // ORDER BY x WITH FILL [FROM a] [TO b] [STEP c] (ClickHouse)
    bool cast_function_form;     // CAST(x, 'Type') (ClickHouse)
    bool type_argument_types;    // Tuple(a Int32), Array(Nullable(String)): types as type arguments (ClickHouse)
    bool list_comprehensions;    // [x * 2 FOR x IN l IF x > 1] (DuckDB)
    bool lambda_keyword;         // lambda x, y: x + y (DuckDB)
    bool in_any_operand;         // x [GLOBAL] [NOT] IN operand, as binding as a comparison (ClickHouse)
    bool locking_clauses;        // FOR UPDATE / SHARE ... (PostgreSQL)
    bool clickhouse_tail;        // SETTINGS, FORMAT after a query (ClickHouse)
    bool order_by_using;         // ORDER BY x USING < (PostgreSQL)
    bool sqlite_statements;      // REPLACE INTO, INSERT / UPDATE OR ABORT / FAIL / ROLLBACK (SQLite)
    bool on_conflict_constraint; // ON CONFLICT ON CONSTRAINT c (PostgreSQL)
    bool insert_overriding;      // INSERT ... OVERRIDING SYSTEM / USER VALUE (PostgreSQL)
    bool string_table_names;     // FROM 'orders', "main".'orders' (SQLite)
    bool string_aliases;         // SELECT x AS 'name' (DuckDB, SQLite, generic)
    bool string_table_aliases;   // FROM t AS 'o' (DuckDB, SQLite)
    bool bare_string_table_aliases;  // FROM t 'o' (SQLite)
    bool wildcard_rename;        // SELECT * RENAME (a AS b) (DuckDB)
    bool trailing_projection_comma;  // SELECT a, b, FROM t (DuckDB)
    bool with_before_dml;            // WITH ... INSERT / UPDATE / DELETE (DuckDB, PostgreSQL, SQLite)
    bool with_before_merge;          // WITH ... MERGE (DuckDB, PostgreSQL)
    bool data_modifying_ctes;        // WITH t AS (DELETE ... RETURNING *) (PostgreSQL)
    bool conflict_target_exprs;      // ON CONFLICT (expr, ...) (PostgreSQL, SQLite)
    bool merge_source_joins;         // MERGE ... USING a JOIN b ON ... (PostgreSQL)
    bool bare_using_lists;           // JOIN ... USING a, b (ClickHouse)
    bool pivot_statements;           // PIVOT ... ON ... USING, UNPIVOT ... ON ... INTO (DuckDB)
    bool qualified_operators;        // a OPERATOR(schema.+) b, OPERATOR(schema.-) a (PostgreSQL)
    bool qualify_clause;             // QUALIFY after WINDOW (DuckDB, ClickHouse, generic)
    bool folds_names;                // unquoted names read in lower case (PostgreSQL)
    bool truncates_names;            // every name read as its first 63 bytes (PostgreSQL)
    bool select_into;                // SELECT ... INTO [TEMP | UNLOGGED] [TABLE] t FROM ... (PostgreSQL)
};

const GrammarFeatures& grammar_features(Dialect d);

class Parser {
public:
    Parser(std::string_view src, const ParseOptions& opts, std::vector<Token>& tokens)
        : src_(src), dialect_(opts.dialect), has_(grammar_features(opts.dialect)),
          keyword_qualifiers_(opts.keyword_qualifiers),
          max_depth_(std::min(opts.max_depth, kMaxParseDepth)), stack_base_(stack_position()),
          stack_room_(stack_room_from(stack_base_)), toks_(tokens) {}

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
    const GrammarFeatures& has_;
    const bool keyword_qualifiers_;
    std::uint32_t max_depth_;
    std::uint32_t depth_ = 0;
    // The table a SELECT ... INTO of the statement being read writes, once
    // its INTO was read.
    std::optional<ObjectName> select_into_;
    // The stack the parse may use: a tree as deep as the parse goes is then
    // walked by the printer, a copy, a visitor or the rewrite, none taking
    // more stack for a level than the parser did, so the parse may use the
    // kWalkStackFactor-th part of the stack left after kStackReserve for the
    // callers' frames.
    // Under AddressSanitizer the walks' frames grow more than the parser's
    // (redzones around every local the walks keep), so they get more room.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kWalkStackFactor = 8;
    static constexpr std::size_t kStackReserve = 48 * 1024;
#else
    static constexpr std::size_t kWalkStackFactor = 2;
    static constexpr std::size_t kStackReserve = 32 * 1024;
#endif
    static constexpr std::size_t kUnknownStack = 512 * 1024;  // where the thread's stack is not known
    std::uintptr_t stack_base_;
    std::size_t stack_room_;
    static std::size_t stack_room_from(std::uintptr_t base) {
        const std::size_t whole = stack_left_below(base, kUnknownStack);
        return whole > kStackReserve ? (whole - kStackReserve) / kWalkStackFactor : 0;
    }
    // A chain of postfix operators (a::int::int...) is parsed in a loop but
    // nests the tree: each of its `chain_levels` is taken to need
    // kChainLevelStack of the parse's share of the stack.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kChainLevelStack = 2048;
#else
    static constexpr std::size_t kChainLevelStack = 512;
#endif
    bool stack_exhausted(std::size_t chain_levels = 0) const {
        const std::uintptr_t here = stack_position();
        const std::size_t used = here < stack_base_ ? stack_base_ - here : 0;
        return used + chain_levels * kChainLevelStack > stack_room_;
    }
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
            if (++p.depth_ > p.max_depth_ || p.stack_exhausted())
                p.fail_at(p.peek(), "", ParseError::Kind::RecursionLimit);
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
        return t.type == T::QuotedIdent || (t.type == T::Word && !t.reserved());
    }
    // Any word or quoted identifier (column labels after AS or a dot).
    bool is_any_ident(const Token& t) const { return t.type == T::QuotedIdent || t.type == T::Word; }

    Ident make_ident(const Token& t) {
        Ident id;
        read_ident(id, t);
        return id;
    }
    // Fills a default-constructed identifier in place.
    void read_ident(Ident& id, const Token& t) {
        id.pos = pos_of(t);
        std::string_view s = text(t);
        if (t.type == T::QuotedIdent && (s.front() == 'u' || s.front() == 'U')) {
            id.quote = QuoteStyle::Double;
            (void)read_unicode_ident(s, id.value);  // the lexer checked its escapes
        } else if (t.type == T::QuotedIdent) {
            char q = s.front();
            id.quote = q == '"' ? QuoteStyle::Double : q == '`' ? QuoteStyle::Backtick : QuoteStyle::Bracket;
            char close = q == '[' ? ']' : q;
            id.value = unquote(s.substr(1, s.size() - 2), close);
        } else {
            id.value.assign(s.data(), s.size());
            // A word the printer must quote (a keyword some grammar refuses
            // as a name) keeps its reading only in the case the engine folds
            // it to.
            if (has_.folds_names && is_refused_as_name(s))
                for (char& c : id.value)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        if (has_.truncates_names) truncate_name(id.value);
    }
    // PostgreSQL reads every identifier, quoted or not, as its first 63 bytes
    // (NAMEDATALEN - 1), cut before a UTF-8 character that would not fit.
    static void truncate_name(std::string& name) {
        constexpr std::size_t kMaxNameBytes = 63;
        if (name.size() <= kMaxNameBytes) return;
        std::size_t end = kMaxNameBytes;
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
        name.resize(end);
    }
    // The body of a quoted token with each doubled quote read as one.
    static std::string unquote(std::string_view body, char quote) {
        std::size_t at = body.find(quote);
        if (at == std::string_view::npos) return std::string(body);
        std::string out;
        out.reserve(body.size());
        std::size_t from = 0;
        while (at != std::string_view::npos) {
            out.append(body.data() + from, at + 1 - from);
            from = at + 1 < body.size() && body[at + 1] == quote ? at + 2 : at + 1;
            at = from < body.size() ? body.find(quote, from) : std::string_view::npos;
        }
        if (from < body.size()) out.append(body.data() + from, body.size() - from);
        return out;
    }
    Ident parse_ident() {
        if (!is_plain_ident(peek())) fail_expected("identifier");
        return make_ident(next());
    }
    Ident parse_any_ident() {
        if (!is_any_ident(peek())) fail_expected("identifier");
        return make_ident(next());
    }
    // A table name.  SQLite reads a string literal standing where a table
    // name does as that name ('orders', "main".'orders'); it becomes the
    // double-quoted name, which SQLite reads alike.  `from_string` tells
    // whether a part was written as a string.
    bool is_table_name_part(const Token& t, bool first) const {
        if (t.type == T::String) return has_.string_table_names && t.length > 2;
        return first ? is_plain_ident(t) : is_any_ident(t);
    }
    ObjectName parse_table_name(bool& from_string) {
        from_string = false;
        if (!is_table_name_part(peek(), true)) fail_expected("a table name");
        ObjectName n;
        for (;;) {
            const Token& t = next();
            Ident& part = n.parts.emplace_back();
            if (t.type == T::String) {
                from_string = true;
                part.pos = pos_of(t);
                part.quote = QuoteStyle::Double;
                const std::string_view s = text(t);
                part.value = unquote(s.substr(1, s.size() - 2), '\'');
            } else {
                read_ident(part, t);
            }
            if (!is(T::Dot) || !is_table_name_part(peek(1), false)) return n;
            ++pos_;
        }
    }
    ObjectName parse_object_name() {
        ObjectName n;
        if (!is_plain_ident(peek())) fail_expected("identifier");
        n.parts.reserve(2);
        read_ident(n.parts.emplace_back(), next());
        while (is(T::Dot) && is_any_ident(peek(1))) {
            ++pos_;
            read_ident(n.parts.emplace_back(), next());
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
        if (t.type == T::DollarString) {
            std::size_t tag = s.find('$', 1) + 1;
            return std::string(s.substr(tag, s.size() - 2 * tag));
        }
        return unquote(s.substr(1, s.size() - 2), '\'');
    }
    bool is_string(const Token& t) const { return t.type == T::String || t.type == T::DollarString; }

    // ------------------------------------------------------------ statements
    StatementPtr parse_statement();

    bool starts_query(std::size_t off) const;

    std::vector<SelectItem> parse_returning();

    StatementPtr parse_insert();

    std::vector<Assignment> parse_assignments();
    InsertOr parse_or_action();  // after INSERT / UPDATE: [OR REPLACE | IGNORE | ...]
    ObjectName parse_column_name();

    StatementPtr parse_update();

    StatementPtr parse_delete();

    StatementPtr parse_merge();

    // INSERT, UPDATE, DELETE or MERGE, or nullptr when none starts here.
    StatementPtr parse_data_statement();
    // WITH ... before a data-modifying statement, or before a query.
    StatementPtr parse_with_statement();
    static std::optional<With>* with_of(Statement& s);

    // --------------------------------------------------------------- queries
    QueryPtr parse_query();
    // The query after a WITH clause read by the caller.
    QueryPtr parse_query_after(std::optional<With> with);
    // After WITH: [RECURSIVE] cte, ...; a data-modifying statement may
    // stand as a CTE body when `statements` is set.
    With parse_with(bool statements);
    bool starts_data_statement(std::size_t off) const;

    // name [(columns)] AS [[NOT] MATERIALIZED] (query ...
    bool starts_cte() const;

    // ClickHouse: WITH expr AS name
    Cte parse_expression_alias();

    Cte parse_cte(bool statements = false);

    void parse_cte_search_cycle(Cte& c);

    void parse_query_tail(Query& q);
    std::vector<QuerySetting> parse_settings();  // after SETTINGS: name = value, ...

    // After LIMIT: whether a BY follows the count at the same nesting level.
    bool limit_by_follows() const;

    ExprPtr parse_limit_value(bool* percent);

    OrderBy parse_order_by_clause();
    SortDirection parse_direction();
    NullsOrder parse_nulls();
    std::vector<OrderByItem> parse_order_items();

    static int set_prec(K k);

    QueryBodyPtr parse_set_expr(int min_prec);

    QueryBodyPtr parse_set_rest(QueryBodyPtr lhs, int min_prec);

    QueryBodyPtr parse_set_primary();

    QueryBodyPtr parse_values();

    // DuckDB: PIVOT source ON ... USING ... GROUP BY ..., UNPIVOT source ON ... INTO ...
    bool starts_pivot_statement(std::size_t off) const;
    QueryBodyPtr parse_pivot_statement();

    void parse_select_head(Select& s);

    QueryBodyPtr parse_select();

    QueryBodyPtr parse_from_first_select();

    void parse_select_tail(Select& s);

    ExprPtr parse_grouping_item();

    std::vector<SelectItem> parse_projection();
    SelectItem parse_select_item();
    bool is_projection_end() const;
    // Unreserved words that still end an item where an alias could stand.
    bool is_clause_word(const Token& t) const;
    // WINDOW name AS: the WINDOW clause, also where the grammar takes the
    // word window as an alias (SQLite).
    bool starts_window_clause() const { return is_kw(K::WINDOW) && is_any_ident(peek(1)) && is_kw(K::AS, 2); }
    bool accept_word(std::string_view lower);

    // ------------------------------------------------------------------ FROM
    std::vector<FromItem> parse_from_list();

    FromItem parse_from_item();

    bool parse_join_operator(JoinOperator& op, bool& natural);

    void parse_joins(FromItem& f);

    // Everything of a join before its relation: ClickHouse's [LEFT] ARRAY JOIN,
    // or ClickHouse's GLOBAL / ANY / ALL and then the join operator.  Reads
    // nothing and returns false when no join follows.
    bool parse_join_head(Join& j, bool& natural);
    bool starts_join();
    static bool join_needs_constraint(JoinOperator op);

    // ClickHouse: the arrays after [LEFT] ARRAY JOIN, expr [AS alias], ...
    RelationPtr parse_array_join_list();

    std::optional<TableAlias> parse_table_alias(K stop = K::None);
    bool accept_with_ordinality();
    bool starts_rows_from() const;
    RelationPtr parse_rows_from(K alias_stop);

    RelationPtr parse_relation(K alias_stop = K::None);

    PivotAggregate parse_pivot_value();

    std::optional<Sample> parse_sample(SampleKind kind);

    RelationPtr parse_relation_primary(K alias_stop);

    // "(" in FROM: a derived table, a parenthesised join, or a parenthesised
    // query used as a derived table.
    RelationPtr parse_paren_relation(K alias_stop);

    // ----------------------------------------------------------- expressions
    ExprPtr parse_expr();

    std::vector<ExprPtr> parse_expr_list();

    struct Infix {
        int prec = P_NONE;
        BinaryOperator op = BinaryOperator::And;
        bool binary = false;
    };

    Infix peek_infix() const;

    // `x NOT NULL`, read as `x IS NOT NULL` by DuckDB and SQLite
    bool not_null_postfix() const;

    // ClickHouse's tuple element `t.1`: after an operand, a number `.N` written
    // right against it.
    bool is_tuple_element(const Token& t) const;

    // Whether a token can begin an operand (used to tell `10%` from `10 % x`).
    bool starts_operand(const Token& t) const;

    static bool is_comparison(BinaryOperator op);

    ExprPtr parse_binary(int min_prec);

    ExprPtr parse_any_all(ExprPtr lhs, BinaryOperator op);

    ExprPtr parse_postfix(ExprPtr lhs, int prec);

    ObjectName parse_collation_name();

    ExprPtr make_is(ExprPtr operand, IsKind k);

    ExprPtr parse_in(ExprPtr lhs, bool neg, bool global = false);
    ExprPtr parse_in_operand(ExprPtr lhs, bool neg, bool global);
    bool starts_global_in(std::size_t k) const;

    ExprPtr parse_prefix();

    // OPERATOR ( [name .]... symbol ): whether one starts here, and reading it.
    bool starts_qualified_operator() const;
    void parse_qualified_operator_name(QualifiedOperatorExpr& e);

    ExprPtr parse_wildcard(std::vector<Ident> qualifier);

    ExprPtr make_literal(LiteralKind k, std::string v);

    static bool is_typed_string_word(Keyword k, std::string_view w);

    ExprPtr parse_primary();

    // TIMESTAMP / TIME WITH[OUT] TIME ZONE 'text'
    bool is_zoned_time_literal() const;

    // identifier, compound identifier, qualified wildcard or function call
    ExprPtr parse_name_expr(bool keyword_first = false);  // keyword_first: the first part may be a keyword

    std::vector<FunctionArg> parse_function_args();

    ExprPtr parse_function_call(ObjectName name);

    WindowSpec parse_window_spec();

    FrameBound parse_frame_bound();

    // Whether a scalar subquery just parsed is the first operand of a set
    // operation or takes ORDER BY / LIMIT / OFFSET: ((SELECT 1) UNION (SELECT 2)).
    bool continues_query(const Expr& e) const;
    QueryPtr continue_query(QueryPtr first);

    // "(" in an expression: a parenthesised expression, a tuple, a scalar
    // subquery, or a parenthesised query continued by set operations.
    ExprPtr parse_paren_expr();

    ExprPtr parse_list_literal(bool array_keyword);

    ExprPtr parse_struct_literal();

    ExprPtr parse_map_literal();

    ExprPtr parse_case();

    ExprPtr parse_cast();

    ExprPtr parse_exists(bool negated);

    static bool is_interval_unit(std::string_view w);
    static std::string upper(std::string_view w);

    ExprPtr parse_interval();

    ExprPtr parse_extract();

    // SUBSTRING / TRIM / POSITION / OVERLAY in their keyword forms; the comma
    // forms come back as ordinary calls (nullptr: the caller parses a call).
    ExprPtr parse_keyword_call();

    // ----------------------------------------------------------------- types
    DataType parse_type();
    bool parse_type_argument_types(DataType& t);
};

}  // namespace vsql::detail
