// Numbers as the reader sees them and the shortest text of a double.
#pragma once

#include <cstdint>
#include <string>

namespace vjson {

// A JSON number: integers without fraction or exponent stay exact when they
// fit (non-negative ones up to 2^64 - 1 as Unsigned, negative ones down to
// -2^63 as Signed); every other number, "-0" included, is a Float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };

    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
};

// The shortest text that reads back to the same double: plain decimals with
// ".0" for integral values below 1e16 ("1.0", "1000.0", "0.001"), otherwise
// scientific form without "+" ("1e-7", "1.8446744073709552e19").
// Non-finite values give "NaN", "inf" and "-inf".
std::string format_double(double value);

}  // namespace vjson
