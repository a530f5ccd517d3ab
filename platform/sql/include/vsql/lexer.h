// The SQL lexer: a table-driven scan over bytes that yields tokens as views
// into the source text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vsql/ast.h"
#include "vsql/error.h"

namespace vsql {

// Keywords the parser recognises, one a line (matched ASCII
// case-insensitively; NULL_ is the keyword NULL).  Their order is that of
// the Keyword enum; the keyword table finds them by hash, not by order.
#define VSQL_KEYWORDS(X) \
    X(ALL)               \
    X(AND)               \
    X(ANTI)              \
    X(ANY)               \
    X(ARRAY)             \
    X(AS)                \
    X(ASC)               \
    X(ASOF)              \
    X(AT)                \
    X(BETWEEN)           \
    X(BOTH)              \
    X(BY)                \
    X(CASE)              \
    X(CAST)              \
    X(CHARACTER)         \
    X(COLLATE)           \
    X(COLUMNS)           \
    X(CONFLICT)          \
    X(CROSS)             \
    X(CUBE)              \
    X(CURRENT)           \
    X(DATE)              \
    X(DEFAULT)           \
    X(DELETE)            \
    X(DESC)              \
    X(DISTINCT)          \
    X(DO)                \
    X(DOUBLE)            \
    X(ELSE)              \
    X(END)               \
    X(ERROR)             \
    X(ESCAPE)            \
    X(EXCEPT)            \
    X(EXCLUDE)           \
    X(EXISTS)            \
    X(EXTRACT)           \
    X(FALSE)             \
    X(FETCH)             \
    X(FILTER)            \
    X(FIRST)             \
    X(FOLLOWING)         \
    X(FOR)               \
    X(FROM)              \
    X(FULL)              \
    X(GLOB)              \
    X(GROUP)             \
    X(GROUPING)          \
    X(GROUPS)            \
    X(HAVING)            \
    X(IGNORE)            \
    X(ILIKE)             \
    X(IN)                \
    X(INCLUDE)           \
    X(INNER)             \
    X(INSERT)            \
    X(INTERSECT)         \
    X(INTERVAL)          \
    X(INTO)              \
    X(IS)                \
    X(ISNULL)            \
    X(JOIN)              \
    X(LAST)              \
    X(LATERAL)           \
    X(LEADING)           \
    X(LEFT)              \
    X(LIKE)              \
    X(LIMIT)             \
    X(MAP)               \
    X(MATCHED)           \
    X(MATERIALIZED)      \
    X(MERGE)             \
    X(NAME)              \
    X(NATURAL)           \
    X(NEXT)              \
    X(NO)                \
    X(NOT)               \
    X(NOTHING)           \
    X(NOTNULL)           \
    X(NULL_)             \
    X(NULLS)             \
    X(OFFSET)            \
    X(ON)                \
    X(ONLY)              \
    X(OPERATOR)          \
    X(OR)                \
    X(ORDER)             \
    X(ORDINALITY)        \
    X(OTHERS)            \
    X(OUTER)             \
    X(OVER)              \
    X(OVERLAY)           \
    X(PARTITION)         \
    X(PERCENT)           \
    X(PIVOT)             \
    X(PLACING)           \
    X(POSITION)          \
    X(POSITIONAL)        \
    X(PRECEDING)         \
    X(PRECISION)         \
    X(QUALIFY)           \
    X(RANGE)             \
    X(RECURSIVE)         \
    X(REPEATABLE)        \
    X(REPLACE)           \
    X(RESPECT)           \
    X(RETURNING)         \
    X(RIGHT)             \
    X(ROLLUP)            \
    X(ROW)               \
    X(ROWS)              \
    X(SAMPLE)            \
    X(SELECT)            \
    X(SEMI)              \
    X(SET)               \
    X(SETS)              \
    X(SIMILAR)           \
    X(SOME)              \
    X(SOURCE)            \
    X(STRUCT)            \
    X(SUBSTRING)         \
    X(TABLE)             \
    X(TABLESAMPLE)       \
    X(TARGET)            \
    X(THEN)              \
    X(TIES)              \
    X(TIME)              \
    X(TIMESTAMP)         \
    X(TO)                \
    X(TRAILING)          \
    X(TRIM)              \
    X(TRUE)              \
    X(TRY_CAST)          \
    X(UNBOUNDED)         \
    X(UNION)             \
    X(UNKNOWN)           \
    X(UNNEST)            \
    X(UNPIVOT)           \
    X(UPDATE)            \
    X(USING)             \
    X(VALUES)            \
    X(VARYING)           \
    X(WHEN)              \
    X(WHERE)             \
    X(WINDOW)            \
    X(WITH)              \
    X(WITHIN)            \
    X(WITHOUT)           \
    X(ZONE)

enum class Keyword : std::uint16_t {
    None,
#define VSQL_KW_ENUM(k) k,
    VSQL_KEYWORDS(VSQL_KW_ENUM)
#undef VSQL_KW_ENUM
};

// Matches a word against the keyword list without allocating.
Keyword lookup_keyword(std::string_view word);

enum class TokenType : std::uint8_t {
    End,
    Word,           // bare word; `keyword` tells whether it is a known keyword
    QuotedIdent,    // "x" (also `x` and [x] where the grammar has them); text includes the quotes
    String,         // 'x'; text includes the quotes
    EscapeString,   // E'x'; text includes the E and the quotes
    RawString,      // a string kept as written: N'x', B'01', X'1F', U&'x' [UESCAPE 'c'], and
                    // ClickHouse's 'x' with backslash escapes; text is the whole literal
    DollarString,   // $$x$$ or $tag$x$tag$
    Number,
    Parameter,      // ?, ?1, $1, $name
    LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semicolon, Dot, Colon,
    DoubleColon, ColonEquals, FatArrow /* => */,
    Operator,       // any other operator; the text tells which
};

// Places where a grammar may refuse a word as a plain name (bits of
// Token::refused): a column or table name, a select alias without and after
// AS, a table alias without and after AS.
enum WordUse : std::uint8_t {
    kWordAsName = 1,
    kWordAsBareAlias = 2,
    kWordAsAliasAfterAs = 4,
    kWordAsBareTableAlias = 8,
    kWordAsTableAliasAfterAs = 16,
};

struct Token {
    TokenType type = TokenType::End;
    std::uint8_t refused = 0;  // WordUse bits: where the grammar it was read in refuses the word
    Keyword keyword = Keyword::None;
    std::uint32_t offset = 0;  // byte offset of the token in the source
    std::uint32_t length = 0;
    std::string_view text(std::string_view src) const { return src.substr(offset, length); }
    bool reserved() const { return (refused & kWordAsName) != 0; }  // not a plain name
    bool refuses(WordUse use) const { return (refused & use) != 0; }
};

// Splits the whole text into tokens (comments and white space dropped),
// ending with an End token, as the dialect's engine splits it: its comment
// forms and their ends, string and identifier quotes, operator runs, number
// forms and non-ASCII white space.  Errors: unterminated string, quoted
// identifier or block comment; a character that starts no token; a form the
// engine reads in a way the tree cannot carry (a backslash escape in
// ClickHouse's quoted names, non-ASCII white space in DuckDB, a number run
// into a word).
std::optional<ParseError> tokenize(std::string_view sql, Dialect dialect, std::vector<Token>& out);

// The code point of the UTF-8 sequence at byte `at` and its length in
// bytes; kInvalidCodePoint (length 1) for a malformed or cut sequence.
constexpr std::uint32_t kInvalidCodePoint = 0xffffffffu;
std::uint32_t utf8_decode(std::string_view text, std::size_t at, std::size_t& length);

// A non-ASCII code point that some engine reads as white space or drops as a
// format character (U+00A0, U+2000 to U+200F, U+FEFF, ...).
bool is_engine_space(std::uint32_t cp);

// The name of a U&"..." [UESCAPE 'c'] identifier token (PostgreSQL): its
// escapes (\XXXX, \+XXXXXX, a doubled escape character) decoded to UTF-8.
// A malformed escape gives its offset in the token.
std::optional<std::size_t> read_unicode_ident(std::string_view token, std::string& name);
// The same for the body of a U&'...' string or U&"..." name (between its
// quotes, a doubled `quote` standing for one) under the escape character
// `escape`: the decoded text, or the offset of a malformed escape in `body`.
std::optional<std::size_t> read_unicode_escapes(std::string_view body, char quote, char escape, std::string& text);
// Whether `c` may not be a UESCAPE character (a hex digit, +, a quote or
// white space).
bool is_bad_unicode_escape_char(char c);

// 1-based line and byte column of a byte offset.
SourcePos position_of(std::string_view sql, std::uint32_t offset);

}  // namespace vsql
