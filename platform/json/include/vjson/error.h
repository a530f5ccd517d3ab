// The error of the JSON reader: a message and the position where reading
// stopped (see messages.h for how lines and columns are counted).
#pragma once

#include <cstdint>
#include <string>

namespace vjson {

struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    Position position;

    // "{message} at line {line} column {column}".
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace vjson
