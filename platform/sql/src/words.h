// Case-insensitive membership of a word in a small list of lower-case words.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace vsql::detail {

// Only `word` is folded, so an entry with an upper-case letter can never match. Folding is ASCII
// only: 'S' (83) plus 32 gives 's' (115), and other bytes compare as they are. An empty list gives
// false.
inline bool is_one_of(std::string_view word, std::span<const std::string_view> lower_words) {
    for (std::string_view w : lower_words) {
        // Equal lengths keep word[i] in range below.
        if (w.size() != word.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < w.size() && same; ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            same = c == w[i];
        }
        if (same) return true;
    }
    return false;
}

inline bool is_one_of(std::string_view word, std::initializer_list<std::string_view> lower_words) {
    return is_one_of(word, std::span<const std::string_view>(lower_words.begin(), lower_words.size()));
}

}  // namespace vsql::detail
