// A streaming recursive-descent JSON reader over UTF-8 text. It reads one
// token at a time on behalf of a typed caller (see record.h), which states
// what it expects at each place, so that a fault names what was found, what
// was expected, and where (messages.h).
//
// Every operation skips the white space before its token (space, tab, line
// feed, carriage return), returns false on a fault and then keeps the first
// fault in error(); after a fault the reader must not be used further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vjson/error.h"
#include "vjson/number.h"

namespace vjson {

// Arrays and objects may nest this many levels deep; one more fails.
inline constexpr int kMaxNesting = 127;

class Reader {
public:
    static constexpr int kEnd = -1;

    explicit Reader(std::string_view text) : text_(text) {}

    // ---- Looking ahead -------------------------------------------------
    // Skips white space and returns the next byte, or kEnd at the end.
    int peek();

    // ---- Faults ----------------------------------------------------------
    bool failed() const { return error_.has_value(); }
    const Error& error() const { return *error_; }
    // A fault at the bytes taken so far.
    bool fail(std::string message);
    // A fault at the byte looked at by peek() (or at the end of the text).
    bool fail_at_peek(std::string message);
    // "invalid type: {found}, expected {expected}" for the value ahead; reads
    // a scalar to describe it (and reports its own syntax faults instead).
    bool fail_invalid_type(std::string_view expected);
    // The value ahead must start; "EOF while parsing a value" otherwise.
    bool expect_value_start();

    // ---- Scalars ---------------------------------------------------------
    bool read_string(std::string& out, std::string_view expected);
    bool read_u64(std::uint64_t& out, std::string_view expected);
    bool read_bool(bool& out, std::string_view expected);
    // Reads any number token (the next byte must be '-' or a digit).
    bool read_number(Number& out);
    // If a null is ahead, reads it and sets is_null; otherwise reads nothing.
    bool read_null_if_present(bool& is_null);
    // Reads a null or fails with "invalid type: {found}, expected {expected}".
    bool read_null(std::string_view expected);

    // ---- Arrays ----------------------------------------------------------
    // Enters the array ahead, or fails with an invalid type naming expected.
    bool begin_array(std::string_view expected);
    // Enters the array ahead (peek() returned '['), checking the nesting.
    bool enter_array();
    // Moves to the next element: has is false at the closing bracket, which
    // is left for end_array(). first starts true and is kept by the caller.
    bool next_element(bool& first, bool& has);
    // Takes the closing bracket; anything else left in the array fails with
    // "trailing characters" (or "trailing comma").
    bool end_array();

    // ---- Objects ---------------------------------------------------------
    bool begin_object(std::string_view expected);
    bool enter_object();
    // Reads the next key into *key (or skips it when key is null); has is
    // false at the closing brace. The colon is read by read_colon().
    bool next_key(std::string* key, bool& first, bool& has);
    bool read_colon();
    bool end_object();

    // ---- Whole values ----------------------------------------------------
    // Skips one well-formed value of any kind, without recursion.
    bool skip_value();
    // After the document's value: only white space may follow.
    bool end_document();

    std::size_t offset() const { return pos_; }
    int depth() const { return depth_; }

private:
    Position position_at(std::size_t end) const;
    bool parse_string_body(std::string* out);
    bool parse_literal(std::string_view word);  // the first byte is already taken
    bool parse_number(Number* out);
    bool parse_hex4(std::uint32_t& value);
    bool enter_nesting();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::optional<Error> error_;
};

// Reads the one value that makes up text: read(reader) must read it; only
// white space may follow. Returns the fault, if any.
template <class ReadFn>
std::optional<Error> read_document_with(std::string_view text, ReadFn&& read) {
    Reader reader(text);
    if (read(reader) && reader.end_document()) return std::nullopt;
    return reader.error();
}

// Checks that text is exactly one well-formed JSON value.
std::optional<Error> validate(std::string_view text);

}  // namespace vjson
