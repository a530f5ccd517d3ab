/*
 * Moves a cursor over the text, with the cursor, the nesting depth and the first fault as the
 * state kept between calls. Scalar reads peek at the next byte to choose a token, then leave the
 * rest to parse_string_body, parse_literal or parse_number. Containers are driven from outside:
 * enter, call next_element, or next_key and read_colon, until has is false, then call the matching
 * end method. skip_value follows the same protocol itself, with its own stack. When the kind is
 * wrong, fail_invalid_type reads the scalar ahead to describe it.
 */
#include "vjson/reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "utf8.h"
#include "vjson/messages.h"

namespace vjson {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, so that parse_hex4 can tell it from the digit 0.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point that is no surrogate; parse_string_body combines or rejects those first.
// U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Treats end as the number of bytes taken, so the column is that of the last byte taken, counted
// in bytes and not in characters. It is 0 right after a line feed. The scan from the start of the
// text costs time in proportion to end, but it runs just when a first fault is stored.
Position Reader::position_at(std::size_t end) const {
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = end - line_start;
    return p;
}

int Reader::peek() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would equal kEnd. The
        // byte is not taken, so peeking again gives the same answer.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return kEnd;
}

bool Reader::fail(std::string message) {
    // A later fault never replaces the first, so callers can simply pass false upwards.
    if (!error_) error_ = Error{std::move(message), position_at(pos_)};
    return false;
}

bool Reader::fail_at_peek(std::string message) {
    // Counts the byte looked at as taken, so a bad first byte is at column 1. The minimum keeps
    // the position inside the text when the end has been reached.
    if (!error_) error_ = Error{std::move(message), position_at(std::min(pos_ + 1, text_.size()))};
    return false;
}

bool Reader::expect_value_start() {
    if (peek() == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    return true;
}

// A scalar is read in full, so the fault is placed at its last byte: for "true" where a string is
// expected, column 4. An array or object is named by its bracket alone and not entered, which
// leaves the cursor before the bracket.
bool Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case kEnd:
            return fail_at_peek(std::string(msg::kEofWhileParsingValue));
        case 'n':
            ++pos_;
            if (!parse_literal("ull")) return false;
            found = msg::kFoundNull;
            break;
        case 't':
            ++pos_;
            if (!parse_literal("rue")) return false;
            found = msg::found_bool(true);
            break;
        case 'f':
            ++pos_;
            if (!parse_literal("alse")) return false;
            found = msg::found_bool(false);
            break;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number n;
            if (!parse_number(&n)) return false;
            found = n.kind == Number::Kind::Unsigned ? msg::found_unsigned(n.unsigned_value)
                    : n.kind == Number::Kind::Signed ? msg::found_signed(n.signed_value)
                                                     : msg::found_float(n.float_value);
            break;
        }
        case '"': {
            ++pos_;
            std::string s;
            if (!parse_string_body(&s)) return false;
            found = msg::found_string(s);
            break;
        }
        case '[':
            found = msg::kFoundSequence;
            break;
        case '{':
            found = msg::kFoundMap;
            break;
        default:
            return fail_at_peek(std::string(msg::kExpectedValue));
    }
    return fail(msg::invalid_type(found, expected));
}

bool Reader::parse_literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ >= text_.size()) return fail(std::string(msg::kEofWhileParsingValue));
        // The byte is taken before it is compared, so the fault position includes the one that
        // differs. What follows the word is not examined here: in "nullx" the x is left for the
        // next structural call to reject.
        if (text_[pos_++] != expected) return fail(std::string(msg::kExpectedIdent));
    }
    return true;
}

bool Reader::parse_hex4(std::uint32_t& value) {
    // With fewer than four bytes left the cursor goes to the end, so the fault is reported there
    // and not at the start of the digits.
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return fail(std::string(msg::kEofWhileParsingString));
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
        if (h < 0) return fail(std::string(msg::kInvalidEscape));
        // Each digit shifts the earlier ones up by four bits: "00e9" ends as 0xE9. Four digits
        // stay below 0x10000, so larger code points need two escapes.
        value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
}

// After the opening quote: reads up to and including the closing quote,
// appending the unescaped text to *out (when out is not null).
bool Reader::parse_string_body(std::string* out) {
    const std::size_t size = text_.size();
    for (;;) {
        // The plain run up to the next quote, backslash, control or non-ASCII byte.
        const std::size_t run = pos_;
        while (pos_ < size) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            // 0x7F counts as plain here, since JSON forbids just the control characters below
            // 0x20.
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        // Copying a whole run at once avoids appending byte by byte. A null out still gets the
        // same checks, which skip_value relies on.
        if (out && pos_ > run) out->append(text_.substr(run, pos_ - run));
        if (pos_ >= size) return fail(std::string(msg::kEofWhileParsingString));

        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) {
            ++pos_;
            return fail(std::string(msg::kControlCharacterInString));
        }
        if (c >= 0x80) {
            std::uint32_t cp = 0;
            // Checks the sequence at the cursor; its bytes are then copied unchanged, and cp is
            // not needed further.
            const std::size_t len = detail::utf8_sequence_at(text_, pos_, cp);
            if (len == 0) {
                ++pos_;
                return fail(std::string(msg::kInvalidCodePoint));
            }
            if (out) out->append(text_.substr(pos_, len));
            pos_ += len;
            continue;
        }

        // A backslash escape.
        ++pos_;
        if (pos_ >= size) return fail(std::string(msg::kEofWhileParsingString));
        const char e = text_[pos_++];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail(std::string(msg::kInvalidEscape));
        }
        if (e != 'u') {
            if (out) out->push_back(plain);
            continue;
        }
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        // The second half of a surrogate pair cannot stand first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(std::string(msg::kLoneTrailingSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= size) return fail(std::string(msg::kEofWhileParsingString));
            if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                return fail(std::string(msg::kLoneLeadingSurrogate));
            pos_ += 2;
            std::uint32_t low = 0;
            if (!parse_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(std::string(msg::kLoneLeadingSurrogate));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
    }
}

// The cursor must already be on a '-' or a digit, because text_[pos_] is read without a bounds
// check. The grammar is checked by hand, and conversion follows once the token is known to be well
// formed.
bool Reader::parse_number(Number* out) {
    const std::size_t size = text_.size();
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= size) return fail(std::string(msg::kEofWhileParsingValue));

    std::uint64_t significand = 0;
    bool overflow = false;
    bool is_float = false;
    const int first = static_cast<unsigned char>(text_[pos_++]);
    if (first == '0') {
        // A leading zero must stand alone before the fraction or exponent: "01" fails at the 1.
        if (pos_ < size && is_digit(text_[pos_])) return fail_at_peek(std::string(msg::kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (pos_ < size && is_digit(text_[pos_])) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so
            // far, a next digit 5 fits exactly (2^64 - 1) and a 6 overflows. After an overflow the
            // digits are still taken, and the token becomes a Float.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        return fail(std::string(msg::kInvalidNumber));
    }
    // Kept for the range decision below, which needs the count of integer digits.
    const std::size_t integer_end = pos_;
    if (pos_ < size && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= size) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
        if (!is_digit(text_[pos_])) return fail_at_peek(std::string(msg::kInvalidNumber));
        while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    }
    std::int64_t exponent = 0;
    bool exponent_negative = false;
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) exponent_negative = text_[pos_++] == '-';
        if (pos_ >= size) return fail(std::string(msg::kEofWhileParsingValue));
        if (!is_digit(text_[pos_++])) return fail(std::string(msg::kInvalidNumber));
        exponent = text_[pos_ - 1] - '0';
        while (pos_ < size && is_digit(text_[pos_])) {
            // Stops growing once it reaches 100000000, so it never exceeds 999999999 and cannot
            // overflow, however many digits follow.
            if (exponent < 100000000) exponent = exponent * 10 + (text_[pos_] - '0');
            ++pos_;
        }
    }
    // Without a target the form alone matters, so a number too large for a double, such as 1e999,
    // passes when skipped.
    if (!out) return true;

    if (!is_float && !overflow) {
        if (!negative) {
            out->kind = Number::Kind::Unsigned;
            out->unsigned_value = significand;
            return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // Zero is left out so that "-0" becomes a Float and keeps its sign. Magnitudes above 2^63
        // fall through to Float as well.
        if (significand != 0 && significand <= kMinMagnitude) {
            out->kind = Number::Kind::Signed;
            // 2^63 does not fit in int64_t, so the lowest value is named directly instead of being
            // negated.
            out->signed_value = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(significand);
            return true;
        }
    }
    out->kind = Number::Kind::Float;
    double value = 0.0;
    const char* first_char = text_.data() + start;
    const char* last_char = text_.data() + pos_;
    // Converts the whole token again, sign included. Integers too large for 64 bits also arrive
    // here and are rounded to the nearest double.
    const auto res = std::from_chars(first_char, last_char, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Out of range either way: an overflow when the number is at least one
        // (decimal exponent of its leading digit not negative), else an underflow to zero.
        std::int64_t leading = 0;
        const std::size_t digits_start = start + (negative ? 1 : 0);
        if (text_[digits_start] != '0') {
            // An integer part of four digits gives 3, as in 1234 = 1.234e3.
            leading = static_cast<std::int64_t>(integer_end - digits_start) - 1;
        } else {
            // Starts after the point and passes the zeros. For "0.001", integer_end is 1 and i
            // stops at 4, giving -3.
            std::size_t i = integer_end + 1;
            while (i < pos_ && text_[i] == '0') ++i;
            leading = -static_cast<std::int64_t>(i - integer_end);
        }
        // "0.001e400" gives -3 + 400 = 397 and fails as too large; "1e-400" gives -400 and becomes
        // zero with its sign kept.
        leading += exponent_negative ? -exponent : exponent;
        if (leading >= 0) return fail(std::string(msg::kNumberOutOfRange));
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
        return fail(std::string(msg::kInvalidNumber));
    }
    out->float_value = value;
    return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c != '"') return fail_invalid_type(expected);
    ++pos_;
    // parse_string_body appends, so old content must go first. If the string turns out faulty, out
    // holds the part decoded so far.
    out.clear();
    return parse_string_body(&out);
}

// Parses any number first and then judges its kind, so out changes on success alone. -5 is an
// invalid value; 1.0, -0 and 18446744073709551616 are Floats and therefore an invalid type.
bool Reader::read_u64(std::uint64_t& out, std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
    Number n;
    if (!parse_number(&n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned:
            out = n.unsigned_value;
            return true;
        case Number::Kind::Signed:
            return fail(msg::invalid_value(msg::found_signed(n.signed_value), expected));
        case Number::Kind::Float:
            break;
    }
    return fail(msg::invalid_type(msg::found_float(n.float_value), expected));
}

bool Reader::read_bool(bool& out, std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c == 't' || c == 'f') {
        ++pos_;
        // Set from the first letter, before the rest of the word is checked, so out may have
        // changed even when false is returned.
        out = c == 't';
        return parse_literal(out ? "rue" : "alse");
    }
    return fail_invalid_type(expected);
}

// Does not skip white space itself, so peek() must have brought the cursor to the number.
bool Reader::read_number(Number& out) { return parse_number(&out); }

bool Reader::read_null_if_present(bool& is_null) {
    // At the end of the text this is false and the call succeeds, leaving the fault to the read
    // that follows.
    is_null = peek() == 'n';
    if (!is_null) return true;
    ++pos_;
    return parse_literal("ull");
}

bool Reader::read_null(std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c != 'n') return fail_invalid_type(expected);
    ++pos_;
    return parse_literal("ull");
}

bool Reader::enter_nesting() {
    // Arrays and objects share this count. The bracket has not been taken yet, so the fault points
    // at it; the enter methods must keep this order.
    if (depth_ >= kMaxNesting) return fail_at_peek(std::string(msg::kRecursionLimitExceeded));
    ++depth_;
    return true;
}

bool Reader::begin_array(std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c != '[') return fail_invalid_type(expected);
    return enter_array();
}

bool Reader::enter_array() {
    if (!enter_nesting()) return false;
    ++pos_;
    return true;
}

// A comma is accepted just between elements. In "[1,2]" the first call clears first, the second
// takes the comma, and the third sees the bracket. In "[,1]" the first call still sets has, and
// the value reader then rejects the comma.
bool Reader::next_element(bool& first, bool& has) {
    has = false;
    int c = peek();
    if (c == ']') return true;
    if (c == ',' && !first) {
        ++pos_;
        c = peek();
        // The comma has been taken, so a bracket here means that "[1,]" was written.
        if (c == ']') return fail_at_peek(std::string(msg::kTrailingComma));
        if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    } else if (c == kEnd) {
        return fail_at_peek(std::string(msg::kEofWhileParsingList));
    } else if (first) {
        first = false;
    } else {
        return fail_at_peek(std::string(msg::kExpectedListCommaOrEnd));
    }
    has = true;
    return true;
}

bool Reader::end_array() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        // Undoes the count made by enter_nesting(). A container left by another route would keep
        // using up a level.
        --depth_;
        return true;
    }
    if (c == ',') {
        // Readers of a fixed number of elements can arrive here with some left. Looking past the
        // comma tells a trailing comma from a surplus element.
        ++pos_;
        c = peek();
        return fail_at_peek(std::string(c == ']' ? msg::kTrailingComma : msg::kTrailingCharacters));
    }
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingList));
    return fail_at_peek(std::string(msg::kTrailingCharacters));
}

bool Reader::begin_object(std::string_view expected) {
    const int c = peek();
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    if (c != '{') return fail_invalid_type(expected);
    return enter_object();
}

bool Reader::enter_object() {
    if (!enter_nesting()) return false;
    ++pos_;
    return true;
}

// Follows the same comma rules as next_element(), then reads the key as well. Since has is set
// last, it stays false whenever the key is faulty.
bool Reader::next_key(std::string* key, bool& first, bool& has) {
    has = false;
    int c = peek();
    if (c == '}') return true;
    if (c == ',' && !first) {
        ++pos_;
        c = peek();
        if (c == '}') return fail_at_peek(std::string(msg::kTrailingComma));
        if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingValue));
    } else if (c == kEnd) {
        return fail_at_peek(std::string(msg::kEofWhileParsingObject));
    } else if (first) {
        first = false;
    } else {
        return fail_at_peek(std::string(msg::kExpectedObjectCommaOrEnd));
    }
    // On either path c is the byte where the key should begin. "{,": the comma met while first is
    // true ends up here and is rejected.
    if (c != '"') return fail_at_peek(std::string(msg::kKeyMustBeAString));
    ++pos_;
    // parse_string_body appends, so a key string reused by the caller must be emptied.
    if (key) key->clear();
    if (!parse_string_body(key)) return false;
    has = true;
    return true;
}

bool Reader::read_colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingObject));
    return fail_at_peek(std::string(msg::kExpectedColon));
}

// After next_key() has reported the end, this just takes the brace and gives back the nesting
// level.
bool Reader::end_object() {
    const int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return true;
    }
    if (c == ',') return fail_at_peek(std::string(msg::kTrailingComma));
    if (c == kEnd) return fail_at_peek(std::string(msg::kEofWhileParsingObject));
    return fail_at_peek(std::string(msg::kTrailingCharacters));
}

// Alternates between two steps: read one scalar or opening bracket, then look for the next value
// in the innermost open container. Levels opened by the caller are already in depth_, so open can
// never exceed it.
bool Reader::skip_value() {
    struct Frame {
        bool object;
        bool first;
    };
    // enter_nesting() bounds the open containers by kMaxNesting.
    std::array<Frame, kMaxNesting> stack;
    int open = 0;
    for (;;) {
        switch (peek()) {
            case kEnd:
                return fail_at_peek(std::string(msg::kEofWhileParsingValue));
            case '[':
                if (!enter_array()) return false;
                // Pushed after enter_array() has succeeded, which keeps the index below
                // kMaxNesting.
                stack[static_cast<std::size_t>(open++)] = Frame{false, true};
                break;
            case '{':
                if (!enter_object()) return false;
                stack[static_cast<std::size_t>(open++)] = Frame{true, true};
                break;
            case '"':
                ++pos_;
                if (!parse_string_body(nullptr)) return false;
                break;
            case 'n':
                ++pos_;
                if (!parse_literal("ull")) return false;
                break;
            case 't':
                ++pos_;
                if (!parse_literal("rue")) return false;
                break;
            case 'f':
                ++pos_;
                if (!parse_literal("alse")) return false;
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9':
                if (!parse_number(nullptr)) return false;
                break;
            default:
                return fail_at_peek(std::string(msg::kExpectedValue));
        }
        // Close finished containers until the next value to read is found.
        for (;;) {
            // No container opened here remains, so the value is complete and those of the caller
            // are untouched.
            if (open == 0) return true;
            // Must be a reference: next_key() and next_element() clear first in the stored frame,
            // and a copy would lose that.
            Frame& frame = stack[static_cast<std::size_t>(open - 1)];
            bool has = false;
            if (frame.object) {
                if (!next_key(nullptr, frame.first, has)) return false;
                if (has) {
                    if (!read_colon()) return false;
                    // Leaves the inner loop with the cursor before the member's value, which the
                    // outer loop reads next.
                    break;
                }
                if (!end_object()) return false;
            } else {
                if (!next_element(frame.first, has)) return false;
                if (has) break;
                if (!end_array()) return false;
            }
            // The closed container is itself a finished value of its parent, so the loop goes on
            // outwards. In "[[1]]" both arrays close after the 1 without another value being read.
            --open;
        }
    }
}

bool Reader::end_document() {
    if (peek() == kEnd) return true;
    return fail_at_peek(std::string(msg::kTrailingCharacters));
}

std::optional<Error> validate(std::string_view text) {
    // Uses skip_value(), so strings and numbers are checked for form but not stored or converted.
    return read_document_with(text, [](Reader& r) { return r.skip_value(); });
}

}  // namespace vjson
