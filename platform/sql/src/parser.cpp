// Recursive-descent parser with precedence climbing for expressions.  One
// parser serves every grammar; grammar differences are switches on `dialect_`.
// The rules live in parse_*.cpp; this file runs them.
#include "vsql/parser.h"

#include <string>
#include <utility>

#include "parser_impl.h"

namespace vsql {

namespace {

using detail::Failure;
using detail::Parser;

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
