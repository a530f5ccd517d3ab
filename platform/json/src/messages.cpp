/*
 * Composes the English text of faults from small fragments. The expect_ functions name what the
 * caller wanted, the found_ functions describe the value that was met, and invalid_type,
 * invalid_value and invalid_length join one of each. Error::display then appends the position to a
 * finished message. The functions share no state and can be called in any order.
 */
#include "vjson/messages.h"

#include "vjson/error.h"
#include "vjson/number.h"
#include "utf8.h"

namespace vjson {

std::string Error::display() const {
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

namespace msg {

std::string expect_struct(std::string_view name) { return "struct " + std::string(name); }

std::string expect_struct_length(std::string_view name, std::size_t fields) {
    return "struct " + std::string(name) + " with " + std::to_string(fields) + " elements";
}

std::string expect_array_length(std::size_t length) { return "an array of length " + std::to_string(length); }

std::string expect_enum(std::string_view name) { return "enum " + std::string(name); }

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string found_float(double value) { return "floating point `" + format_double(value) + "`"; }

// Quotes the value with escapes, so that line breaks and control characters in it cannot disturb
// the one-line message.
std::string found_string(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "string \"";
    std::size_t i = 0;
    while (i < value.size()) {
        std::uint32_t cp = 0;
        std::size_t len = detail::utf8_sequence_at(value, i, cp);
        // A length of 0 means that no valid sequence starts here. The byte is then taken alone, so
        // the loop still advances.
        if (len == 0) {
            cp = static_cast<unsigned char>(value[i]);
            len = 1;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                // The last test catches such a lone byte, since a valid code point from 0x80 up
                // takes at least two bytes.
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (len == 1 && cp >= 0x80)) {
                    std::string hex;
                    do {
                        hex.insert(hex.begin(), kHex[cp & 0xF]);
                        cp >>= 4;
                    } while (cp != 0);
                    out += "\\u{" + hex + "}";
                } else {
                    out.append(value.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

// Record and pair readers pass the index of the missing element: a pair holding one string gives
// length 1.
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view found, std::string_view expected_names) {
    return "unknown variant `" + std::string(found) + "`, expected one of " + std::string(expected_names);
}

}  // namespace msg
}  // namespace vjson
