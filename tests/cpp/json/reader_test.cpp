/*
 * Checks the vjson reader at two levels: validate, which runs over a whole text and reports the
 * first syntax error, and Reader, whose typed calls pull out a string, a number or an unsigned
 * 64-bit integer. Most checks compare the complete error text, with line and column, so both
 * wording and position are part of what is fixed here. Successful reads of strings and numbers are
 * followed by end_document, which confirms that the value used up the whole text. After a failed
 * read the tests take the details from the reader's error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "vjson/messages.h"
#include "vjson/reader.h"

namespace {

struct SyntaxCase {
    std::string text;
    std::string display;  // empty: the text is well-formed
};

// The error is optional, and its absence becomes an empty string, so well-formed and faulty texts
// can share one table and one comparison.
std::string validate_display(const std::string& text) {
    auto err = vjson::validate(text);
    return err ? err->display() : std::string();
}

TEST(JsonReaderSyntax, MessagesAndPositions) {
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[x]", "expected value at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 , ]", "trailing comma at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12G4")", "invalid escape at line 1 column 6"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"falsy", "expected ident at line 1 column 5"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"[\n1,\n x]", "expected value at line 3 column 2"},
        {"\r\n\t [1] ", ""},
        {R"({"a":[1,-2.5e-3,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"],"b":{}})", ""},
        {"1e400", ""},  // skipped numbers are checked for syntax only
        {"-0", ""},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_display(c.text), c.display) << "input: " << c.text;
}

TEST(JsonReaderSyntax, ColumnsCountBytes) {
    // "é" is two bytes: the `x` is at byte column 7.
    EXPECT_EQ(validate_display("[\"\xc3\xa9\",x]"), "expected value at line 1 column 7");
}

// Two levels of square brackets give [[]], with nothing inside the innermost pair.
std::string nested(int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

// Two levels give {"a":{"a":1}}. Each level puts five bytes before its value, which the column
// expected by the limit test relies on.
std::string nested_objects(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < levels; ++i) s += "}";
    return s;
}

TEST(JsonReaderSyntax, NestingLimit) {
    // 127 open containers are the most that is accepted. The 128th is refused at its opening
    // bracket, before anything inside it is read.
    EXPECT_EQ(validate_display(nested(127, '[', ']')), "");
    EXPECT_EQ(validate_display(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(validate_display(nested_objects(127)), "");
    // The 128th opening brace is at byte 5 * 127 + 1.
    EXPECT_EQ(validate_display(nested_objects(128)), "recursion limit exceeded at line 1 column 636");
    // Depth is released when containers close: many siblings are fine.
    std::string siblings = "[";
    // Each sibling reaches depth 101 with the outer array counted, which is below the limit. If
    // closing a container did not lower the depth, the second sibling would already exceed it.
    for (int i = 0; i < 1000; ++i) siblings += (i ? "," : "") + nested(100, '[', ']');
    siblings += "]";
    EXPECT_EQ(validate_display(siblings), "");
    // Deep input far beyond the limit stops at the limit without exhausting the stack.
    EXPECT_EQ(validate_display(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderStrings, Unescaping) {
    struct Case {
        std::string text;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"("")", ""},
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
        {"\"caf\xc3\xa9 \\u00e9\"", "caf\xc3\xa9 \xc3\xa9"},
    };
    for (const auto& c : cases) {
        vjson::Reader r(c.text);
        // The old content shows that a read replaces the output and does not append to it; the
        // empty string case would otherwise leave it unchanged unnoticed.
        std::string out = "stale";
        ASSERT_TRUE(r.read_string(out, vjson::msg::kExpectString)) << c.text << ": " << r.error().display();
        EXPECT_TRUE(r.end_document());
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(JsonReaderNumbers, KindsAndValues) {
    // Just the member that belongs to the expected kind is compared; the other two are fillers.
    struct Case {
        std::string text;
        vjson::Number::Kind kind;
        std::uint64_t u;
        std::int64_t s;
        double f;
    };
    using K = vjson::Number::Kind;
    // The kind depends on spelling and range. Whole numbers are Unsigned up to
    // 18446744073709551615 and Signed down to INT64_MIN, and one step beyond either end becomes a
    // Float. A fraction or an exponent makes a Float even when the value is whole, as with 1e3.
    // The text -0 is a Float because an integer could not keep its sign, and 1e-400 underflows to
    // zero without an error.
    const std::vector<Case> cases = {
        {"0", K::Unsigned, 0, 0, 0},
        {"18446744073709551615", K::Unsigned, 18446744073709551615ull, 0, 0},
        {"18446744073709551616", K::Float, 0, 0, 18446744073709551616.0},
        {"-1", K::Signed, 0, -1, 0},
        {"-9223372036854775808", K::Signed, 0, INT64_MIN, 0},
        {"-9223372036854775809", K::Float, 0, 0, -9223372036854775809.0},
        {"-0", K::Float, 0, 0, -0.0},
        {"1.5", K::Float, 0, 0, 1.5},
        {"1e3", K::Float, 0, 0, 1000.0},
        {"1E-2", K::Float, 0, 0, 0.01},
        {"-2.5e+2", K::Float, 0, 0, -250.0},
        {"1e-400", K::Float, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        vjson::Reader r(c.text);
        vjson::Number n;
        ASSERT_TRUE(r.read_number(n)) << c.text << ": " << r.error().display();
        EXPECT_TRUE(r.end_document());
        ASSERT_EQ(n.kind, c.kind) << c.text;
        if (c.kind == K::Unsigned) {
            EXPECT_EQ(n.unsigned_value, c.u) << c.text;
        }
        if (c.kind == K::Signed) {
            EXPECT_EQ(n.signed_value, c.s) << c.text;
        }
        if (c.kind == K::Float) {
            EXPECT_EQ(n.float_value, c.f) << c.text;
            // Equality treats -0.0 and 0.0 as the same, so the sign has to be checked separately.
            EXPECT_EQ(std::signbit(n.float_value), std::signbit(c.f)) << c.text;
        }
    }
    // Reading converts the value, so a number too large for a double fails here, although validate
    // accepts the same text.
    vjson::Reader big("1e400");
    vjson::Number n;
    EXPECT_FALSE(big.read_number(n));
    EXPECT_EQ(big.error().display(), "number out of range at line 1 column 5");
    // This exponent is far too large for a 32-bit integer, and it must still end as out of range
    // and not wrap round to a small value.
    vjson::Reader neg_big("-123.4e99999999999999999999");
    EXPECT_FALSE(neg_big.read_number(n));
    EXPECT_EQ(neg_big.error().message, "number out of range");
}

TEST(JsonReaderNumbers, U64Expectation) {
    struct Case {
        std::string text;
        std::string display;
    };
    // A negative integer is an invalid value, since the type is right but the range is not; other
    // mismatches are an invalid type. Scalars are read first and reported at their end, while
    // arrays and objects are reported before their opening bracket, hence column 1 for [1] after a
    // space and column 0 for {}. Text that starts no value at all gives the syntax error instead.
    const std::vector<Case> cases = {
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"null", "invalid type: null, expected u64 at line 1 column 4"},
        {" [1]", "invalid type: sequence, expected u64 at line 1 column 1"},
        {"{}", "invalid type: map, expected u64 at line 1 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        vjson::Reader r(c.text);
        std::uint64_t v = 0;
        EXPECT_FALSE(r.read_u64(v, vjson::msg::kExpectU64)) << c.text;
        EXPECT_EQ(r.error().display(), c.display) << c.text;
    }
    // The largest 64-bit value must pass, one below the first number in the table that is refused
    // for its size.
    vjson::Reader r("18446744073709551615");
    std::uint64_t v = 0;
    ASSERT_TRUE(r.read_u64(v, vjson::msg::kExpectU64));
    EXPECT_EQ(v, 18446744073709551615ull);
}

TEST(JsonReaderFound, StringsAreQuotedAndEscaped) {
    vjson::Reader r(R"("a\"b\\c\nd\u0001\u007f")");
    std::uint64_t v = 0;
    EXPECT_FALSE(r.read_u64(v, vjson::msg::kExpectU64));
    EXPECT_EQ(r.error().message, "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\\u{7f}\", expected u64");
}

TEST(JsonReaderFound, FirstFaultWins) {
    // The text is not read at all. Each call to fail returns false, so a caller can return its
    // result directly, and a later call leaves the stored error as it was, so the message names
    // the original cause.
    vjson::Reader r("x");
    EXPECT_FALSE(r.fail("first"));
    EXPECT_FALSE(r.fail("second"));
    EXPECT_EQ(r.error().message, "first");
}

}  // namespace
