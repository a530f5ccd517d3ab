// Errors of the SQL lexer and parser.
#pragma once

#include <cstdint>
#include <string>

namespace vsql {

struct ParseError {
    enum class Kind : std::uint8_t {
        Tokenizer,       // unterminated string, comment or quoted identifier, bad character
        Parser,          // the grammar rejected the token stream
        RecursionLimit,  // nesting deeper than the parser's limit
    };

    Kind kind = Kind::Parser;
    std::string message;  // "recursion limit exceeded" for RecursionLimit
    std::uint32_t line = 0;    // 1-based position where the fault was found
    std::uint32_t column = 0;  // 1-based, counted in bytes

    // "sql parser error: {message}"
    std::string display() const { return "sql parser error: " + message; }
};

}  // namespace vsql
