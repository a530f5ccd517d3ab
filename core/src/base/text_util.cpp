/*
 * Trims, folds and quotes text held as UTF-8 bytes. White space is found by decoding one sequence
 * at a time and testing its code point, and the trimming steps inward from both ends with the same
 * test. Malformed bytes are never white space, so they stop a trim, and the quoted form shows them
 * as escapes. Case folding touches ASCII letters only.
 */
#include "base/text_util.h"

#include <cstdint>

namespace quorvel {

namespace {

bool is_white_space_code_point(std::uint32_t cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    switch (cp) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when malformed).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // The caller must make sure that i is inside s. On a return of 0, cp may hold a partial value,
    // so the length has to be checked first.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b0 < 0x80) { cp = b0; return 1; }
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C2 A0 starts with 0x02, then (0x02 << 6) | 0x20
        // gives 0xA0, the no-break space.
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

}  // namespace

std::size_t white_space_length_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    return (len != 0 && is_white_space_code_point(cp)) ? len : 0;
}

std::size_t white_space_length_before(std::string_view s, std::size_t end) {
    // White space characters are at most three bytes long in UTF-8.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        // The match must be exactly len bytes long, so that the character ends at end and not
        // beyond it. For U+3000 (E3 80 80), lengths 1 and 2 start on a continuation byte and fail;
        // length 3 fits.
        if (white_space_length_at(s, end - len) == len) return len;
    }
    return 0;
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim_unicode_white_space(std::string_view s) {
    // Most texts begin and end with an ASCII character that is not white
    // space; a multi-byte character never ends in an ASCII byte, so such a
    // text has nothing to trim at either end.
    const auto plain = [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !is_white_space_code_point(static_cast<unsigned char>(c));
    };
    if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t len = white_space_length_at(s, begin);
        if (len == 0) break;
        begin += len;
    }
    std::size_t end = s.size();
    // For a text of nothing but white space, begin has already reached the end, so this loop does
    // not run and the result is empty.
    while (end > begin) {
        const std::size_t len = white_space_length_before(s, end);
        if (len == 0) break;
        end -= len;
    }
    return s.substr(begin, end - begin);
}

// An empty text counts as white space only.
bool is_unicode_white_space_only(std::string_view s) { return trim_unicode_white_space(s).empty(); }

// Bytes from 0x80 up stay as they are, so multi-byte characters survive and the length does not
// change.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding ASCII case never changes the length, so texts of different sizes cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string debug_quoted(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {  // a stray byte: show it as its own escape
            cp = static_cast<unsigned char>(s[i]);
            len = 1;
        }
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (len == 1 && cp >= 0x80)) {
            out += "\\u{";
            std::string hex;
            do {
                hex.insert(hex.begin(), kHex[cp & 0xF]);
                cp >>= 4;
            } while (cp != 0);
            out += hex;
            out.push_back('}');
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace quorvel
