/*
 * Lays out a double as decimal text. std::to_chars supplies the shortest round-trip digits in
 * scientific form, which are split into digits and exponent and then written in one of four
 * layouts, chosen by where the decimal point falls.
 */
#include "vjson/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vjson {

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    std::string out;
    // signbit also catches negative zero, which a comparison with 0 would miss, so it becomes
    // "-0.0".
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0) return out + "0.0";

    // Shortest round-trip digits, taken apart into digits and exponent.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());

    // value = 0.digits * 10^point, with point the position of the decimal
    // point counted from the start of digits.
    const int length = static_cast<int>(digits.size());
    const int point = exp10 + 1;
    const int k = point - length;  // value = digits * 10^k
    // For 1000, digits "1" and point 4 give k = 3, hence "1", "000", ".0". 1e16 has point 17 and
    // goes to scientific form.
    if (k >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // 12.5 has digits "125" and point 2.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.001 has point -2, so two zeros precede "1".
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(point - 1);
    }
    return out;
}

}  // namespace vjson
