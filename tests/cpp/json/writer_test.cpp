/*
 * Checks the exact text vjson::Writer produces, the errors it keeps when calls come in a wrong
 * order, and the formatting of doubles. One call sequence, write_sample, is run through both
 * layouts so that they differ in whitespace alone. Strings and doubles are also read back with
 * vjson::Reader, which ties the two halves of the library together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vjson/number.h"
#include "vjson/reader.h"
#include "vjson/writer.h"

namespace {

// Inside an object each value follows its own key call, and each begin has its matching end; the
// writer places commas and line breaks by itself. The large integer is 2^64 - 1, the top of the
// unsigned 64-bit range, which a signed or double path could not carry exactly.
void write_sample(vjson::Writer& w) {
    w.begin_object();
    w.key("a");
    w.string("x");
    w.key("empty_list");
    w.begin_array();
    w.end_array();
    w.key("empty_map");
    w.begin_object();
    w.end_object();
    w.key("list");
    w.begin_array();
    w.integer(-1);
    w.unsigned_integer(18446744073709551615ull);
    w.number(1.5);
    w.boolean(true);
    w.null();
    w.begin_object();
    w.key("k");
    w.optional_string(std::nullopt);
    w.end_object();
    w.end_array();
    w.end_object();
}

TEST(JsonWriter, PrettyLayout) {
    vjson::Writer w;
    write_sample(w);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"a\": \"x\",\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"list\": [\n"
              "    -1,\n"
              "    18446744073709551615,\n"
              "    1.5,\n"
              "    true,\n"
              "    null,\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(JsonWriter, CompactLayout) {
    vjson::Writer w(vjson::Writer::Layout::Compact);
    write_sample(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.text(),
              R"({"a":"x","empty_list":[],"empty_map":{},"list":[-1,18446744073709551615,1.5,true,null,{"k":null}]})");
    vjson::Writer names(vjson::Writer::Layout::Compact);
    names.string_array(std::vector<std::string>{"orders.amount", "region"});
    EXPECT_EQ(names.text(), R"(["orders.amount","region"])");
}

TEST(JsonWriter, EmptyContainersAtTopLevel) {
    vjson::Writer a;
    a.begin_array();
    a.end_array();
    EXPECT_TRUE(a.ok());
    EXPECT_EQ(a.text(), "[]");
    vjson::Writer o;
    o.begin_object();
    o.end_object();
    EXPECT_EQ(o.text(), "{}");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vjson::quote_string(c.value), c.json);
        // Everything written reads back to the same text.
        vjson::Reader r(c.json);
        std::string back;
        ASSERT_TRUE(r.read_string(back, "a string")) << r.error().display();
        EXPECT_EQ(back, c.value);
    }
}

// Each block uses a new Writer because an error stays with the object. A specific misuse wins over
// the general "incomplete" state: after the stray key nothing has been written, yet the key error
// is the one reported. A writer that is merely unfinished, or was never used, is not ok either.
TEST(JsonWriter, Misuse) {
    {
        vjson::Writer w;
        w.key("k");
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.error(), "a key can only be written inside an object");
    }
    {
        vjson::Writer w;
        w.begin_object();
        w.string("v");
        EXPECT_EQ(w.error(), "an object member needs a key before its value");
    }
    {
        vjson::Writer w;
        w.begin_array();
        w.end_object();
        EXPECT_EQ(w.error(), "closing bracket without a matching opening one");
    }
    {
        vjson::Writer w;
        w.begin_array();
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.error(), "the document is incomplete");
    }
    {
        vjson::Writer w;
        w.null();
        w.null();
        EXPECT_EQ(w.error(), "a document holds exactly one value");
    }
    {
        vjson::Writer w;
        EXPECT_EQ(w.error(), "the document is incomplete");
    }
}

TEST(JsonNumbers, ShortestFormat) {
    struct Case {
        double value;
        std::string text;
    };
    // Plain notation runs from 1e-5 up to below 1e16, and exponents take over outside it, so 1e15
    // keeps all its digits while 1e16 and 1e-6 do not. Whole values carry ".0". Texts are compared
    // because 0.0 == -0.0 would hide a lost sign.
    const std::vector<Case> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {1000.0, "1000.0"},
        {0.1, "0.1"},
        {12.34, "12.34"},
        {0.001, "0.001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(vjson::format_double(c.value), c.text);
}

TEST(JsonNumbers, WrittenDoublesReadBack) {
    const std::vector<double> values = {0.1, 1.0 / 3, 2.0 / 3e200, 6.02214076e23, -4.9e-324, 1e22, 9007199254740993.0,
                                        123.456, 1e-5, 1e21};
    for (double v : values) {
        vjson::Writer w(vjson::Writer::Layout::Compact);
        w.number(v);
        vjson::Reader r(w.text());
        vjson::Number n;
        ASSERT_TRUE(r.read_number(n)) << w.text();
        // The kind must stay Float even for whole values such as 1e22; text that looked like an
        // integer would come back as another kind. 9007199254740993 is 2^53 + 1 and is already
        // rounded by the literal, so the comparison is with the stored double.
        ASSERT_EQ(n.kind, vjson::Number::Kind::Float) << w.text();
        EXPECT_EQ(n.float_value, v) << w.text();
    }
    // JSON has no spelling for infinity or NaN, so both become null and the array goes on.
    vjson::Writer w(vjson::Writer::Layout::Compact);
    w.begin_array();
    w.number(std::numeric_limits<double>::infinity());
    w.number(std::nan(""));
    w.end_array();
    EXPECT_EQ(w.text(), "[null,null]");
}

}  // namespace
