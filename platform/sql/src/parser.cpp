// Recursive-descent parser with precedence climbing for expressions.  One
// parser serves every grammar; grammar differences are switches on `dialect_`.
// The rules live in parse_*.cpp; this file runs them.
#include "vsql/parser.h"

#include <string>
#include <utility>

#include "parser_impl.h"

namespace vsql::detail {

namespace {

// Runs a parse from SQL text to result and holds the grammar switches the rules consult. The
// public functions differ in the entry rule they hand to run_parser, which lexes into a token
// buffer kept per thread, runs the rule and turns a thrown Failure into the result's error. Lexing
// has to come first, because the rules read that buffer. The switches are built once per dialect
// and shared by reference.
GrammarFeatures make_features(Dialect d) {
    const bool duck = d == Dialect::DuckDb, pg = d == Dialect::PostgreSql, lite = d == Dialect::Sqlite,
               ch = d == Dialect::ClickHouse;
    // Starts with every flag false, so a flag without a line below stays off. Generic matches none
    // of the four tests and gets just the flags written as negations: nested_join_conditions,
    // string_aliases and qualify_clause.
    GrammarFeatures f{};
    f.regexp_match_words = lite;
    f.not_null_postfix = duck || lite;
    f.tuple_element_numbers = ch;
    f.is_compares_values = lite;
    f.between_symmetric = pg;
    f.between_asymmetric = pg || duck;
    f.prefix_abs = duck || pg;
    f.parametric_calls = ch;
    f.nested_join_conditions = !lite;
    f.clickhouse_from = ch;
    f.only_tables = pg;
    f.rows_from = pg;
    f.group_by_quantifiers = pg;
    f.column_definition_lists = pg;
    f.indexed_by = lite;
    f.expression_ctes = ch;
    f.cte_search_cycle = pg;
    f.limit_by = ch;
    f.limit_comma_offset = lite || ch;
    f.limit_with_ties = ch;
    f.limit_all = duck || pg;
    f.order_with_fill = ch;
    f.in_any_operand = ch;
    f.list_comprehensions = duck;
    f.lambda_keyword = duck;
    f.cast_function_form = ch;
    f.type_argument_types = ch;
    f.locking_clauses = pg;
    f.clickhouse_tail = ch;
    f.order_by_using = pg;
    f.sqlite_statements = lite;
    f.on_conflict_constraint = pg;
    f.insert_overriding = pg;
    f.string_table_names = lite;
    f.string_aliases = !pg && !ch;
    f.string_table_aliases = duck || lite;
    f.bare_string_table_aliases = lite;
    f.wildcard_rename = duck;
    f.trailing_projection_comma = duck;
    f.with_before_dml = duck || pg || lite;
    f.with_before_merge = duck || pg;
    f.data_modifying_ctes = pg;
    f.conflict_target_exprs = pg || lite;
    f.merge_source_joins = pg;
    f.bare_using_lists = ch;
    f.pivot_statements = duck;
    f.qualified_operators = pg;
    f.qualify_clause = !pg && !lite;
    f.folds_names = pg;
    f.truncates_names = pg;
    f.select_into = pg;
    return f;
}

}  // namespace

const GrammarFeatures& grammar_features(Dialect d) {
    // The entries must stand in the order of Dialect's values, since the enum value is the index;
    // a new dialect needs its entry at the matching place. Static storage keeps the reference held
    // by each Parser valid.
    static const GrammarFeatures kFeatures[] = {make_features(Dialect::DuckDb), make_features(Dialect::PostgreSql),
                                                make_features(Dialect::Sqlite), make_features(Dialect::ClickHouse),
                                                make_features(Dialect::Generic)};
    return kFeatures[static_cast<std::size_t>(d)];
}

}  // namespace vsql::detail

namespace vsql {

namespace {

using detail::Failure;
using detail::Parser;

// Token buffer reused by the parses of one thread (parsing never re-enters
// itself); a buffer grown by a huge input is given back afterwards.
struct TokenBuffer {
    std::vector<Token>& get() { return tokens; }
    void release_if_large() {
        // Counts tokens, not bytes: room for 65536 is kept, anything above is freed. The swap is
        // needed because clear() would keep the capacity.
        if (tokens.capacity() > (1u << 16)) std::vector<Token>().swap(tokens);
    }
    std::vector<Token> tokens;
};
thread_local TokenBuffer token_buffer;

struct BufferRelease {
    // As a destructor this also runs on the early return after a lexer error and when an exception
    // other than Failure passes through.
    ~BufferRelease() { token_buffer.release_if_large(); }
};


// Lexes, then runs one entry rule of the parser; a failure leaves `value`
// empty and sets `error`.
template <class Value, class Rule>
void run_parser(std::string_view sql, const ParseOptions& options, Value& value,
                std::optional<ParseError>& error, Rule rule) {
    // Declared before `p`, so it is destroyed after the parser that refers to the buffer.
    BufferRelease release;
    Parser p(sql, options, token_buffer.get());
    // On a lexer error the rule never runs, and `value` stays as the caller constructed it.
    if (auto err = p.lex()) {
        error = std::move(err);
        return;
    }
    try {
        // Assigned only once the whole rule has succeeded: an error in the second of two
        // statements discards the first as well.
        value = rule(p);
    } catch (Failure& f) {
        value = Value{};
        error = std::move(f.error);
    }
}

}  // namespace

ParseResult parse(std::string_view sql, const ParseOptions& options) {
    ParseResult r;
    // Input of semicolons alone gives an empty list without an error, so callers must test
    // `error`, not emptiness.
    run_parser(sql, options, r.statements, r.error, [](Parser& p) { return p.parse_statements(); });
    return r;
}

// All options but the dialect keep their defaults, the depth limit included.
ParseResult parse(std::string_view sql, Dialect dialect) {
    ParseOptions o;
    o.dialect = dialect;
    return parse(sql, o);
}

ExprResult parse_expression(std::string_view sql, const ParseOptions& options) {
    ExprResult r;
    // The rule accepts trailing semicolons but nothing after them: "1;;" parses, "1; 2" is an
    // error.
    run_parser(sql, options, r.expr, r.error, [](Parser& p) { return p.parse_single_expression(); });
    return r;
}

ExprResult parse_expression(std::string_view sql, Dialect dialect) {
    ParseOptions o;
    o.dialect = dialect;
    return parse_expression(sql, o);
}

}  // namespace vsql
