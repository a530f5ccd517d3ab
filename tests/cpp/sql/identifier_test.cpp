/*
 * Checks how identifiers are printed, parsed and compared, with the focus on when a name needs
 * quotes. Names built in code without a quote style go through the printer, which leaves plain and
 * dotted names bare and quotes the rest; the same table is then used for aliases that must survive
 * printing and parsing. Other tests cover keywords used as qualifiers, names whose quote style is
 * given or parsed, and what equality counts as a difference.
 */
#include <gtest/gtest.h>

#include "sql_test_util.h"

namespace {

// An input and its exact printed form. The input is a lone identifier in kBare and a whole
// statement in the keyword qualifier test.
struct IdentCase {
    const char* text;
    const char* printed;
};

// Texts of identifiers without a quote style, as builders make them.
const IdentCase kBare[] = {
    {"orders", "orders"},
    {"_x$1", "_x$1"},
    {"Total", "Total"},
    {"main.orders", "main.orders"},
    {"\"My Table\".c", "\"My Table\".c"},
    {"caf\xc3\xa9", "caf\xc3\xa9"},
    {"user", "user"},                    // unreserved in the DuckDB grammar
    {"__quorvel_filter_agg_1", "__quorvel_filter_agg_1"},
    {"o x", "\"o x\""},
    {"", "\"\""},
    {"1x", "\"1x\""},
    {"a\"b", "\"a\"\"b\""},
    {"\"", "\"\"\"\""},
    {"x--", "\"x--\""},
    {"x; DROP TABLE t", "\"x; DROP TABLE t\""},
    {"a)", "\"a)\""},
    {"count_*", "\"count_*\""},
    {"a,b", "\"a,b\""},
    {"a.", "\"a.\""},
    {".a", "\".a\""},
    {"select", "\"select\""},
    {"ORDER", "\"ORDER\""},
    {"s.from", "\"s.from\""},
    {"left", "\"left\""},
    // words another grammar refuses as names: SQLite's, ClickHouse's
    {"index", "\"index\""},
    {"Values", "\"Values\""},
    {"main.set", "\"main.set\""},
    {"top", "\"top\""},
};

// A dotted text stays bare only if all its parts can. Otherwise the whole text is quoted as a
// single name: main.set becomes "main.set" with the dot inside the quotes, not main."set".
TEST(Identifier, PrintingRule) {
    for (const IdentCase& c : kBare) {
        SCOPED_TRACE(c.text);
        vsql::Ident id(c.text);
        EXPECT_EQ(vsql::to_sql(id), c.printed);
    }
}

// With keyword qualifiers (a policy's texts), a keyword before a dot and a
// name qualifies it; the DuckDB grammar reads no such name otherwise.
TEST(Identifier, KeywordQualifiers) {
    // The last case holds both readings of one word: default before a dot is a qualifier and gets
    // quotes, while default alone stays the keyword and prints as DEFAULT.
    const IdentCase cases[] = {
        {"SELECT default.orders.amount > 1", "SELECT \"default\".orders.amount > 1"},
        {"SELECT select.from.\"order\"", "SELECT \"select\".\"from\".\"order\""},
        {"SELECT values.set + case.x", "SELECT \"values\".\"set\" + \"case\".x"},
        {"SELECT f(default.t.a), default", "SELECT f(\"default\".t.a), DEFAULT"},
    };
    for (const IdentCase& c : cases) {
        SCOPED_TRACE(c.text);
        vsql::ParseOptions options;
        options.keyword_qualifiers = true;
        auto r = vsql::parse(c.text, options);
        ASSERT_TRUE(r.ok()) << r.error->display();
        EXPECT_EQ(vsql::to_sql(*r.statements.at(0)), c.printed);
        auto plain = vsql::parse(c.text, vsql::Dialect::DuckDb);
        // Shows that the option makes the difference: without it the text must fail to parse or
        // print otherwise. The order of the two tests matters, as statements.at(0) throws when
        // there is no statement.
        EXPECT_TRUE(!plain.ok() || vsql::to_sql(*plain.statements.at(0)) != c.printed);
    }
}

// An explicit style is kept even where the name needs no quotes, as with plain. Inside the name
// the closing character is doubled, so a]b in brackets becomes [a]]b].
TEST(Identifier, QuoteStylesKeptAndDoubled) {
    EXPECT_EQ(vsql::to_sql(vsql::Ident("a\"b", vsql::QuoteStyle::Double)), "\"a\"\"b\"");
    EXPECT_EQ(vsql::to_sql(vsql::Ident("a`b", vsql::QuoteStyle::Backtick)), "`a``b`");
    EXPECT_EQ(vsql::to_sql(vsql::Ident("a]b", vsql::QuoteStyle::Bracket)), "[a]]b]");
    EXPECT_EQ(vsql::to_sql(vsql::Ident("plain", vsql::QuoteStyle::Double)), "\"plain\"");
}

// A builder-made alias never changes what the statement does: the printed
// statement parses back to one projection item with exactly that alias.
TEST(Identifier, BuiltAliasesParseBackAsOneName) {
    for (const IdentCase& c : kBare) {
        std::string text = c.text;
        // A text such as main.orders prints bare with its dot, and an alias can be only one name,
        // so it could not be read back here.
        if (text.find('.') != std::string::npos && vsql::is_sql_name(text)) continue;  // dotted names print as parts
        SCOPED_TRACE(text);
        auto s = sqltest::parse_one("select 1 as a from t");
        ASSERT_TRUE(s);
        // The casts are unchecked and hold only because the text parsed above is a plain select.
        auto& sel = static_cast<vsql::Select&>(*static_cast<vsql::QueryStatement&>(*s).query->body);
        sel.projection[0].alias = vsql::Ident(text);
        std::string printed = vsql::to_sql(*s);
        auto again = vsql::parse(printed);
        ASSERT_TRUE(again.ok()) << printed;
        // Unquoted, the alias "x; DROP TABLE t" would end the select and begin a second statement.
        ASSERT_EQ(again.statements.size(), 1u) << printed;
        auto& sel2 = static_cast<vsql::Select&>(*static_cast<vsql::QueryStatement&>(*again.statements[0]).query->body);
        // Unquoted, "a,b" would turn into an alias a and a second item b.
        ASSERT_EQ(sel2.projection.size(), 1u) << printed;
        ASSERT_TRUE(sel2.projection[0].alias) << printed;
        EXPECT_EQ(sel2.projection[0].alias->value, text);
        // The built alias has no quote style, while the parsed one is marked as double quoted
        // wherever the printer had to add quotes. Equality has to accept that pair, for instance
        // for o x.
        EXPECT_TRUE(vsql::equal(*s, *again.statements[0])) << printed;
    }
}

TEST(Identifier, ParsedQuoteStyles) {
    auto s = sqltest::parse_one("select \"A\"\"b\".c, d from \"S\".t");
    ASSERT_TRUE(s);
    auto& c = static_cast<const vsql::CompoundIdentifier&>(sqltest::first_item(*s));
    ASSERT_EQ(c.parts.size(), 2u);
    // The value is stored without the outer quotes and with the doubled quote reduced to one; the
    // printer doubles it again below.
    EXPECT_EQ(c.parts[0].value, "A\"b");
    EXPECT_EQ(c.parts[0].quote, vsql::QuoteStyle::Double);
    EXPECT_EQ(c.parts[1].quote, vsql::QuoteStyle::None);
    EXPECT_EQ(c.parts[0].pos.line, 1u);
    // The position is that of the opening quote, right after the seven characters of "select ".
    EXPECT_EQ(c.parts[0].pos.column, 8u);
    EXPECT_EQ(vsql::to_sql(*s), "SELECT \"A\"\"b\".c, d FROM \"S\".t");
}

TEST(Identifier, ReservedWordsAfterDotAndAs) {
    // a bare reserved word in label position prints quoted and still
    // compares equal to the parsed tree
    auto s = sqltest::parse_one("select t.select, 1 as order from s.case");
    ASSERT_TRUE(s);
    EXPECT_EQ(vsql::to_sql(*s), "SELECT t.\"select\", 1 AS \"order\" FROM s.\"case\"");
    sqltest::expect_round_trip(*s);
}

// The first two texts differ in keyword case, spacing and line breaks, none of which may count.
// The third changes a literal and the fourth only adds quotes to a name, and each must compare as
// different.
TEST(Identifier, EqualityIgnoresPositions) {
    auto a = sqltest::parse_one("select a,b from t where x=1");
    auto b = sqltest::parse_one("SELECT a,\n  b\nFROM   t WHERE x = 1");
    auto c = sqltest::parse_one("select a, b from t where x = 2");
    auto d = sqltest::parse_one("select \"a\", b from t where x = 1");
    // All four are dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(a && b && c && d);
    EXPECT_TRUE(vsql::equal(*a, *b));
    EXPECT_FALSE(vsql::equal(*a, *c));
    EXPECT_FALSE(vsql::equal(*a, *d));  // quote style counts
}

}  // namespace
