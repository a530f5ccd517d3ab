#include "vsql/lexer.h"

#include "vsql/printer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace vsql {

namespace {

constexpr std::string_view kKeywordNames[] = {
#define VSQL_KW_NAME(k) #k,
    VSQL_KEYWORDS(VSQL_KW_NAME)
#undef VSQL_KW_NAME
};
constexpr std::size_t kKeywordCount = sizeof(kKeywordNames) / sizeof(kKeywordNames[0]);

// Reserved words of the DuckDB grammar: the words that cannot stand as a
// bare column name (its reserved and type/function-name keyword categories).
constexpr std::string_view kReservedWords[] = {
    "all",
    "analyse",
    "analyze",
    "and",
    "anti",
    "any",
    "array",
    "as",
    "asc",
    "asof",
    "asymmetric",
    "at",
    "authorization",
    "binary",
    "both",
    "by",
    "case",
    "cast",
    "check",
    "collate",
    "collation",
    "column",
    "columns",
    "concurrently",
    "constraint",
    "create",
    "cross",
    "default",
    "deferrable",
    "desc",
    "describe",
    "distinct",
    "do",
    "else",
    "end",
    "except",
    "false",
    "fetch",
    "for",
    "foreign",
    "freeze",
    "from",
    "full",
    "generated",
    "glob",
    "group",
    "having",
    "ilike",
    "in",
    "initially",
    "inner",
    "intersect",
    "into",
    "is",
    "isnull",
    "join",
    "lambda",
    "lateral",
    "leading",
    "left",
    "like",
    "limit",
    "map",
    "natural",
    "not",
    "notnull",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "outer",
    "overlaps",
    "pivot",
    "pivot_longer",
    "pivot_wider",
    "placing",
    "positional",
    "primary",
    "qualify",
    "references",
    "returning",
    "right",
    "select",
    "semi",
    "show",
    "similar",
    "some",
    "struct",
    "summarize",
    "symmetric",
    "table",
    "tablesample",
    "then",
    "to",
    "trailing",
    "true",
    "try_cast",
    "tuple",
    "union",
    "unique",
    "unpack",
    "unpivot",
    "using",
    "variadic",
    "verbose",
    "when",
    "where",
    "window",
    "with",
};

inline unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

inline std::uint32_t fold_hash(std::string_view w) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : w) h = (h ^ fold(c)) * 16777619u;
    return h;
}

inline bool fold_equal(std::string_view upper, std::string_view w) {
    if (upper.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (static_cast<unsigned char>(upper[i]) != fold(static_cast<unsigned char>(w[i]))) return false;
    return true;
}

// Open-addressing table of keywords and reserved words keyed by their
// case-folded hash; a lookup folds and hashes the word once, no allocation.
struct KeywordTable {
    struct Entry {
        std::string_view name;  // upper case; empty for a free slot
        Keyword id = Keyword::None;
        bool reserved = false;
    };
    static constexpr std::size_t kSize = 1024;
    std::array<Entry, kSize> slots{};
    std::array<std::string, sizeof(kReservedWords) / sizeof(kReservedWords[0])> reserved_upper;

    Entry& slot_for(std::string_view upper) {
        std::size_t i = fold_hash(upper) & (kSize - 1);
        while (!slots[i].name.empty() && slots[i].name != upper) i = (i + 1) & (kSize - 1);
        return slots[i];
    }
    KeywordTable() {
        for (std::size_t i = 0; i < kKeywordCount; ++i) {
            std::string_view n = kKeywordNames[i];
            if (n.back() == '_') n.remove_suffix(1);  // NULL is spelled NULL_ in the enum
            Entry& e = slot_for(n);
            e.name = n;
            e.id = static_cast<Keyword>(i + 1);
        }
        for (std::size_t i = 0; i < reserved_upper.size(); ++i) {
            for (char c : kReservedWords[i]) reserved_upper[i].push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
            Entry& e = slot_for(reserved_upper[i]);
            e.name = reserved_upper[i];
            e.reserved = true;
        }
    }
    const Entry* find(std::string_view w) const {
        if (w.empty() || w.size() > 24) return nullptr;
        std::size_t i = fold_hash(w) & (kSize - 1);
        while (!slots[i].name.empty()) {
            if (fold_equal(slots[i].name, w)) return &slots[i];
            i = (i + 1) & (kSize - 1);
        }
        return nullptr;
    }
};
const KeywordTable& keyword_table() {
    static const KeywordTable table;
    return table;
}

enum CharClass : std::uint8_t {
    C_BAD,
    C_SPACE,
    C_NEWLINE,
    C_LETTER,   // a-z A-Z _ and every byte >= 0x80
    C_DIGIT,
    C_SQUOTE,
    C_DQUOTE,
    C_BACKTICK,
    C_OP,       // + - * / < > = ~ ! @ # % ^ & | ?
    C_PUNCT,    // ( ) [ ] { } , ;
    C_DOT,
    C_COLON,
    C_DOLLAR,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = C_BAD;
    t[' '] = t['\t'] = t['\r'] = t['\f'] = t['\v'] = C_SPACE;
    t['\n'] = C_NEWLINE;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = C_LETTER;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = C_LETTER;
    t['_'] = C_LETTER;
    for (int c = 0x80; c < 256; ++c) t[c] = C_LETTER;
    for (int c = '0'; c <= '9'; ++c) t[c] = C_DIGIT;
    t['\''] = C_SQUOTE;
    t['"'] = C_DQUOTE;
    t['`'] = C_BACKTICK;
    for (char c : std::string_view("+-*/<>=~!@#%^&|?")) t[static_cast<unsigned char>(c)] = C_OP;
    for (char c : std::string_view("()[]{},;")) t[static_cast<unsigned char>(c)] = C_PUNCT;
    t['.'] = C_DOT;
    t[':'] = C_COLON;
    t['$'] = C_DOLLAR;
    return t;
}
constexpr auto kClass = make_classes();

inline bool is_word_char(unsigned char c) {
    std::uint8_t k = kClass[c];
    return k == C_LETTER || k == C_DIGIT || c == '$';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Multi-character operators, longest first.
constexpr std::string_view kOperators[] = {
    "!~~*", "->>", "<=>", "<->", "!~~", "~~*", "~~~", "!~*", "**", "//", "->", "<=", ">=", "<>", "!=", "==",
    "||", "<<", ">>", "@@", "@>", "<@", "&&", "~*", "!~", "^@", "~~",
};

ParseError lex_error(std::string_view sql, std::uint32_t offset, std::string message) {
    ParseError e;
    e.kind = ParseError::Kind::Tokenizer;
    SourcePos p = position_of(sql, offset);
    e.line = p.line;
    e.column = p.column;
    e.message = std::move(message) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    return e;
}

}  // namespace

Keyword lookup_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e ? e->id : Keyword::None;
}

bool is_reserved_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e && e->reserved;
}

SourcePos position_of(std::string_view sql, std::uint32_t offset) {
    SourcePos p{1, 1};
    std::size_t end = std::min<std::size_t>(offset, sql.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (sql[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = static_cast<std::uint32_t>(end - line_start + 1);
    return p;
}

std::optional<ParseError> tokenize(std::string_view sql, Dialect dialect, std::vector<Token>& out) {
    out.clear();
    if (out.capacity() < sql.size() / 4 + 8) out.reserve(sql.size() / 4 + 8);
    const char* s = sql.data();
    const std::size_t n = sql.size();
    if (n >= 0xffffffffu) return lex_error(sql, 0, "input too large");
    const bool backticks = dialect == Dialect::ClickHouse || dialect == Dialect::Sqlite || dialect == Dialect::Generic;
    const bool sqlite_names = dialect == Dialect::Sqlite;  // :name and @name parameters
    std::size_t i = 0;
    auto push = [&](TokenType type, std::size_t start, std::size_t end, Keyword kw = Keyword::None, bool reserved = false) {
        out.push_back(Token{type, reserved, kw, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    };
    const KeywordTable& keywords = keyword_table();
    // Scans a quoted run ending in `quote`, where a doubled quote stands for
    // one; returns the offset after the closing quote or npos.
    auto scan_quoted = [&](std::size_t from, char quote, bool backslash) -> std::size_t {
        std::size_t j = from;
        while (j < n) {
            char c = s[j];
            if (backslash && c == '\\' && j + 1 < n) {
                j += 2;
                continue;
            }
            if (c == quote) {
                if (j + 1 < n && s[j + 1] == quote) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        return std::string_view::npos;
    };
    // A quoted token whose body starts `skip` bytes after i; false when unterminated.
    auto quoted = [&](TokenType type, std::size_t skip, char quote, bool backslash) {
        std::size_t end = scan_quoted(i + skip, quote, backslash);
        if (end == std::string_view::npos) return false;
        push(type, i, end);
        i = end;
        return true;
    };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (kClass[c]) {
            case C_SPACE:
            case C_NEWLINE:
                ++i;
                break;
            case C_LETTER: {
                // E'...' escape strings
                if ((c == 'e' || c == 'E') && i + 1 < n && s[i + 1] == '\'') {
                    if (!quoted(TokenType::EscapeString, 2, '\'', true)) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated string literal");
                    break;
                }
                std::size_t j = i + 1;
                while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
                const auto* kw = keywords.find(sql.substr(i, j - i));
                push(TokenType::Word, i, j, kw ? kw->id : Keyword::None, kw && kw->reserved);
                i = j;
                break;
            }
            case C_DIGIT:
            number: {
                std::size_t j = i;
                if (s[j] == '0' && j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X') && j + 2 < n &&
                    std::isxdigit(static_cast<unsigned char>(s[j + 2]))) {
                    j += 2;
                    while (j < n && (std::isxdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
                } else {
                    while (j < n && (is_digit(s[j]) || (s[j] == '_' && j + 1 < n && is_digit(s[j + 1])))) ++j;
                    if (j < n && s[j] == '.' && !(j + 1 < n && s[j + 1] == '.')) {
                        ++j;
                        while (j < n && (is_digit(s[j]) || (s[j] == '_' && j + 1 < n && is_digit(s[j + 1])))) ++j;
                    }
                    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
                        std::size_t k = j + 1;
                        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
                        if (k < n && is_digit(s[k])) {
                            while (k < n && is_digit(s[k])) ++k;
                            j = k;
                        }
                    }
                }
                push(TokenType::Number, i, j);
                i = j;
                break;
            }
            case C_SQUOTE:
                if (!quoted(TokenType::String, 1, '\'', false)) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated string literal");
                break;
            case C_DQUOTE:
                if (!quoted(TokenType::QuotedIdent, 1, '"', false)) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated quoted identifier");
                break;
            case C_BACKTICK:
                if (!backticks) return lex_error(sql, static_cast<std::uint32_t>(i), "unexpected character '`'");
                if (!quoted(TokenType::QuotedIdent, 1, '`', false)) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated quoted identifier");
                break;
            case C_DOT:
                if (i + 1 < n && is_digit(s[i + 1])) goto number;
                push(TokenType::Dot, i, i + 1);
                ++i;
                break;
            case C_COLON:
                if (sqlite_names && i + 1 < n && kClass[static_cast<unsigned char>(s[i + 1])] == C_LETTER) {
                    std::size_t j = i + 1;  // SQLite's :name parameter
                    while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
                    push(TokenType::Parameter, i, j);
                    i = j;
                } else if (i + 1 < n && s[i + 1] == ':') {
                    push(TokenType::DoubleColon, i, i + 2);
                    i += 2;
                } else if (i + 1 < n && s[i + 1] == '=') {
                    push(TokenType::ColonEquals, i, i + 2);
                    i += 2;
                } else {
                    push(TokenType::Colon, i, i + 1);
                    ++i;
                }
                break;
            case C_PUNCT: {
                TokenType t = TokenType::Comma;
                switch (c) {
                    case '(': t = TokenType::LParen; break;
                    case ')': t = TokenType::RParen; break;
                    case '[': t = TokenType::LBracket; break;
                    case ']': t = TokenType::RBracket; break;
                    case '{': t = TokenType::LBrace; break;
                    case '}': t = TokenType::RBrace; break;
                    case ',': t = TokenType::Comma; break;
                    default: t = TokenType::Semicolon; break;
                }
                push(t, i, i + 1);
                ++i;
                break;
            }
            case C_DOLLAR: {
                // $1 / $name parameters, $$...$$ and $tag$...$tag$ strings
                std::size_t j = i + 1;
                while (j < n && (kClass[static_cast<unsigned char>(s[j])] == C_LETTER ||
                                 kClass[static_cast<unsigned char>(s[j])] == C_DIGIT))
                    ++j;
                if (j < n && s[j] == '$' && (j == i + 1 || !is_digit(s[i + 1]))) {
                    std::string_view tag = sql.substr(i, j + 1 - i);
                    std::size_t close = sql.find(tag, j + 1);
                    if (close == std::string_view::npos) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated dollar-quoted string");
                    push(TokenType::DollarString, i, close + tag.size());
                    i = close + tag.size();
                    break;
                }
                if (j == i + 1) return lex_error(sql, static_cast<std::uint32_t>(i), "unexpected character '$'");
                push(TokenType::Parameter, i, j);
                i = j;
                break;
            }
            case C_OP: {
                if (c == '-' && i + 1 < n && s[i + 1] == '-') {
                    std::size_t j = i + 2;
                    while (j < n && s[j] != '\n') ++j;
                    i = j;
                    break;
                }
                if (c == '/' && i + 1 < n && s[i + 1] == '*') {
                    std::size_t j = i + 2;
                    int depth = 1;
                    while (j < n && depth > 0) {
                        if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                            ++depth;
                            j += 2;
                        } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                            --depth;
                            j += 2;
                        } else {
                            ++j;
                        }
                    }
                    if (depth > 0) return lex_error(sql, static_cast<std::uint32_t>(i), "unterminated block comment");
                    i = j;
                    break;
                }
                if (dialect == Dialect::PostgreSql && (c == '?' || c == '#')) {
                    // PostgreSQL has no ? parameters; ?, ?|, ?&, #>, #>>, #- are JSON operators.
                    std::size_t j = i + 1;
                    if (c == '?' && j < n && (s[j] == '|' || s[j] == '&')) ++j;
                    else if (c == '#' && j < n && s[j] == '>') j += (j + 1 < n && s[j + 1] == '>') ? 2 : 1;
                    else if (c == '#' && j < n && s[j] == '-') ++j;
                    push(TokenType::Operator, i, j);
                    i = j;
                    break;
                }
                if (c == '@' && sqlite_names && i + 1 < n && kClass[static_cast<unsigned char>(s[i + 1])] == C_LETTER) {
                    std::size_t j = i + 1;  // SQLite's @name parameter
                    while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
                    push(TokenType::Parameter, i, j);
                    i = j;
                    break;
                }
                if (c == '?') {
                    std::size_t j = i + 1;
                    while (j < n && is_digit(s[j])) ++j;
                    push(TokenType::Parameter, i, j);
                    i = j;
                    break;
                }
                if (c == '=' && i + 1 < n && s[i + 1] == '>') {
                    push(TokenType::FatArrow, i, i + 2);
                    i += 2;
                    break;
                }
                std::size_t len = 1;
                for (std::string_view op : kOperators) {
                    if (op[0] == static_cast<char>(c) && op.size() <= n - i && std::memcmp(s + i, op.data(), op.size()) == 0) {
                        len = op.size();
                        break;
                    }
                }
                push(TokenType::Operator, i, i + len);
                i += len;
                break;
            }
            default: {
                std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
                return lex_error(sql, static_cast<std::uint32_t>(i), "unexpected character '" + shown + "'");
            }
        }
    }
    push(TokenType::End, n, n);
    return std::nullopt;
}

}  // namespace vsql
