// Every text the JSON reader reports, in one place.
//
// An error displays as "{message} at line {L} column {C}".
//
// Position convention
// -------------------
// Lines count from 1; every line feed the reader passes, also one inside a
// string, begins a new line. The column counts, from 1, the bytes of the
// current line that the reader has taken when it finds the fault (bytes, not
// characters: a non-ASCII character counts as its UTF-8 length). So a fault is
// reported at the last byte the reader looked at:
//   - an unexpected byte, or the end of the text, is looked at before the
//     fault is reported: "expected value" for `[x]` is at column 2 (the `x`);
//     at the end of the text the column is that of the last byte;
//   - a token that goes wrong (number, literal, escape, control character) is
//     reported at the byte where it went wrong;
//   - a value of the wrong type is reported after the whole scalar (its last
//     byte); an array or object of the wrong type before its opening bracket
//     (the column of the byte before it);
//   - "missing field" and "invalid length" of a record are reported at the
//     record's closing bracket, "duplicate field" at the closing quote of the
//     repeated key;
//   - "recursion limit exceeded" at the opening bracket of the 128th level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vjson::msg {

// Syntax.
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedObjectEnd = "expected `}`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacterInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// What the typed reader expected ({expected} of the shape messages).
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectUnit = "unit";
std::string expect_struct(std::string_view name);                               // "struct {}"
std::string expect_struct_length(std::string_view name, std::size_t fields);    // "struct {} with {} elements"
std::string expect_array_length(std::size_t length);                            // "an array of length {}"
std::string expect_enum(std::string_view name);                                 // "enum {}"

// What the reader found ({found} of "invalid type" and "invalid value").
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";
inline constexpr std::string_view kExpectNewtypeVariant = "newtype variant";
std::string found_bool(bool value);                 // "boolean `true`"
std::string found_unsigned(std::uint64_t value);    // "integer `5`"
std::string found_signed(std::int64_t value);       // "integer `-5`"
std::string found_float(double value);              // "floating point `1.5`"
std::string found_string(std::string_view value);   // "string \"...\"" (quoted, escaped)

// Shape of the document.
std::string missing_field(std::string_view key);                                // "missing field `{}`"
std::string duplicate_field(std::string_view key);                              // "duplicate field `{}`"
std::string invalid_type(std::string_view found, std::string_view expected);    // "invalid type: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);   // "invalid value: {}, expected {}"
std::string invalid_length(std::size_t length, std::string_view expected);      // "invalid length {}, expected {}"
// "unknown variant `{}`, expected one of `A`, `B`, ..." (names joined by ", ").
std::string unknown_variant(std::string_view found, std::string_view expected_names);

// Writer misuse.
inline constexpr std::string_view kWriterKeyOutsideObject = "a key can only be written inside an object";
inline constexpr std::string_view kWriterValueWithoutKey = "an object member needs a key before its value";
inline constexpr std::string_view kWriterUnbalancedEnd = "closing bracket without a matching opening one";
inline constexpr std::string_view kWriterSecondValue = "a document holds exactly one value";
inline constexpr std::string_view kWriterIncomplete = "the document is incomplete";

}  // namespace vjson::msg
