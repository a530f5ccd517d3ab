// Request reading for the line-oriented drivers: each line of stdin is one
// request whose fields are separated by tabs, and each request gets one
// answer line.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::tool_requests {

// The pieces of text between separators; a trailing separator adds no empty
// piece, and an empty text has none.
inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, separator)) out.push_back(piece);
    return out;
}

// Reads the next request line from stdin into its tab-separated fields;
// false at the end of the input.
inline bool next_request(std::vector<std::string>& fields) {
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    fields = split(line, '\t');
    return true;
}

// An answer: "ok\t<text>" or "error\t<text>".
struct Answer {
    std::string text;
    bool ok = false;
};

inline Answer error(std::string message) { return {std::move(message), false}; }

// Answers every request with `answer(fields)`, an empty line with an error.
template <typename Answerer>
int serve_answers(Answerer&& answer) {
    std::vector<std::string> fields;
    while (next_request(fields)) {
        const Answer a = fields.empty() ? error("empty request") : answer(fields);
        std::cout << (a.ok ? "ok\t" : "error\t") << a.text << "\n";
    }
    return 0;
}

}  // namespace quorvel::tool_requests
