// Small text helpers shared by the core: Unicode white space, ASCII case
// folding and the quoted-string debug form.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Length in bytes of the Unicode White_Space character starting at s[i], or 0.
std::size_t white_space_length_at(std::string_view s, std::size_t i);
// Length in bytes of a White_Space character ending at s[end-1], or 0.
std::size_t white_space_length_before(std::string_view s, std::size_t end);

bool is_unicode_white_space_only(std::string_view s);
std::string_view trim_unicode_white_space(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// The texts joined with `separator` between them.
template <class Texts>
std::string join_texts(const Texts& texts, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& text : texts) {
        if (!first) out += separator;
        out += text;
        first = false;
    }
    return out;
}

// The text between double quotes, with backslash before '"' and '\\', and
// \t, \r, \n and \u{hex} escapes for other non-printable characters.
std::string debug_quoted(std::string_view s);

}  // namespace quorvel
