// The SQL lexer.  The class of a token's first byte (kClass) picks the one
// scanner of its token class: white space and comments, words and keywords,
// quoted identifiers, each kind of string, numbers, parameters, operators and
// punctuation.  Where engines split text differently, the dialect's LexRules
// say how its engine does.  Every scanner stops at the end of the text and
// reports a lexical error one way, through Lexer::fail.
#include "vsql/lexer.h"

#include "keyword_lists.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "words.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vsql {

namespace {

using detail::Al;
using detail::Nm;
using detail::Ta;
using detail::Tas;
using detail::WordRefusal;

constexpr std::string_view kKeywordNames[] = {
#define VSQL_KW_NAME(k) #k,
    VSQL_KEYWORDS(VSQL_KW_NAME)
#undef VSQL_KW_NAME
};
constexpr std::size_t kKeywordCount = sizeof(kKeywordNames) / sizeof(kKeywordNames[0]);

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

}  // namespace

Keyword lookup_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e ? e->id : Keyword::None;
}

bool is_reserved_keyword(std::string_view word) {
    const auto* e = keyword_table().find(word);
    return e && (e->refused[static_cast<std::size_t>(Dialect::DuckDb)] & kWordAsName) != 0;
}

bool is_refused_as_name(std::string_view word) {
    const auto* e = keyword_table().find(word);
    if (e == nullptr) return false;
    for (std::uint8_t uses : e->refused)
        if ((uses & kWordAsName) != 0) return true;
    return false;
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

bool is_bad_unicode_escape_char(char c) {
    return hex_value(c) >= 0 || c == '+' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '\f';
}

std::optional<std::size_t> read_unicode_escapes(std::string_view body, char quote, char escape, std::string& text) {
    text.clear();
    std::uint32_t high = 0;  // a pending leading surrogate
    std::size_t high_at = 0;
    for (std::size_t k = 0; k < body.size();) {
        const char c = body[k];
        if (c != escape) {
            if (high) return high_at;
            text.push_back(c);
            k += c == quote ? 2 : 1;  // a doubled quote stands for one
            continue;
        }
        if (k + 1 < body.size() && body[k + 1] == escape) {
            if (high) return high_at;
            text.push_back(escape);
            k += 2;
            continue;
        }
        const std::size_t digits = k + 1 < body.size() && body[k + 1] == '+' ? 6 : 4;
        const std::size_t from = k + (digits == 6 ? 2 : 1);
        if (from + digits > body.size()) return k;
        std::uint32_t cp = 0;
        for (std::size_t d = 0; d < digits; ++d) {
            const int v = hex_value(body[from + d]);
            if (v < 0) return k;
            cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        if (high) {
            if (cp < 0xdc00 || cp > 0xdfff) return k;
            cp = 0x10000 + ((high - 0xd800) << 10) + (cp - 0xdc00);
            high = 0;
        } else if (cp >= 0xd800 && cp <= 0xdbff) {
            high = cp;
            high_at = k;
            k = from + digits;
            continue;
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return k;
        }
        if (cp == 0 || cp > 0x10ffff) return k;
        append_utf8(text, cp);
        k = from + digits;
    }
    if (high) return high_at;
    return std::nullopt;
}

std::optional<std::size_t> read_unicode_ident(std::string_view token, std::string& name) {
    // U&" body " [UESCAPE 'c']
    const std::size_t close = token.rfind('"');
    char escape = '\\';
    if (close + 1 < token.size()) {
        escape = token[token.size() - 2];
        if (is_bad_unicode_escape_char(escape)) {
            name.clear();
            return token.size() - 2;
        }
    }
    std::optional<std::size_t> bad = read_unicode_escapes(token.substr(3, close - 3), '"', escape, name);
    if (bad) return 3 + *bad;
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

namespace {

// The class of a byte, by which the first byte of a token picks its scanner
// (the classes of SQLite's tokenizer are the model).  A byte that may start
// tokens of two classes has a class of its own, whose case in
// Lexer::scan_token tells them apart by the byte after it or by the rules.
enum CharClass : std::uint8_t {
    C_BAD,        // starts no token
    C_SPACE,      // space \t \r \f \v
    C_NEWLINE,    // \n
    C_LETTER,     // a-z A-Z _
    C_NON_ASCII,  // every byte >= 0x80: a letter, or white space
    C_DIGIT,      // 0-9
    C_DOT,        // .  (.5 is a number)
    C_SQUOTE,     // '
    C_DQUOTE,     // "
    C_BACKTICK,   // `
    C_LBRACKET,   // [  ([name] where brackets quote names)
    C_PUNCT,      // ( ) ] { } , ;
    C_COLON,      // :  ::  :=  :name
    C_DOLLAR,     // $1  $name  $$...$$
    C_QUESTION,   // ?  ?1, or an operator character
    C_AT,         // @name, or an operator character
    C_MINUS,      // -, or -- opening a comment
    C_SLASH,      // /, or /* opening one
    C_HASH,       // #, or "# " and "#!" opening a comment
    C_OPERATOR,   // + * < > = ~ ! % ^ & |
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = C_BAD;
    t[' '] = t['\t'] = t['\r'] = t['\f'] = t['\v'] = C_SPACE;
    t['\n'] = C_NEWLINE;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = C_LETTER;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = C_LETTER;
    t['_'] = C_LETTER;
    for (int c = 0x80; c < 256; ++c) t[c] = C_NON_ASCII;
    for (int c = '0'; c <= '9'; ++c) t[c] = C_DIGIT;
    t['.'] = C_DOT;
    t['\''] = C_SQUOTE;
    t['"'] = C_DQUOTE;
    t['`'] = C_BACKTICK;
    t['['] = C_LBRACKET;
    for (char c : std::string_view("()]{},;")) t[static_cast<unsigned char>(c)] = C_PUNCT;
    t[':'] = C_COLON;
    t['$'] = C_DOLLAR;
    t['?'] = C_QUESTION;
    t['@'] = C_AT;
    t['-'] = C_MINUS;
    t['/'] = C_SLASH;
    t['#'] = C_HASH;
    for (char c : std::string_view("+*<>=~!%^&|")) t[static_cast<unsigned char>(c)] = C_OPERATOR;
    return t;
}
constexpr auto kClass = make_classes();

// The token of each byte of class C_PUNCT, and of [ where it is a bracket.
constexpr std::array<TokenType, 256> make_punctuation() {
    std::array<TokenType, 256> t{};
    t['('] = TokenType::LParen;
    t[')'] = TokenType::RParen;
    t['['] = TokenType::LBracket;
    t[']'] = TokenType::RBracket;
    t['{'] = TokenType::LBrace;
    t['}'] = TokenType::RBrace;
    t[','] = TokenType::Comma;
    t[';'] = TokenType::Semicolon;
    return t;
}
constexpr auto kPunctuation = make_punctuation();

constexpr bool is_letter(unsigned char c) { return kClass[c] == C_LETTER || kClass[c] == C_NON_ASCII; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<bool, 256> char_set(std::string_view chars) {
    std::array<bool, 256> t{};
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
    return t;
}
// The bytes a bare word runs on with: letters, digits and $.  The ASCII
// table leaves out the bytes >= 0x80, where a word reads a code point,
// which may be white space.
constexpr std::array<bool, 256> make_word_chars(bool ascii_only) {
    std::array<bool, 256> t{};
    for (int c = 0; c < (ascii_only ? 0x80 : 256); ++c) {
        const auto b = static_cast<unsigned char>(c);
        t[c] = is_letter(b) || kClass[b] == C_DIGIT || b == '$';
    }
    return t;
}
constexpr auto kWordChar = make_word_chars(false);
constexpr auto kAsciiWordChar = make_word_chars(true);
// The ASCII characters of a $1 or $name parameter and of a $tag$ (no $).
constexpr auto kAsciiTagChar = char_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789");
constexpr auto kDecimalDigit = char_set("0123456789");
constexpr auto kHexDigit = char_set("0123456789abcdefABCDEF");
// Characters that PostgreSQL's scanner (and DuckDB's, built from it) joins
// into one operator.
constexpr auto kOperatorRunChars = char_set("~!@#^&|`?+-*/%<>=");
// A run holding one of these keeps a trailing + or -.
constexpr auto kRunKeepsSign = char_set("~!@#^&|`?%");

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
    bool backslash_in_quotes;              // a backslash escapes the byte after it: a string so written is kept
                                           // as written, a quoted name refused
    bool escape_strings;                   // E'...'
    bool escape_strings_refuse_unicode_space;  // non-ASCII white space inside E'...' (DuckDB's pass misreads it)
    bool unicode_escapes;                  // U&"..." and U&'...' [UESCAPE 'c']
    bool national_strings;                 // N'...', kept as written
    bool bit_strings;                      // B'01' and X'1F', kept as written
    bool blob_strings;                     // X'1F', an even number of hex digits, kept as written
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
    .national_strings = true,
    .bit_strings = true,
    .blob_strings = false,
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
    .national_strings = true,
    .bit_strings = true,
    .blob_strings = false,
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
    .national_strings = false,
    .bit_strings = false,
    .blob_strings = true,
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
    .national_strings = false,
    .bit_strings = true,
    .blob_strings = false,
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
    .national_strings = false,
    .bit_strings = false,
    .blob_strings = false,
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

// The longest operator at `at` in a dialect that reads operators one by one:
// the symbols of the operator table, and the arrows of lambdas and named
// arguments.
std::size_t symbol_operator_length(std::string_view sql, std::size_t at) {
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

ParseError lex_error(std::string_view sql, std::uint32_t offset, std::string message) {
    ParseError e;
    e.kind = ParseError::Kind::Tokenizer;
    SourcePos p = position_of(sql, offset);
    e.line = p.line;
    e.column = p.column;
    e.message = std::move(message) + " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
    return e;
}

constexpr std::size_t npos = std::string_view::npos;

// What a scanner returns when it could not read its token: larger than any
// offset in the text.
constexpr std::size_t kFailed = npos;

// One pass over a text.  scan_token reads the token at offset i with the
// scanner of its class, which appends the token (emit) and returns the
// offset after it, or reports why the text cannot be read there (fail) and
// returns kFailed, which ends the pass.  White space and comments append no
// token.
class Lexer {
public:
    Lexer(std::string_view sql, Dialect dialect, std::vector<Token>& out)
        : sql_(sql), s_(sql.data()), n_(sql.size()), dialect_(dialect), rules_(rules_for(dialect)), out_(out),
          keywords_(keyword_table()) {}

    // The tokens of the whole text and an End token, or the first error.
    std::optional<ParseError> run() {
        std::size_t i = n_ < 0xffffffffu ? 0 : fail(0, "input too large");  // offsets are 32 bits
        while (i < n_) i = scan_token(i);
        if (i == kFailed) return std::move(error_);
        emit(TokenType::End, n_, n_);
        return std::nullopt;
    }

private:
    std::size_t scan_token(std::size_t i) {
        const unsigned char c = byte(i);
        switch (kClass[c]) {
            case C_SPACE:
            case C_NEWLINE: return scan_space(i);
            case C_LETTER: return scan_letter(i, c);
            case C_NON_ASCII: return scan_non_ascii(i);
            case C_DIGIT: return scan_number(i);
            case C_DOT: return is_digit(at(i + 1)) ? scan_number(i) : emit(TokenType::Dot, i, i + 1);
            case C_SQUOTE: return scan_quoted(i, TokenType::String, '\'', "string literal");
            case C_DQUOTE: return scan_quoted(i, TokenType::QuotedIdent, '"', "quoted identifier");
            case C_BACKTICK:
                return rules_.backtick_idents ? scan_quoted(i, TokenType::QuotedIdent, '`', "quoted identifier")
                                              : unexpected(i);
            case C_LBRACKET: return rules_.bracket_idents ? scan_bracket_ident(i) : emit(TokenType::LBracket, i, i + 1);
            case C_PUNCT: return emit(kPunctuation[c], i, i + 1);
            case C_COLON: return scan_colon(i);
            case C_DOLLAR: return scan_dollar(i);
            case C_QUESTION:
                return rules_.parameters == Parameters::Dollar ? scan_operator(i) : scan_mark_parameter(i);
            case C_AT:
                return rules_.parameters == Parameters::Named && is_letter(byte_at(i + 1)) ? scan_name_parameter(i)
                                                                                          : scan_operator(i);
            case C_MINUS: return at(i + 1) == '-' ? scan_line_comment(i + 2) : scan_operator(i);
            case C_SLASH: return at(i + 1) == '*' ? scan_block_comment(i) : scan_operator(i);
            case C_HASH:
                return rules_.hash_comments && (at(i + 1) == ' ' || at(i + 1) == '!') ? scan_line_comment(i + 1)
                                                                                     : scan_operator(i);
            case C_OPERATOR: return scan_operator(i);
            default: return unexpected(i);
        }
    }

    // ---- White space and comments

    // A run of ASCII white space.
    std::size_t scan_space(std::size_t i) {
        for (; i < n_ && (kClass[byte(i)] == C_SPACE || kClass[byte(i)] == C_NEWLINE); ++i)
            if (s_[i] == '\v' && !rules_.vertical_tab_space) return fail(i, "unexpected vertical tab");
        return i;
    }

    // A line comment whose text starts at `from`, up to the newline (or the
    // carriage return) that ends it.
    std::size_t scan_line_comment(std::size_t from) {
        std::size_t j = from;
        for (; j < n_ && s_[j] != '\n'; ++j) {
            if (s_[j] != '\r') continue;
            if (rules_.line_comment_end == LineCommentEnd::NewlineOrCr) break;
            if (rules_.line_comment_end == LineCommentEnd::RefuseCr)
                return fail(j, "carriage return inside a line comment is not supported");
        }
        return j;
    }

    std::size_t scan_block_comment(std::size_t i) {
        std::size_t j = i + 2;
        int depth = 1;
        while (j < n_ && depth > 0) {
            if (s_[j] == '/' && at(j + 1) == '*' && rules_.block_comments != BlockComments::Flat) {
                if (rules_.block_comments == BlockComments::RefuseNested)
                    return fail(j, "\"/*\" inside a block comment is not supported");
                ++depth;
                j += 2;
            } else if (s_[j] == '*' && at(j + 1) == '/') {
                --depth;
                j += 2;
            } else {
                ++j;
            }
        }
        // SQLite reads a "/*" that ends the text as the operators / and *.
        if (depth > 0 && (!rules_.open_block_comment_ends_text || i + 2 == n_))
            return fail(i, "unterminated block comment");
        return j;
    }

    // ---- Words and keywords

    // A word starting with an ASCII letter, or a string or quoted
    // identifier whose prefix is that letter (E'...', U&"...").
    std::size_t scan_letter(std::size_t i, unsigned char c) {
        if (rules_.escape_strings && (c == 'e' || c == 'E') && at(i + 1) == '\'') return scan_escape_string(i);
        if (rules_.unicode_escapes && (c == 'u' || c == 'U') && at(i + 1) == '&') {
            if (at(i + 2) == '\'') return scan_unicode_quoted(i, '\'');
            if (at(i + 2) == '"') return scan_unicode_quoted(i, '"');
        }
        if (at(i + 1) == '\'') {
            const char prefix = static_cast<char>(fold(c));
            if (rules_.national_strings && prefix == 'N') return scan_national_string(i);
            if (rules_.bit_strings && (prefix == 'B' || prefix == 'X')) return scan_bit_string(i, prefix);
            if (rules_.blob_strings && prefix == 'X') return scan_blob(i);
        }
        return scan_word(i, i + 1);
    }

    // A code point beyond ASCII: white space, or the first letter of a word.
    std::size_t scan_non_ascii(std::size_t i) {
        std::size_t len = 1;
        switch (read_non_ascii(i, len)) {
            case NonAscii::Letter: return scan_word(i, i + len);
            case NonAscii::Space: return i + len;
            case NonAscii::Failed: break;
        }
        return kFailed;
    }

    // The bare word at i, whose characters from `from` on are still to be
    // read: a keyword, with the places its grammar refuses it, or a name.
    std::size_t scan_word(std::size_t i, std::size_t from) {
        const std::size_t end = word_end(from);
        if (end == kFailed) return kFailed;
        const std::string_view word = sql_.substr(i, end - i);
        if (rules_.unicode_escapes && word.size() == 7 && detail::is_one_of(word, {"uescape"}) && !out_.empty() &&
            (out_.back().type == TokenType::QuotedIdent || out_.back().type == TokenType::RawString) &&
            (s_[out_.back().offset] == 'u' || s_[out_.back().offset] == 'U'))
            return fail(i, "UESCAPE must follow its identifier or string with only white space between");
        const auto* kw = keywords_.find(word);
        return emit(TokenType::Word, i, end, kw ? kw->id : Keyword::None,
                    kw ? kw->refused[static_cast<std::size_t>(dialect_)] : 0);
    }

    // The end of the characters a word runs on with from j: letters, digits
    // and $, up to white space beyond ASCII.
    std::size_t word_end(std::size_t j) { return name_end(j, kAsciiWordChar); }
    // The same for the ASCII characters of `ascii` and the letters beyond
    // ASCII.
    std::size_t name_end(std::size_t j, const std::array<bool, 256>& ascii) {
        for (;;) {
            while (j < n_ && ascii[byte(j)]) ++j;
            if (j == n_ || byte(j) < 0x80) return j;
            std::size_t len = 1;
            switch (read_non_ascii(j, len)) {
                case NonAscii::Letter: j += len; continue;
                case NonAscii::Space: return j;
                case NonAscii::Failed: break;
            }
            return kFailed;
        }
    }

    // The code point at j (a byte >= 0x80; `len` bytes): a letter, or white
    // space where the dialect separates tokens by it.  Invalid UTF-8 and
    // white space the dialect refuses fail.
    enum class NonAscii : std::uint8_t { Letter, Space, Failed };
    NonAscii read_non_ascii(std::size_t j, std::size_t& len) {
        const std::uint32_t cp = utf8_decode(sql_, j, len);
        if (cp == kInvalidCodePoint) {
            fail(j, "invalid UTF-8");
            return NonAscii::Failed;
        }
        if (rules_.unicode_space == UnicodeSpace::Space) return is_clickhouse_space(cp) ? NonAscii::Space : NonAscii::Letter;
        if (is_engine_space(cp)) {
            fail(j, "white space character " + hex_code_point(cp) + " outside quotes is not supported");
            return NonAscii::Failed;
        }
        return NonAscii::Letter;
    }
    // Whether the code point at j separates tokens (a byte >= 0x80).
    bool is_unicode_space(std::size_t j) const {
        if (rules_.unicode_space != UnicodeSpace::Space) return false;
        std::size_t len = 1;
        const std::uint32_t cp = utf8_decode(sql_, j, len);
        return cp != kInvalidCodePoint && is_clickhouse_space(cp);
    }

    // ---- Quoted identifiers and strings

    // The end of a quoted text from `from` on, after its closing `quote` (a
    // doubled quote stands for one); npos when the text ends first.  With
    // `backslashes`, a backslash takes the byte after it along, and the first
    // such backslash is noted in `backslash`.
    std::size_t quoted_end(std::size_t from, char quote, bool backslashes, std::size_t& backslash) const {
        std::size_t j = from;
        while (j < n_) {
            const char c = s_[j];
            if (c == '\\' && backslashes && j + 1 < n_) {
                if (backslash == npos) backslash = j;
                j += 2;
            } else if (c != quote) {
                ++j;
            } else if (j + 1 < n_ && s_[j + 1] == quote) {
                j += 2;
            } else {
                return j + 1;
            }
        }
        return npos;
    }

    // '...', "..." or `...` (as `type`, named `what` in errors).  A string
    // with backslash escapes is kept as written, which the engine reads as
    // it read the statement; a quoted name with one is refused.
    std::size_t scan_quoted(std::size_t i, TokenType type, char quote, const char* what) {
        std::size_t backslash = npos;
        const std::size_t end = quoted_end(i + 1, quote, rules_.backslash_in_quotes, backslash);
        if (end == npos) return fail(i, std::string("unterminated ") + what);
        if (backslash != npos) {
            if (type == TokenType::String) return emit(TokenType::RawString, i, end);
            return fail(backslash, "backslash escapes in quoted names are not supported");
        }
        return emit(type, i, end);
    }

    // N'...': a standard string, which the engine reads as its national
    // character type.
    std::size_t scan_national_string(std::size_t i) {
        std::size_t unused = npos;
        const std::size_t end = quoted_end(i + 2, '\'', false, unused);
        if (end == npos) return fail(i, "unterminated string literal");
        return emit(TokenType::RawString, i, end);
    }

    // B'01' or X'1F' (PostgreSQL's bit strings, DuckDB's bit string and
    // blob, ClickHouse's strings): binary or hex digits up to the quote that
    // ends them.  A quote right after it ends the literal in PostgreSQL and
    // ClickHouse and stands for a quote inside it in DuckDB: refused, as
    // every engine refuses the statement.
    std::size_t scan_bit_string(std::size_t i, char prefix) {
        const std::size_t close = sql_.find('\'', i + 2);
        if (close == npos) return fail(i, "unterminated string literal");
        for (std::size_t k = i + 2; k < close; ++k)
            if (prefix == 'B' ? (s_[k] != '0' && s_[k] != '1') : !kHexDigit[byte(k)])
                return fail(k, prefix == 'B' ? "invalid binary digit in a bit string literal"
                                             : "invalid hex digit in a bit string literal");
        if (at(close + 1) == '\'') return fail(close, "a quote right after a bit string literal is not supported");
        return emit(TokenType::RawString, i, close + 1);
    }

    // X'1F' (SQLite's blob): an even number of hex digits up to the quote.
    std::size_t scan_blob(std::size_t i) {
        std::size_t k = i + 2;
        while (k < n_ && kHexDigit[byte(k)]) ++k;
        if (k == n_) return fail(i, "unterminated blob literal");
        if (s_[k] != '\'' || (k - i) % 2 != 0) return fail(i, "malformed blob literal");
        return emit(TokenType::RawString, i, k + 1);
    }

    // [name], ended by the first ].
    std::size_t scan_bracket_ident(std::size_t i) {
        const std::size_t close = sql_.find(']', i + 1);
        if (close == npos) return fail(i, "unterminated quoted identifier");
        return emit(TokenType::QuotedIdent, i, close + 1);
    }

    // E'...', where a backslash escapes the byte after it.
    std::size_t scan_escape_string(std::size_t i) {
        std::size_t backslash = npos;
        const std::size_t end = quoted_end(i + 2, '\'', true, backslash);
        if (end == npos) return fail(i, "unterminated string literal");
        if (rules_.escape_strings_refuse_unicode_space) {
            for (std::size_t k = i; k < end; ++k) {
                if (byte(k) < 0x80) continue;
                std::size_t len = 1;
                const std::uint32_t cp = utf8_decode(sql_, k, len);
                if (cp == kInvalidCodePoint || is_engine_space(cp))
                    return fail(k, "non-ASCII white space in an escape string is not supported");
                k += len - 1;
            }
        }
        return emit(TokenType::EscapeString, i, end);
    }

    // U&"..." or U&'...' with an optional UESCAPE 'c' written after it with
    // only white space between: one token (a quoted name, whose name
    // read_unicode_ident gives, or a string kept as written).
    std::size_t scan_unicode_quoted(std::size_t i, char quote) {
        const bool name = quote == '"';
        std::size_t unused = npos;
        const std::size_t close = quoted_end(i + 3, quote, false, unused);
        if (close == npos) return fail(i, name ? "unterminated quoted identifier" : "unterminated string literal");
        std::size_t end = close;
        char escape = '\\';
        std::size_t j = skip_blanks(close);
        if (j + 7 <= n_ && detail::is_one_of(sql_.substr(j, 7), {"uescape"}) && !kWordChar[byte_at(j + 7)]) {
            j = skip_blanks(j + 7);
            if (at(j) != '\'' || j + 2 >= n_ || s_[j + 2] != '\'' || at(j + 3) == '\'')
                return fail(j, "UESCAPE must be followed by a one-character string literal");
            escape = s_[j + 1];
            if (is_bad_unicode_escape_char(escape))
                return fail(j + 1, name ? "invalid Unicode escape in a quoted identifier"
                                        : "invalid Unicode escape in a string literal");
            end = j + 3;
        }
        std::string text;
        if (std::optional<std::size_t> bad = read_unicode_escapes(sql_.substr(i + 3, close - 1 - (i + 3)), quote, escape, text))
            return fail(i + 3 + *bad, name ? "invalid Unicode escape in a quoted identifier"
                                           : "invalid Unicode escape in a string literal");
        if (!name) return emit(TokenType::RawString, i, end);
        if (text.empty()) return fail(i, "zero-length quoted identifier");
        return emit(TokenType::QuotedIdent, i, end);
    }
    // Past the spaces, tabs, newlines, carriage returns and form feeds at j.
    std::size_t skip_blanks(std::size_t j) const {
        while (j < n_ && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\n' || s_[j] == '\r' || s_[j] == '\f')) ++j;
        return j;
    }

    // $$...$$ or $tag$...$tag$ at i, whose opening tag ends before `body`.
    std::size_t scan_dollar_string(std::size_t i, std::size_t body) {
        const std::string_view tag = sql_.substr(i, body - i);
        const std::size_t close = sql_.find(tag, body);
        if (close == npos) return fail(i, "unterminated dollar-quoted string");
        // Printed in single quotes, a backslash would become an escape.
        if (rules_.backslash_in_quotes) {
            const std::size_t slash = sql_.substr(0, close).find('\\', body);
            if (slash != npos) return fail(slash, "backslash escapes in quotes are not supported");
        }
        return emit(TokenType::DollarString, i, close + tag.size());
    }

    // ---- Numbers

    // 12, 1.5, .5, 1e-3, 0x1F, 1_000: a run of digits, as the dialect writes
    // them, that no word character follows.
    std::size_t scan_number(std::size_t i) {
        std::size_t j = i;
        if (rules_.hex_numbers && s_[j] == '0' && (at(j + 1) == 'x' || at(j + 1) == 'X') && kHexDigit[byte_at(j + 2)]) {
            j = digits_end(j + 2, kHexDigit);
        } else {
            j = digits_end(j, kDecimalDigit);
            if (j < n_ && s_[j] == '.' && at(j + 1) != '.') j = digits_end(j + 1, kDecimalDigit);
            if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
                std::size_t k = j + 1;
                if (at(k) == '+' || at(k) == '-') ++k;
                if (is_digit(at(k))) {
                    while (k < n_ && is_digit(s_[k])) ++k;
                    j = k;
                }
            }
        }
        // `1e`, `1ea`, `0b1`, `1_000` where the engine has no digit
        // separators: engines refuse them or read one word.
        if (j < n_ && kWordChar[byte(j)] && (byte(j) < 0x80 || !is_unicode_space(j)))
            return fail(i, "trailing junk after numeric literal");
        return emit(TokenType::Number, i, j);
    }
    // Past the digits at j, and the separators between two of them.
    std::size_t digits_end(std::size_t j, const std::array<bool, 256>& digit) const {
        while (j < n_ && (digit[byte(j)] || (rules_.digit_separators && s_[j] == '_' && j + 1 < n_ && digit[byte(j + 1)])))
            ++j;
        return j;
    }

    // ---- Parameters

    // ?, ?1
    std::size_t scan_mark_parameter(std::size_t i) {
        std::size_t j = i + 1;
        while (j < n_ && is_digit(s_[j])) ++j;
        return emit(TokenType::Parameter, i, j);
    }

    // :name, @name or $name (SQLite's): the name runs on as a word does.
    std::size_t scan_name_parameter(std::size_t i) {
        const std::size_t end = word_end(i + 1);
        if (end == kFailed) return kFailed;
        if (end == i + 1 && s_[i] == '$') return unexpected(i);
        return emit(TokenType::Parameter, i, end);
    }

    // A parameter or dollar-quoted string starting with $.
    std::size_t scan_dollar(std::size_t i) {
        if (rules_.parameters == Parameters::Named) return scan_name_parameter(i);  // $a$b is one name
        const std::size_t j = name_end(i + 1, kAsciiTagChar);
        if (j == kFailed) return kFailed;
        if (rules_.dollar_quotes && j < n_ && s_[j] == '$' && (j == i + 1 || !is_digit(s_[i + 1])))
            return scan_dollar_string(i, j + 1);
        if (j == i + 1) return unexpected(i);
        return emit(TokenType::Parameter, i, j);
    }

    // ---- Operators and punctuation

    std::size_t scan_colon(std::size_t i) {
        if (rules_.parameters == Parameters::Named && is_letter(byte_at(i + 1))) return scan_name_parameter(i);
        if (at(i + 1) == ':') return emit(TokenType::DoubleColon, i, i + 2);
        if (at(i + 1) == '=') return emit(TokenType::ColonEquals, i, i + 2);
        return emit(TokenType::Colon, i, i + 1);
    }

    std::size_t scan_operator(std::size_t i) {
        const char c = s_[i];
        if (rules_.refused_operator_chars.find(c) != npos && !(c == '!' && at(i + 1) == '=')) return unexpected(i);
        const std::size_t len =
            rules_.operators == Operators::Runs ? operator_run_length(i) : symbol_operator_length(sql_, i);
        if (len == 2 && c == '=' && s_[i + 1] == '>') return emit(TokenType::FatArrow, i, i + 2);
        return emit(TokenType::Operator, i, i + len);
    }

    // PostgreSQL's rule: the longest run of operator characters, stopping
    // before a comment opener (and a ? that is a parameter); a run that ends
    // in + or - drops them unless it holds one of ~ ! @ # % ^ & | ` ?.
    std::size_t operator_run_length(std::size_t i) const {
        const bool marks = rules_.parameters != Parameters::Dollar;
        std::size_t j = i + 1;
        while (j < n_ && kOperatorRunChars[byte(j)] && !(s_[j] == '-' && at(j + 1) == '-') &&
               !(s_[j] == '/' && at(j + 1) == '*') && !(s_[j] == '?' && marks))
            ++j;
        std::size_t len = j - i;
        if (len > 1 && (s_[i + len - 1] == '+' || s_[i + len - 1] == '-')) {
            bool keeps_sign = false;
            for (std::size_t k = i; k < i + len; ++k)
                if (kRunKeepsSign[byte(k)]) keeps_sign = true;
            if (!keeps_sign)
                while (len > 1 && (s_[i + len - 1] == '+' || s_[i + len - 1] == '-')) --len;
        }
        return len;
    }

    // ---- Tokens and errors

    std::size_t emit(TokenType type, std::size_t start, std::size_t end, Keyword kw = Keyword::None,
                     std::uint8_t refused = 0) {
        out_.push_back(Token{type, refused, kw, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start)});
        return end;
    }

    // The one way a scanner reports a lexical error, at byte `offset`: the
    // first one reported ends the pass.
    std::size_t fail(std::size_t offset, std::string message) {
        error_ = lex_error(sql_, static_cast<std::uint32_t>(offset), std::move(message));
        return kFailed;
    }
    // A byte at i that starts no token here.
    std::size_t unexpected(std::size_t i) {
        static const char digits[] = "0123456789abcdef";
        const unsigned char c = byte(i);
        const std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c))
                                                          : std::string{'\\', 'x', digits[c >> 4], digits[c & 0xf]};
        return fail(i, "unexpected character '" + shown + "'");
    }

    unsigned char byte(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }
    char at(std::size_t k) const { return k < n_ ? s_[k] : '\0'; }
    unsigned char byte_at(std::size_t k) const { return static_cast<unsigned char>(at(k)); }

    const std::string_view sql_;
    const char* const s_;
    const std::size_t n_;
    const Dialect dialect_;
    const LexRules& rules_;
    std::vector<Token>& out_;
    const KeywordTable& keywords_;
    std::optional<ParseError> error_;
};

}  // namespace

std::optional<ParseError> tokenize(std::string_view sql, Dialect dialect, std::vector<Token>& out) {
    out.clear();
    if (out.capacity() < sql.size() / 4 + 8) out.reserve(sql.size() / 4 + 8);
    return Lexer(sql, dialect, out).run();
}

}  // namespace vsql
