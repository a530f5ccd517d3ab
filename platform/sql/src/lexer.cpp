#include "vsql/lexer.h"

#include "keyword_lists.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "words.h"

#include <algorithm>
#include <array>
#include <span>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace vsql {

namespace {

constexpr std::string_view kKeywordNames[] = {
#define VSQL_KW_NAME(k) #k,
    VSQL_KEYWORDS(VSQL_KW_NAME)
#undef VSQL_KW_NAME
};
constexpr std::size_t kKeywordCount = sizeof(kKeywordNames) / sizeof(kKeywordNames[0]);

using detail::Al;
using detail::Nm;
using detail::Ta;
using detail::Tas;
using detail::WordRefusal;

inline unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

inline bool fold_equal(std::string_view upper, std::string_view w) {
    if (upper.size() != w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (static_cast<unsigned char>(upper[i]) != fold(static_cast<unsigned char>(w[i]))) return false;
    return true;
}

// Keyword categories per grammar, as data (keyword_lists.h): for each word,
// the places where the grammar's engine refuses it as a plain name (WordUse
// bits).  The DuckDB and generic grammars take theirs from DuckDB's reserved
// words.

struct GrammarWords {
    Dialect dialect;
    std::span<const WordRefusal> refusals;
};
constexpr GrammarWords kGrammarWords[] = {
    {Dialect::PostgreSql, detail::kPostgresRefusals},
    {Dialect::Sqlite, detail::kSqliteRefusals},
    {Dialect::ClickHouse, detail::kClickHouseRefusals},
};
constexpr std::size_t kDialectCount = 5;

// A perfect hash of the keywords and categorised words: one case-folded hash
// of the word picks a bucket, the bucket's displacement (found once, when
// the table is built) picks the one slot the word can be in, and one
// comparison decides.  No probing, no allocation.
struct KeywordTable {
    struct Entry {
        std::string_view name;  // upper case; empty for a free slot
        Keyword id = Keyword::None;
        std::array<std::uint8_t, kDialectCount> refused{};  // WordUse bits, per Dialect
    };
    static constexpr std::size_t kSize = 2048;  // slots; a power of two
    static constexpr std::size_t kBuckets = 1024;
    std::array<Entry, kSize> slots{};
    std::array<std::uint16_t, kBuckets> displacement{};
    std::deque<std::string> names;  // upper-case spellings the slots point into
    std::size_t longest = 0;

    static std::uint64_t hash(std::string_view w) {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : w) h = (h ^ fold(c)) * 1099511628211ull;
        h ^= h >> 31;  // spread FNV's low bits into the high ones the bucket reads
        h *= 0x9e3779b97f4a7c15ull;
        return h ^ (h >> 29);
    }
    static std::size_t bucket_of(std::uint64_t h) { return static_cast<std::size_t>(h >> 54) & (kBuckets - 1); }
    static std::size_t slot_of(std::uint64_t h, std::uint32_t d) {
        const auto f1 = static_cast<std::uint32_t>(h), f2 = static_cast<std::uint32_t>(h >> 32) | 1u;
        return static_cast<std::size_t>(f1 + d * f2) & (kSize - 1);
    }

    KeywordTable() {
        // Every word with what is known of it, then the placement.
        std::map<std::string, Entry> words;
        auto entry = [&](std::string_view w) -> Entry& {
            std::string upper;
            for (char c : w) upper.push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
            longest = std::max(longest, w.size());
            return words[upper];
        };
        for (std::size_t i = 0; i < kKeywordCount; ++i) {
            std::string_view n = kKeywordNames[i];
            if (n.back() == '_') n.remove_suffix(1);  // NULL is spelled NULL_ in the enum
            entry(n).id = static_cast<Keyword>(i + 1);
        }
        auto refuse = [&](Dialect d, std::string_view w, std::uint8_t uses) {
            entry(w).refused[static_cast<std::size_t>(d)] |= uses;
        };
        for (std::string_view w : detail::kDuckDbReservedWords) {
            refuse(Dialect::DuckDb, w, Nm | Al | Ta | Tas);
            refuse(Dialect::Generic, w, Nm | Al | Ta);
        }
        for (std::string_view w : detail::kDuckDbNotBareAliases) refuse(Dialect::DuckDb, w, Al);
        for (const GrammarWords& g : kGrammarWords)
            for (const WordRefusal& r : g.refusals) refuse(g.dialect, r.word, r.refused);

        std::vector<std::vector<std::pair<const std::string*, Entry*>>> buckets(kBuckets);
        for (auto& [name, e] : words) buckets[bucket_of(hash(name))].emplace_back(&name, &e);
        std::vector<std::size_t> order(kBuckets);
        for (std::size_t i = 0; i < kBuckets; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
        std::vector<std::size_t> taken;
        for (std::size_t b : order) {
            if (buckets[b].empty()) break;
            for (std::uint32_t d = 0;; ++d) {
                if (d > 0xffff) std::abort();  // no placement: the table must grow
                taken.clear();
                bool fits = true;
                for (const auto& [name, e] : buckets[b]) {
                    std::size_t s = slot_of(hash(*name), d);
                    if (!slots[s].name.empty() || std::find(taken.begin(), taken.end(), s) != taken.end()) {
                        fits = false;
                        break;
                    }
                    taken.push_back(s);
                }
                if (!fits) continue;
                displacement[b] = static_cast<std::uint16_t>(d);
                for (std::size_t k = 0; k < buckets[b].size(); ++k) {
                    names.push_back(*buckets[b][k].first);
                    slots[taken[k]] = *buckets[b][k].second;
                    slots[taken[k]].name = names.back();
                }
                break;
            }
        }
    }
    const Entry* find(std::string_view w) const {
        if (w.empty() || w.size() > longest) return nullptr;
        const std::uint64_t h = hash(w);
        const Entry& e = slots[slot_of(h, displacement[bucket_of(h)])];
        return !e.name.empty() && fold_equal(e.name, w) ? &e : nullptr;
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

constexpr bool is_word_char(unsigned char c) {
    std::uint8_t k = kClass[c];
    return k == C_LETTER || k == C_DIGIT || c == '$';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<bool, 256> make_ascii_word_chars() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x80; ++c) t[c] = is_word_char(static_cast<unsigned char>(c));
    return t;
}
constexpr auto kAsciiWordChar = make_ascii_word_chars();

ParseError lex_error(std::string_view sql, std::uint32_t offset, std::string message) {
    ParseError e;
    e.kind = ParseError::Kind::Tokenizer;
    SourcePos p = position_of(sql, offset);
    e.line = p.line;
    e.column = p.column;
    e.message = std::move(message) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    return e;
}

// How one engine splits text into tokens.  Every choice here was checked
// against the engine itself; where an engine reads a form in a way the tree
// cannot carry (or where the dialect names no single engine), the form is
// refused rather than read some other way.
enum class LineCommentEnd : std::uint8_t { Newline, NewlineOrCr, RefuseCr };
enum class BlockComments : std::uint8_t { Nested, Flat, RefuseNested };
// Outside quotes, a code point that some engine reads as white space either
// separates tokens as the engine's own lexer does (ClickHouse) or is refused:
// DuckDB turns it into a blank in a pass that knows fewer quote forms than its
// lexer, and in the others a bare word holding it would print quoted, which
// changes its reading (case folding; SQLite's unknown quoted names as strings).
enum class UnicodeSpace : std::uint8_t { Space, Refuse };
// The parameter forms: $1 and $name always (where $ does not open a dollar
// quote), then ? and ?1 where ? is no operator character, and SQLite's names.
enum class Parameters : std::uint8_t {
    Dollar,         // $1, $name; ? is an operator character
    DollarAndMark,  // also ?, ?1
    Named,          // ?, ?1, :name, @name, $name: the name runs as a bare word does
};
// An operator: the longest run of operator characters, read as PostgreSQL
// reads it, or the longest symbol of the operator table.
enum class Operators : std::uint8_t { Runs, Symbols };

struct LexRules {
    // White space and comments
    LineCommentEnd line_comment_end;
    BlockComments block_comments;
    bool open_block_comment_ends_text;  // an unclosed /* runs to the end of the text
    bool hash_comments;                 // "# " and "#!" begin line comments
    bool vertical_tab_space;            // \v separates tokens
    UnicodeSpace unicode_space;
    // Quotes
    bool backslash_in_quotes;              // a backslash escapes (refused: the tree keeps no escapes)
    bool escape_strings;                   // E'...'
    bool escape_strings_refuse_unicode_space;  // non-ASCII white space inside E'...' (DuckDB's pass misreads it)
    bool unicode_escapes;                  // U&"..." [UESCAPE 'c'] (U&'...' refused)
    bool backtick_idents;                  // `name`
    bool bracket_idents;                   // [name], ended by the first ]
    bool dollar_quotes;                    // $$...$$ and $tag$...$tag$
    // Parameters, operators, numbers
    Parameters parameters;
    Operators operators;
    std::string_view refused_operator_chars;  // operator characters that start no token
    bool digit_separators;                    // 1_000
    bool hex_numbers;                         // 0x1F
};

constexpr LexRules kDuckDbRules{
    .line_comment_end = LineCommentEnd::NewlineOrCr,
    .block_comments = BlockComments::Nested,
    .open_block_comment_ends_text = false,
    .hash_comments = false,
    .vertical_tab_space = true,
    .unicode_space = UnicodeSpace::Refuse,
    .backslash_in_quotes = false,
    .escape_strings = true,
    .escape_strings_refuse_unicode_space = true,
    .unicode_escapes = false,
    .backtick_idents = false,
    .bracket_idents = false,
    .dollar_quotes = true,
    .parameters = Parameters::DollarAndMark,
    .operators = Operators::Runs,
    .refused_operator_chars = "",
    .digit_separators = true,
    .hex_numbers = true,
};
constexpr LexRules kPostgresRules{
    .line_comment_end = LineCommentEnd::NewlineOrCr,
    .block_comments = BlockComments::Nested,
    .open_block_comment_ends_text = false,
    .hash_comments = false,
    .vertical_tab_space = false,
    .unicode_space = UnicodeSpace::Refuse,
    .backslash_in_quotes = false,
    .escape_strings = true,
    .escape_strings_refuse_unicode_space = false,
    .unicode_escapes = true,
    .backtick_idents = false,
    .bracket_idents = false,
    .dollar_quotes = true,
    .parameters = Parameters::Dollar,
    .operators = Operators::Runs,
    .refused_operator_chars = "",
    .digit_separators = false,
    .hex_numbers = false,
};
constexpr LexRules kSqliteRules{
    .line_comment_end = LineCommentEnd::Newline,
    .block_comments = BlockComments::Flat,
    .open_block_comment_ends_text = true,
    .hash_comments = false,
    .vertical_tab_space = false,
    .unicode_space = UnicodeSpace::Refuse,
    .backslash_in_quotes = false,
    .escape_strings = false,
    .escape_strings_refuse_unicode_space = false,
    .unicode_escapes = false,
    .backtick_idents = true,
    .bracket_idents = true,
    .dollar_quotes = false,
    .parameters = Parameters::Named,
    .operators = Operators::Symbols,
    .refused_operator_chars = "^#!",
    .digit_separators = false,
    .hex_numbers = true,
};
constexpr LexRules kClickHouseRules{
    .line_comment_end = LineCommentEnd::Newline,
    .block_comments = BlockComments::Nested,
    .open_block_comment_ends_text = false,
    .hash_comments = true,
    .vertical_tab_space = true,
    .unicode_space = UnicodeSpace::Space,
    .backslash_in_quotes = true,
    .escape_strings = false,
    .escape_strings_refuse_unicode_space = false,
    .unicode_escapes = false,
    .backtick_idents = true,
    .bracket_idents = false,
    .dollar_quotes = true,
    .parameters = Parameters::DollarAndMark,
    .operators = Operators::Symbols,
    .refused_operator_chars = "#",
    .digit_separators = true,
    .hex_numbers = true,
};
constexpr LexRules kGenericRules{
    .line_comment_end = LineCommentEnd::RefuseCr,
    .block_comments = BlockComments::RefuseNested,
    .open_block_comment_ends_text = false,
    .hash_comments = false,
    .vertical_tab_space = false,
    .unicode_space = UnicodeSpace::Refuse,
    .backslash_in_quotes = false,
    .escape_strings = true,
    .escape_strings_refuse_unicode_space = true,
    .unicode_escapes = false,
    .backtick_idents = true,
    .bracket_idents = false,
    .dollar_quotes = true,
    .parameters = Parameters::DollarAndMark,
    .operators = Operators::Symbols,
    .refused_operator_chars = "",
    .digit_separators = true,
    .hex_numbers = true,
};

const LexRules& rules_for(Dialect d) {
    switch (d) {
        case Dialect::DuckDb: return kDuckDbRules;
        case Dialect::PostgreSql: return kPostgresRules;
        case Dialect::Sqlite: return kSqliteRules;
        case Dialect::ClickHouse: return kClickHouseRules;
        case Dialect::Generic: return kGenericRules;
    }
    return kGenericRules;
}

// Characters that PostgreSQL's scanner (and DuckDB's, built from it) joins
// into one operator.
constexpr std::array<bool, 256> char_set(std::string_view chars) {
    std::array<bool, 256> t{};
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto kOperatorRunChars = char_set("~!@#^&|`?+-*/%<>=");
// A run holding one of these keeps a trailing + or -.
constexpr auto kRunKeepsSign = char_set("~!@#^&|`?%");
inline bool is_operator_run_char(char c) { return kOperatorRunChars[static_cast<unsigned char>(c)]; }

// The longest operator at `at` in a dialect that reads operators one by one:
// the symbols of the operator table, and the arrows of lambdas and named
// arguments.
std::size_t fixed_operator_length(std::string_view sql, std::size_t at) {
    std::size_t best = 1;
    auto consider = [&](std::string_view op) {
        if (op.size() > best && sql.compare(at, op.size(), op) == 0) best = op.size();
    };
    for (const BinaryOperatorInfo& info : binary_operators())
        if (info.symbol) consider(info.text);
    consider("->");
    consider("=>");
    return best;
}

}  // namespace

Keyword lookup_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e ? e->id : Keyword::None;
}

bool is_reserved_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e && (e->refused[static_cast<std::size_t>(Dialect::DuckDb)] & kWordAsName) != 0;
}

std::uint32_t utf8_decode(std::string_view text, std::size_t at, std::size_t& length) {
    auto b = static_cast<unsigned char>(text[at]);
    length = 1;
    if (b < 0x80) return b;
    std::size_t need = (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xe ? 2 : (b >> 3) == 0x1e ? 3 : 0;
    if (need == 0 || at + need >= text.size()) return kInvalidCodePoint;
    std::uint32_t cp = b & (0x3fu >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xc0) != 0x80) return kInvalidCodePoint;
        cp = (cp << 6) | (c & 0x3fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[need] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return kInvalidCodePoint;
    length = need + 1;
    return cp;
}

bool is_engine_space(std::uint32_t cp) {
    return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f) || cp == 0x3000 || cp == 0xfeff;
}

namespace {

// ClickHouse's own white space beyond ASCII.
bool is_clickhouse_space(std::uint32_t cp) {
    return cp == 0x85 || cp == 0xa0 || cp == 0x180e || (cp >= 0x2000 && cp <= 0x200d) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x2060 || cp == 0x3000 || cp == 0xfeff;
}

std::string hex_code_point(std::uint32_t cp) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "U+";
    for (int shift = cp > 0xffff ? 20 : 12; shift >= 0; shift -= 4) s.push_back(digits[(cp >> shift) & 0xf]);
    return s;
}

}  // namespace

namespace {

// The value of a hex digit, or -1.
int hex_value(char c) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A code point as UTF-8: a lead byte carrying the high bits, then six bits
// per continuation byte.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    static constexpr unsigned kLead[] = {0, 0xc0, 0xe0, 0xf0};
    const int more = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    out.push_back(static_cast<char>(kLead[more] | (cp >> (6 * more))));
    for (int k = more - 1; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3f)));
}

}  // namespace

std::optional<std::size_t> read_unicode_ident(std::string_view token, std::string& name) {
    name.clear();
    // U&" body " [UESCAPE 'c']
    const std::size_t close = token.rfind('"');
    char escape = '\\';
    if (close + 1 < token.size()) {
        escape = token[token.size() - 2];
        if (hex_value(escape) >= 0 || escape == '+' || escape == '"' || escape == ' ' || escape == '\t' ||
            escape == '\n' || escape == '\r' || escape == '\f')
            return token.size() - 2;
    }
    const std::string_view body = token.substr(3, close - 3);
    std::uint32_t high = 0;  // a pending leading surrogate
    std::size_t high_at = 0;
    for (std::size_t k = 0; k < body.size();) {
        const char c = body[k];
        if (c != escape) {
            if (high) return 3 + high_at;
            name.push_back(c);
            k += c == '"' ? 2 : 1;  // a doubled quote stands for one
            continue;
        }
        if (k + 1 < body.size() && body[k + 1] == escape) {
            if (high) return 3 + high_at;
            name.push_back(escape);
            k += 2;
            continue;
        }
        const std::size_t digits = k + 1 < body.size() && body[k + 1] == '+' ? 6 : 4;
        const std::size_t from = k + (digits == 6 ? 2 : 1);
        if (from + digits > body.size()) return 3 + k;
        std::uint32_t cp = 0;
        for (std::size_t d = 0; d < digits; ++d) {
            const int v = hex_value(body[from + d]);
            if (v < 0) return 3 + k;
            cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        if (high) {
            if (cp < 0xdc00 || cp > 0xdfff) return 3 + k;
            cp = 0x10000 + ((high - 0xd800) << 10) + (cp - 0xdc00);
            high = 0;
        } else if (cp >= 0xd800 && cp <= 0xdbff) {
            high = cp;
            high_at = k;
            k = from + digits;
            continue;
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return 3 + k;
        }
        if (cp == 0 || cp > 0x10ffff) return 3 + k;
        append_utf8(name, cp);
        k = from + digits;
    }
    if (high) return 3 + high_at;
    return std::nullopt;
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
    const LexRules& rules = rules_for(dialect);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < n ? s[k] : '\0'; };
    auto push = [&](TokenType type, std::size_t start, std::size_t end, Keyword kw = Keyword::None, std::uint8_t refused = 0) {
        out.push_back(Token{type, refused, kw, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
    };
    auto fail = [&](std::size_t offset, std::string message) { return lex_error(sql, static_cast<std::uint32_t>(offset), std::move(message)); };
    const KeywordTable& keywords = keyword_table();
    // Non-ASCII white space at `j` (a byte >= 0x80): its length, or 0 when
    // the code point belongs to a word (its length then in `len`).  Sets
    // `refused` where the dialect refuses it.
    std::optional<ParseError> refused;
    auto foreign_space = [&](std::size_t j, std::size_t& len) -> std::size_t {
        std::uint32_t cp = utf8_decode(sql, j, len);
        if (cp == kInvalidCodePoint) {
            refused = fail(j, "invalid UTF-8");
            return 0;
        }
        if (rules.unicode_space == UnicodeSpace::Space) return is_clickhouse_space(cp) ? len : 0;
        if (is_engine_space(cp)) refused = fail(j, "white space character " + hex_code_point(cp) + " outside quotes is not supported");
        return 0;
    };
    // The end of a word starting at `from`: word characters up to non-ASCII
    // white space.
    auto failed = [&](std::size_t offset, std::string message) {
        refused = fail(offset, std::move(message));
        return false;
    };
    auto word_end = [&](std::size_t from) {
        std::size_t j = from;
        while (j < n) {
            unsigned char c = static_cast<unsigned char>(s[j]);
            if (c >= 0x80) {
                std::size_t len = 1;
                if (foreign_space(j, len) || refused) return j;
                j += len;
                continue;
            }
            if (!is_word_char(c)) return j;
            ++j;
        }
        return j;
    };
    // Scans a quoted run ending in `quote`, where a doubled quote stands for
    // one (unless `doubling` is off); returns the offset after the closing
    // quote, or npos.  `backslash` lets a backslash escape the next byte.
    enum class Quoted : std::uint8_t { Plain, Escapes, Backslash };
    std::size_t backslash_at = std::string_view::npos;
    auto scan_quoted = [&](std::size_t from, char quote, Quoted mode, bool doubling) -> std::size_t {
        std::size_t j = from;
        while (j < n) {
            char c = s[j];
            if (c == '\\' && mode != Quoted::Plain && j + 1 < n) {
                if (backslash_at == std::string_view::npos) backslash_at = j;
                j += 2;
                continue;
            }
            if (c == quote) {
                if (doubling && j + 1 < n && s[j + 1] == quote) {
                    j += 2;
                    continue;
                }
                return j + 1;
            }
            ++j;
        }
        return std::string_view::npos;
    };
    // A quoted token whose body starts `skip` bytes after i.
    auto quoted = [&](TokenType type, std::size_t skip, char quote, bool doubling, Quoted mode,
                      const char* what) -> bool {
        backslash_at = std::string_view::npos;
        if (rules.backslash_in_quotes && mode == Quoted::Plain) mode = Quoted::Backslash;
        std::size_t end = scan_quoted(i + skip, quote, mode, doubling);
        if (end == std::string_view::npos) return failed(i, std::string("unterminated ") + what);
        if (mode == Quoted::Backslash && backslash_at != std::string_view::npos)
            return failed(backslash_at, "backslash escapes in quotes are not supported");
        if (mode == Quoted::Escapes && rules.escape_strings_refuse_unicode_space) {
            // The engine's white-space pass does not know escape strings and
            // may change their text.
            for (std::size_t k = i; k < end; ++k) {
                if (static_cast<unsigned char>(s[k]) < 0x80) continue;
                std::size_t len = 1;
                std::uint32_t cp = utf8_decode(sql, k, len);
                if (cp == kInvalidCodePoint || is_engine_space(cp))
                    return failed(k, "non-ASCII white space in an escape string is not supported");
                k += len - 1;
            }
        }
        push(type, i, end);
        i = end;
        return true;
    };
    // U&"..." with an optional UESCAPE 'c' written after it with only white
    // space between: one token, whose name read_unicode_ident gives.
    auto unicode_ident = [&]() -> bool {
        std::size_t end = scan_quoted(i + 3, '"', Quoted::Plain, true);
        if (end == std::string_view::npos) return failed(i, "unterminated quoted identifier");
        std::size_t j = end;
        while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) ++j;
        if (j + 7 <= n && detail::is_one_of(sql.substr(j, 7), {"uescape"}) && !is_word_char(static_cast<unsigned char>(at(j + 7)))) {
            j += 7;
            while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) ++j;
            if (at(j) != '\'' || j + 2 >= n || s[j + 2] != '\'' || at(j + 3) == '\'')
                return failed(j, "UESCAPE must be followed by a one-character string literal");
            end = j + 3;
        }
        std::string name;
        if (std::optional<std::size_t> bad = read_unicode_ident(sql.substr(i, end - i), name))
            return failed(i + *bad, "invalid Unicode escape in a quoted identifier");
        if (name.empty()) return failed(i, "zero-length quoted identifier");
        push(TokenType::QuotedIdent, i, end);
        i = end;
        return true;
    };
    auto line_comment = [&](std::size_t from) -> bool {
        std::size_t j = from;
        while (j < n && s[j] != '\n') {
            if (s[j] == '\r') {
                if (rules.line_comment_end == LineCommentEnd::NewlineOrCr) break;
                if (rules.line_comment_end == LineCommentEnd::RefuseCr)
                    return failed(j, "carriage return inside a line comment is not supported");
            }
            ++j;
        }
        i = j;
        return true;
    };
    auto block_comment = [&]() -> bool {
        std::size_t j = i + 2;
        int depth = 1;
        while (j < n && depth > 0) {
            if (s[j] == '/' && at(j + 1) == '*' && rules.block_comments != BlockComments::Flat) {
                if (rules.block_comments == BlockComments::RefuseNested)
                    return failed(j, "\"/*\" inside a block comment is not supported");
                ++depth;
                j += 2;
            } else if (s[j] == '*' && at(j + 1) == '/') {
                --depth;
                j += 2;
            } else {
                ++j;
            }
        }
        // SQLite reads a "/*" that ends the text as the operators / and *.
        if (depth > 0 && (!rules.open_block_comment_ends_text || i + 2 == n)) return failed(i, "unterminated block comment");
        i = j;
        return true;
    };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (kClass[c]) {
            case C_SPACE:
                if (c == '\v' && !rules.vertical_tab_space) return fail(i, "unexpected vertical tab");
                ++i;
                break;
            case C_NEWLINE:
                ++i;
                break;
            case C_LETTER: {
                if (c >= 0x80) {
                    std::size_t len = 1;
                    if (foreign_space(i, len)) {
                        i += len;
                        break;
                    }
                    if (refused) return refused;
                }
                if (rules.escape_strings && (c == 'e' || c == 'E') && at(i + 1) == '\'') {
                    if (!quoted(TokenType::EscapeString, 2, '\'', true, Quoted::Escapes, "string literal")) return refused;
                    break;
                }
                if (rules.unicode_escapes && (c == 'u' || c == 'U') && at(i + 1) == '&' && at(i + 2) == '\'')
                    return fail(i, "Unicode escapes (U&) in strings are not supported");
                if (rules.unicode_escapes && (c == 'u' || c == 'U') && at(i + 1) == '&' && at(i + 2) == '"') {
                    if (!unicode_ident()) return refused;
                    break;
                }
                std::size_t j = c >= 0x80 ? i : i + 1;
                while (j < n && kAsciiWordChar[static_cast<unsigned char>(s[j])]) ++j;
                if (j < n && static_cast<unsigned char>(s[j]) >= 0x80) {
                    j = word_end(j);
                    if (refused) return refused;
                }
                if (rules.unicode_escapes && j - i == 7 && detail::is_one_of(sql.substr(i, 7), {"uescape"}) && !out.empty() &&
                    out.back().type == TokenType::QuotedIdent && (s[out.back().offset] == 'u' || s[out.back().offset] == 'U'))
                    return fail(i, "UESCAPE must follow its identifier with only white space between");
                const auto* kw = keywords.find(sql.substr(i, j - i));
                push(TokenType::Word, i, j, kw ? kw->id : Keyword::None, kw ? kw->refused[static_cast<std::size_t>(dialect)] : 0);
                i = j;
                break;
            }
            case C_DIGIT:
            number: {
                std::size_t j = i;
                auto digits = [&](auto is_d) {
                    while (j < n && (is_d(s[j]) || (rules.digit_separators && s[j] == '_' && j + 1 < n && is_d(s[j + 1])))) ++j;
                };
                auto dec = [](char d) { return is_digit(d); };
                if (rules.hex_numbers && s[j] == '0' && (at(j + 1) == 'x' || at(j + 1) == 'X') &&
                    std::isxdigit(static_cast<unsigned char>(at(j + 2)))) {
                    j += 2;
                    digits([](char d) { return std::isxdigit(static_cast<unsigned char>(d)) != 0; });
                } else {
                    digits(dec);
                    if (j < n && s[j] == '.' && at(j + 1) != '.') {
                        ++j;
                        digits(dec);
                    }
                    if (j < n && (s[j] == 'e' || s[j] == 'E')) {
                        std::size_t k = j + 1;
                        if (at(k) == '+' || at(k) == '-') ++k;
                        if (is_digit(at(k))) {
                            while (k < n && is_digit(s[k])) ++k;
                            j = k;
                        }
                    }
                }
                // `1e`, `1ea`, `0b1`, `1_000` where the engine has no digit
                // separators: engines refuse them or read one word.
                std::size_t space_len = 1;
                if (j < n && is_word_char(static_cast<unsigned char>(s[j])) &&
                    !(static_cast<unsigned char>(s[j]) >= 0x80 && foreign_space(j, space_len)))
                    return fail(i, "trailing junk after numeric literal");
                if (refused) return refused;
                push(TokenType::Number, i, j);
                i = j;
                break;
            }
            case C_SQUOTE:
                if (!quoted(TokenType::String, 1, '\'', true, Quoted::Plain, "string literal")) return refused;
                break;
            case C_DQUOTE:
                if (!quoted(TokenType::QuotedIdent, 1, '"', true, Quoted::Plain, "quoted identifier")) return refused;
                break;
            case C_BACKTICK:
                if (!rules.backtick_idents) return fail(i, "unexpected character '`'");
                if (!quoted(TokenType::QuotedIdent, 1, '`', true, Quoted::Plain, "quoted identifier")) return refused;
                break;
            case C_DOT:
                if (is_digit(at(i + 1))) goto number;
                push(TokenType::Dot, i, i + 1);
                ++i;
                break;
            case C_COLON:
                if (rules.parameters == Parameters::Named && i + 1 < n && kClass[static_cast<unsigned char>(s[i + 1])] == C_LETTER) {
                    std::size_t j = word_end(i + 1);  // :name parameter
                    if (refused) return refused;
                    push(TokenType::Parameter, i, j);
                    i = j;
                } else if (at(i + 1) == ':') {
                    push(TokenType::DoubleColon, i, i + 2);
                    i += 2;
                } else if (at(i + 1) == '=') {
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
                    case '[':
                        if (rules.bracket_idents) {
                            std::size_t close = sql.find(']', i + 1);
                            if (close == std::string_view::npos) return fail(i, "unterminated quoted identifier");
                            push(TokenType::QuotedIdent, i, close + 1);
                            i = close + 1;
                            continue;
                        }
                        t = TokenType::LBracket;
                        break;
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
                if (rules.parameters == Parameters::Named) {
                    std::size_t j = word_end(i + 1);  // $name parameter; `$` is a word character
                    if (refused) return refused;
                    if (j == i + 1) return fail(i, "unexpected character '$'");
                    push(TokenType::Parameter, i, j);
                    i = j;
                    break;
                }
                // $1 parameters, $$...$$ and $tag$...$tag$ strings
                std::size_t j = i + 1;
                while (j < n && (kClass[static_cast<unsigned char>(s[j])] == C_LETTER ||
                                 kClass[static_cast<unsigned char>(s[j])] == C_DIGIT))
                    ++j;
                if (rules.dollar_quotes && j < n && s[j] == '$' && (j == i + 1 || !is_digit(s[i + 1]))) {
                    std::string_view tag = sql.substr(i, j + 1 - i);
                    std::size_t close = sql.find(tag, j + 1);
                    if (close == std::string_view::npos) return fail(i, "unterminated dollar-quoted string");
                    // Printed in single quotes, a backslash would become an escape.
                    std::size_t slash = sql.substr(0, close).find('\\', j + 1);
                    if (rules.backslash_in_quotes && slash != std::string_view::npos)
                        return fail(slash, "backslash escapes in quotes are not supported");
                    push(TokenType::DollarString, i, close + tag.size());
                    i = close + tag.size();
                    break;
                }
                if (j == i + 1) return fail(i, "unexpected character '$'");
                push(TokenType::Parameter, i, j);
                i = j;
                break;
            }
            case C_OP: {
                if (c == '-' && at(i + 1) == '-') {
                    if (!line_comment(i + 2)) return refused;
                    break;
                }
                if (c == '/' && at(i + 1) == '*') {
                    if (!block_comment()) return refused;
                    break;
                }
                if (c == '#' && rules.hash_comments && (at(i + 1) == ' ' || at(i + 1) == '!')) {
                    if (!line_comment(i + 1)) return refused;
                    break;
                }
                if (rules.refused_operator_chars.find(static_cast<char>(c)) != std::string_view::npos &&
                    !(c == '!' && at(i + 1) == '='))
                    return fail(i, std::string("unexpected character '") + static_cast<char>(c) + "'");
                if (c == '@' && rules.parameters == Parameters::Named && i + 1 < n && kClass[static_cast<unsigned char>(s[i + 1])] == C_LETTER) {
                    std::size_t j = word_end(i + 1);  // @name parameter
                    if (refused) return refused;
                    push(TokenType::Parameter, i, j);
                    i = j;
                    break;
                }
                if (c == '?' && rules.parameters != Parameters::Dollar) {
                    std::size_t j = i + 1;
                    while (j < n && is_digit(s[j])) ++j;
                    push(TokenType::Parameter, i, j);
                    i = j;
                    break;
                }
                std::size_t len = 1;
                if (rules.operators == Operators::Runs) {
                    // PostgreSQL's rule: the longest run of operator
                    // characters, stopping before a comment opener; a run
                    // that ends in + or - drops them unless it holds one of
                    // ~ ! @ # % ^ & | ` ?.
                    std::size_t j = i + 1;
                    while (j < n && is_operator_run_char(s[j]) && !(s[j] == '-' && at(j + 1) == '-') &&
                           !(s[j] == '/' && at(j + 1) == '*') && !(s[j] == '?' && rules.parameters != Parameters::Dollar))
                        ++j;
                    len = j - i;
                    if (len > 1 && (s[i + len - 1] == '+' || s[i + len - 1] == '-')) {
                        bool special = false;
                        for (std::size_t k = i; k < i + len; ++k)
                            if (kRunKeepsSign[static_cast<unsigned char>(s[k])]) special = true;
                        if (!special)
                            while (len > 1 && (s[i + len - 1] == '+' || s[i + len - 1] == '-')) --len;
                    }
                } else {
                    len = fixed_operator_length(sql, i);
                }
                if (len == 2 && c == '=' && s[i + 1] == '>') {
                    push(TokenType::FatArrow, i, i + 2);
                    i += 2;
                    break;
                }
                push(TokenType::Operator, i, i + len);
                i += len;
                break;
            }
            default: {
                std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : "\\x" + std::to_string(c);
                return fail(i, "unexpected character '" + shown + "'");
            }
        }
    }
    push(TokenType::End, n, n);
    return std::nullopt;
}

}  // namespace vsql
