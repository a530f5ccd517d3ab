/*
 * Walks the constraint text once, left to right, copying it to the output and swapping an accepted
 * phrase and its operand for a distinct count. preprocess_constraint tracks the parenthesis depth,
 * asks single_quoted_literal_end where a literal stops and asks read_unique_operand whether a
 * dotted name follows a phrase. A phrase that fails one of the checks is copied byte by byte like
 * other text, so the parser sees it as written.
 */
#include "policy/constraint_preprocess.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace quorvel {

namespace {

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Only the text is upper-cased, so `word` must be given in capitals.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = text[pos + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

std::size_t skip_ascii_space(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    return pos;
}

struct Phrase {
    std::string_view words;
    std::string_view comparison;
};

// NOT UNIQUE holds exactly one blank. With two, the scan copies NOT and matches UNIQUE alone,
// giving NOT (COUNT(DISTINCT t.c) = 1) with both blanks kept.
constexpr Phrase kPhrases[] = {{"NOT UNIQUE", "!= 1"}, {"UNIQUE", "= 1"}};

}  // namespace

std::optional<std::size_t> single_quoted_literal_end(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\'') {
            // In 'it''s' opening at 0 the quotes at 3 and 4 are stepped over as a pair and the one
            // at 6 ends the literal, so 7 is returned.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<UniqueOperand> read_unique_operand(std::string_view text, std::size_t start) {
    std::size_t pos = skip_ascii_space(text, start);
    if (pos >= text.size()) return std::nullopt;
    std::vector<std::string> parts;
    // White space is skipped before a part but not before a dot: "t. c" is read as t.c, while "t
    // .c" stops after one part and gives none.
    for (;;) {
        pos = skip_ascii_space(text, pos);
        if (pos >= text.size()) return std::nullopt;
        const char c = text[pos];
        if (c == '"') {
            std::string content;
            std::size_t i = pos + 1;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        content += '"';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                content += text[i++];
            }
            if (!closed) return std::nullopt;
            std::string rendered = "\"";
            for (char ch : content) rendered += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            rendered += '"';
            parts.push_back(std::move(rendered));
            pos = i;
        } else if (is_ascii_letter(c) || c == '_') {
            std::size_t i = pos;
            while (i < text.size() && is_identifier_char(text[i])) ++i;
            parts.emplace_back(text.substr(pos, i - pos));
            pos = i;
        } else {
            return std::nullopt;
        }
        if (pos >= text.size() || text[pos] != '.') break;
        ++pos;
        // A dot must be followed by another part, so "t.c." gives none rather than t.c.
        if (pos >= text.size()) return std::nullopt;
    }
    if (parts.size() < 2) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += '.';
        joined += parts[i];
    }
    return UniqueOperand{std::move(joined), pos};
}

std::string preprocess_constraint(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::int32_t depth = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        const char c = text[p];
        if (c == '\'') {
            // Without a closing quote control falls through and the quote is copied as an ordinary
            // byte, so a phrase after it can still be rewritten.
            if (auto end = single_quoted_literal_end(text, p)) {
                out.append(text.substr(p, *end - p));
                p = *end;
                continue;
            }
        } else if (c == '(') {
            out += c;
            // Held at the limit because signed overflow is undefined.
            if (depth < INT32_MAX) ++depth;
            ++p;
            continue;
        } else if (c == ')') {
            out += c;
            if (depth > INT32_MIN) --depth;
            ++p;
            continue;
        } else if (depth == 0) {
            bool rewritten = false;
            for (const Phrase& phrase : kPhrases) {
                const std::size_t after = p + phrase.words.size();
                if (!iequals_at(text, p, phrase.words)) continue;
                // The phrase must be a whole word followed by white space: "my_UNIQUE t.c" and
                // "UNIQUE(t.c)" stay as written.
                if (p > 0 && is_identifier_char(text[p - 1])) continue;
                if (after < text.size() && !is_ascii_space(text[after])) continue;
                auto operand = read_unique_operand(text, after);
                if (!operand) continue;
                // The outer parentheses keep the comparison one operand beside whatever operators
                // surround it.
                out += "(COUNT(DISTINCT ";
                out += operand->rendered;
                out += ") ";
                out += phrase.comparison;
                out += ")";
                // In "UNIQUE t.c AND x" the operand ends at 10, so copying resumes at the blank
                // before AND.
                p = operand->end;
                rewritten = true;
                break;
            }
            if (rewritten) continue;
        }
        out += c;
        ++p;
    }
    return out;
}

}  // namespace quorvel
