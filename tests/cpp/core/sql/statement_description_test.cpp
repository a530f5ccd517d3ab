/*
 * Feeds SQL text to describe_statement_sql and checks which alternative of the
 * StatementDescription variant comes back and what its fields hold. The describe tests go through
 * describe_ok, which turns a parse or description error into a test failure, while refused
 * statements go through error_of, which yields the error text. The expected strings fix where the
 * original spelling survives and where text is printed anew from the syntax tree. The last two
 * tests leave statements aside and build identifier lists by hand, to check that the several ways
 * of turning a name into text agree with one another.
 */
#include "sql/statement_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/identifiers.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using Opt = std::optional<std::string>;

// A failure is recorded without stopping the test, because a function that returns a value cannot
// use ASSERT. The OtherDescription returned in its place then makes a caller that looks for
// another alternative fail as well.
StatementDescription describe_ok(std::string_view sql) {
    auto d = describe_statement_sql(sql);
    if (!d.ok()) {
        ADD_FAILURE() << sql << ": " << display_sql_parse_error(d.error());
        return OtherDescription{};
    }
    return std::move(d).value();
}

// The result refers into the argument, so callers keep the description in a local variable first;
// passing a temporary would leave the reference dangling. The fallback is static for the same
// reason: it has to outlive the call.
const SelectDescription& as_select(const StatementDescription& d) {
    static const SelectDescription empty;
    const auto* s = std::get_if<SelectDescription>(&d);
    if (!s) ADD_FAILURE() << "not a SELECT description";
    return s ? *s : empty;
}

// An accepted statement gives an empty string, so comparing with an expected message also fails
// when the statement was not refused.
std::string error_of(std::string_view sql) {
    auto d = describe_statement_sql(sql);
    if (d.ok()) return "";
    return display_sql_parse_error(d.error());
}

TEST(SqlStatementDescription, PlainSelect) {
    const std::string sql = "select a, b AS Total  FROM t -- note";
    auto d = describe_ok(sql);
    const auto& s = as_select(d);
    ASSERT_EQ(s.projection.size(), 2u);
    EXPECT_EQ(s.projection[0].expression, "a");
    EXPECT_EQ(s.projection[0].alias, std::nullopt);
    EXPECT_EQ(s.projection[1].expression, "b");
    // The alias keeps its capital T although it is unquoted, so no case folding happens here.
    EXPECT_EQ(s.projection[1].alias, Opt("Total"));
    ASSERT_EQ(s.from.size(), 1u);
    EXPECT_EQ(s.from[0].name, "t");
    EXPECT_EQ(s.from[0].alias, std::nullopt);
    ASSERT_EQ(s.from[0].relations.size(), 1u);
    // The relations list already counts t itself, while joins holds just what is attached to it. A
    // lone table therefore has one relation and no joins.
    EXPECT_TRUE(s.from[0].joins.empty());
    EXPECT_FALSE(s.where_text || s.having || s.limit || s.distinct);
    EXPECT_TRUE(s.group_by.empty() && s.order_by.empty() && s.ctes.empty());
    // The field holds the input as given, with its lower-case keyword, double space and trailing
    // comment, and not a reprint of the tree.
    EXPECT_EQ(s.sql, sql);
}

TEST(SqlStatementDescription, NamesAliasesAndStars) {
    auto s_description = describe_ok("SELECT *, o.* FROM \"s\".orders AS \"O\"");
    const auto& s = as_select(s_description);
    ASSERT_EQ(s.projection.size(), 2u);
    EXPECT_EQ(s.projection[0].expression, "*");
    EXPECT_EQ(s.projection[1].expression, "o.*");
    EXPECT_EQ(s.projection[1].alias, std::nullopt);
    // A table name keeps its quotes, so that a quoted part stays distinguishable, but the alias
    // below is the bare value: "O" in quotes becomes O.
    EXPECT_EQ(s.from[0].name, "\"s\".orders");
    EXPECT_EQ(s.from[0].alias, Opt("O"));
}

TEST(SqlStatementDescription, Joins) {
    struct Case {
        const char* from;
        std::vector<std::string> relations;
        std::string join_relation;
        Opt constraint;
    };
    // Relations lists names without aliases, whereas join_relation is the joined item as printed,
    // alias included: u AS x gives u in the first and u AS x in the second. UNNEST appears as a
    // join but not among the relations. An ON condition is printed without its keyword, so ON true
    // becomes TRUE, while USING keeps its keyword and drops the quotes of its columns.
    const std::vector<Case> cases = {
        {"t LEFT JOIN u ON t.id = u.id", {"t", "u"}, "u", "t.id = u.id"},
        {"t JOIN u AS x USING (id, \"K\")", {"t", "u"}, "u AS x", "USING (id, K)"},
        {"t NATURAL JOIN u", {"t", "u"}, "u", "NATURAL"},
        {"t CROSS JOIN u", {"t", "u"}, "u", std::nullopt},
        {"t JOIN (SELECT 1) AS d ON true", {"t", "(SELECT 1)"}, "(SELECT 1) AS d", "TRUE"},
        {"a CROSS JOIN UNNEST(a.xs) AS u", {"a"}, "UNNEST(a.xs) AS u", std::nullopt},
        {"t SEMI JOIN u ON t.k = u.k", {"t", "u"}, "u", "t.k = u.k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto s_description = describe_ok(std::string("SELECT * FROM ") + c.from);
        const auto& s = as_select(s_description);
        // A join extends the FROM item it belongs to and does not add a second item;
        // comma-separated tables do, as the Update test shows.
        ASSERT_EQ(s.from.size(), 1u);
        std::vector<std::string> names;
        for (const auto& r : s.from[0].relations) names.push_back(r.name);
        EXPECT_EQ(names, c.relations);
        ASSERT_EQ(s.from[0].joins.size(), 1u);
        EXPECT_EQ(s.from[0].joins[0].relation, c.join_relation);
        EXPECT_EQ(s.from[0].joins[0].constraint, c.constraint);
    }
    auto d_description = describe_ok("SELECT * FROM (SELECT 1) AS d");
    const auto& d = as_select(d_description);
    // A derived table has no name of its own, so its parenthesised query text stands in, and the
    // alias is kept apart.
    EXPECT_EQ(d.from[0].name, "(SELECT 1)");
    EXPECT_EQ(d.from[0].alias, Opt("d"));
}

TEST(SqlStatementDescription, Clauses) {
    auto a_description = describe_ok("SELECT DISTINCT x FROM t GROUP BY ALL");
    const auto& a = as_select(a_description);
    EXPECT_TRUE(a.distinct);
    // GROUP BY ALL lists no expressions, so an empty group_by does not prove that the clause is
    // absent.
    EXPECT_TRUE(a.group_by.empty());
    auto b_description = describe_ok("WITH c AS (SELECT 1), \"D\" AS (SELECT 2) SELECT * FROM c ORDER BY 1 LIMIT 5");
    const auto& b = as_select(b_description);
    EXPECT_EQ(b.ctes, (std::vector<std::string>{"c", "D"}));
    // Order entries carry the ORDER BY keywords in their text, unlike limit below, which holds
    // just the count.
    EXPECT_EQ(b.order_by, (std::vector<std::string>{"ORDER BY 1"}));
    EXPECT_EQ(b.limit, Opt("5"));
    auto c_description = describe_ok("SELECT DISTINCT ON (k) k, sum(v) FROM t WHERE v>0 GROUP BY k, 2 HAVING sum(v) > 1");
    const auto& c = as_select(c_description);
    // DISTINCT ON sets the same flag as plain DISTINCT.
    EXPECT_TRUE(c.distinct);
    // Clause text is printed from the tree, so v>0 comes back with spaces around the operator.
    EXPECT_EQ(c.where_text, Opt("v > 0"));
    EXPECT_EQ(c.group_by, (std::vector<std::string>{"k", "2"}));
    EXPECT_EQ(c.having, Opt("sum(v) > 1"));
}

TEST(SqlStatementDescription, OtherKinds) {
    struct Case {
        const char* sql;
        const char* kind_prefix;
    };
    // An INSERT is described in detail when its source is a plain SELECT, as in the Insert test.
    // With VALUES or a UNION as the source it falls back to OtherDescription, and so do queries
    // whose body is not a plain SELECT.
    const std::vector<Case> cases = {
        {"SELECT 1 UNION SELECT 2", "query::SetOperation"},
        {"VALUES (1)", "query::Values"},
        {"(SELECT 1)", "query::"},
        {"INSERT INTO t VALUES (1)", "insert"},
        {"INSERT INTO t SELECT 1 UNION SELECT 2", "insert"},
        {"DELETE FROM t", "delete"},
        {"MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN DELETE", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto d = describe_ok(c.sql);
        const auto* other = std::get_if<OtherDescription>(&d);
        ASSERT_TRUE(other);
        // Searching backwards from position 0 can match just at the start, so a result of 0 means
        // that kind begins with the prefix.
        EXPECT_EQ(other->kind.rfind(c.kind_prefix, 0), 0u) << other->kind;
        // Statement words must match in full, whereas the query kinds are pinned by prefix alone.
        // The string_view conversion makes this compare characters and not pointers.
        if (std::string_view(c.kind_prefix) == "insert" || std::string_view(c.kind_prefix) == "delete" ||
            std::string_view(c.kind_prefix) == "other") {
            EXPECT_EQ(other->kind, c.kind_prefix);
        }
        EXPECT_EQ(other->sql, c.sql);
    }
}

TEST(SqlStatementDescription, Insert) {
    auto d = describe_ok("INSERT INTO \"S\".t (a, \"B\") SELECT x, y FROM s");
    const auto* insert = std::get_if<InsertDescription>(&d);
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->table.name, "\"S\".t");
    EXPECT_EQ(insert->table.alias, std::nullopt);
    // Column names lose their quotes, although the table name above keeps them.
    EXPECT_EQ(insert->columns, (std::vector<std::string>{"a", "B"}));
    ASSERT_EQ(insert->source.projection.size(), 2u);
    EXPECT_EQ(insert->source.from[0].name, "s");
    // With no source query there is nothing to describe, and this is reported as an error and not
    // as an OtherDescription.
    EXPECT_EQ(error_of("INSERT INTO t DEFAULT VALUES"), "unsupported query form: insert without source query");
}

TEST(SqlStatementDescription, Update) {
    auto d = describe_ok("UPDATE t AS x SET a = 1, (b, c) = (2, 3) FROM u WHERE t.id = u.id");
    const auto* update = std::get_if<UpdateDescription>(&d);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->table.name, "t");
    EXPECT_EQ(update->table.alias, Opt("x"));
    // A tuple assignment counts as one entry, with both sides kept as parenthesised text, so three
    // assigned columns give two assignments.
    ASSERT_EQ(update->assignments.size(), 2u);
    EXPECT_EQ(update->assignments[0].target, "a");
    EXPECT_EQ(update->assignments[0].value, "1");
    EXPECT_EQ(update->assignments[1].target, "(b, c)");
    EXPECT_EQ(update->assignments[1].value, "(2, 3)");
    ASSERT_EQ(update->from.size(), 1u);
    EXPECT_EQ(update->from[0].name, "u");
    EXPECT_EQ(update->where_text, Opt("t.id = u.id"));
    auto two = describe_ok("UPDATE t SET a = 1 FROM u, w");
    ASSERT_TRUE(std::get_if<UpdateDescription>(&two));
    EXPECT_EQ(std::get<UpdateDescription>(two).from.size(), 2u);
    auto plain = describe_ok("UPDATE t SET a = 1");
    ASSERT_TRUE(std::get_if<UpdateDescription>(&plain));
    EXPECT_TRUE(std::get<UpdateDescription>(plain).from.empty());
}

TEST(SqlStatementDescription, Errors) {
    // Just the start of the message is compared, which leaves whatever follows the node name free
    // to change.
    EXPECT_EQ(error_of("SELECT * FROM (a JOIN b ON a.k = b.k)").rfind("unsupported query form: table factor NestedJoin", 0),
              0u);
    EXPECT_EQ(error_of("UPDATE t SET a = 1 FROM (u JOIN w ON true)").rfind("unsupported query form: table factor NestedJoin", 0),
              0u);
    EXPECT_EQ(error_of("SELECT 1; SELECT 2"), "expected exactly one SQL statement");
    // Empty input holds zero statements and gets the same message as two statements.
    EXPECT_EQ(error_of(""), "expected exactly one SQL statement");
    EXPECT_EQ(error_of("SELEC 1").rfind("SQL parse error: ", 0), 0u);
}

TEST(SqlTreeNames, NamesOfIdentifiers) {
    using vsql::Ident;
    using vsql::QuoteStyle;
    const std::vector<Ident> three = {Ident("s"), Ident("t"), Ident("C", QuoteStyle::Double)};
    EXPECT_EQ(object_name_text(three), "s.t.\"C\"");
    EXPECT_EQ(object_name_text(std::vector<Ident>{}), "");
    auto split = split_qualified_name(three);
    ASSERT_TRUE(split);
    // The split is made before the last part: s.t."C" gives s.t and "C", each with the quoting it
    // needs.
    EXPECT_EQ(split->first, "s.t");
    EXPECT_EQ(split->second, "\"C\"");
    // A single part has no qualifier, so there is nothing to split.
    EXPECT_FALSE(split_qualified_name({Ident("c")}));
    auto padded = split_qualified_name({Ident(" q ", QuoteStyle::None), Ident("c")});
    ASSERT_TRUE(padded);
    // Quotes are added when the value needs them, even though the part is marked as unquoted;
    // without them the spaces would be lost on reading the text back.
    EXPECT_EQ(padded->first, "\" q \"");
    EXPECT_EQ(expr_column_name(*testing::parse_expr("t.\"Amount\"")), Opt("\"Amount\""));
    EXPECT_EQ(expr_column_name(*testing::parse_expr("amount")), Opt("amount"));
    EXPECT_EQ(expr_column_name(*testing::parse_expr("amount + 1")), std::nullopt);
    // A compound identifier with no parts has no last part to name the column and must give
    // nullopt.
    EXPECT_EQ(expr_column_name(vsql::CompoundIdentifier{}), std::nullopt);
}

// The normalised text of a name is what normalising its rendered text gives,
// for every way a part can be written.
TEST(SqlTreeNames, NormalisedNameTextMatchesTheRenderedName) {
    using vsql::Ident;
    using vsql::QuoteStyle;
    // The two long names sit on either side of the buffer limit: ab, a dot and 61 letters make 2 +
    // 1 + 61 = 64 characters, which fits, and one more letter makes 65, which does not. Others
    // hold keywords, a leading digit, dots and quotes inside a part, non-ASCII bytes and a cut-off
    // UTF-8 sequence.
    const std::vector<std::vector<Ident>> names = {
        {},
        {Ident("Orders")},
        {Ident("Sales"), Ident("ORDERS_2")},
        {Ident("Mixed", QuoteStyle::Double), Ident("t", QuoteStyle::Backtick), Ident("X", QuoteStyle::Bracket)},
        {Ident("select")},
        {Ident("1st")},
        {Ident("")},
        {Ident("a.b", QuoteStyle::Double), Ident("c")},
        {Ident(" padded "), Ident("c")},
        {Ident("say \"hi\"", QuoteStyle::Double)},
        {Ident("br]acket", QuoteStyle::Bracket)},
        {Ident("caf\xc3\xa9"), Ident("\xe2\x80\x83x")},
        {Ident("s"), Ident("with space", QuoteStyle::None)},
        {Ident("Ab"), Ident(std::string(61, 'C'))},
        {Ident("Ab"), Ident(std::string(62, 'C'))},
        {Ident("T\xc3")},
    };
    for (const std::vector<Ident>& parts : names) {
        const std::string expected = normalize_identifier(object_name_text(parts));
        EXPECT_EQ(normalized_name_text(parts.data(), parts.data() + parts.size()), expected) << expected;
        // Written into a buffer only where every part is plain and the text
        // fits; a name the buffer cannot take is left to the general rule.
        char buffer[64];
        const std::string_view plain = plain_normalized_name(parts.data(), parts.data() + parts.size(), buffer);
        // Plainness depends on the characters alone, so a quoted part such as Mixed counts as
        // plain. The check for no parts is needed because all_of is true on an empty range, and
        // the cast because isalnum is undefined for negative char values.
        const bool all_plain = !parts.empty() && std::all_of(parts.begin(), parts.end(), [](const Ident& part) {
            return !part.value.empty() && std::all_of(part.value.begin(), part.value.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
            });
        });
        EXPECT_EQ(!plain.empty(), all_plain && expected.size() <= sizeof buffer) << expected;
        if (!plain.empty()) {
            EXPECT_EQ(plain, expected);
        }
        vsql::ObjectName name;
        name.parts = parts;
        EXPECT_EQ(relation_name_of(name).str(), expected) << expected;
        RelationNameSet set;
        EXPECT_TRUE(insert_relation_name(set, name)) << expected;
        // Inserting the same name again must report false and leave the set at one entry.
        EXPECT_FALSE(insert_relation_name(set, name)) << expected;
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set.begin()->str(), expected);
        // Dropping the last part from the range must give the same text as normalising the
        // qualifier, which exists just for names of two or more parts.
        if (parts.size() >= 2) {
            EXPECT_EQ(normalized_name_text(parts.data(), parts.data() + parts.size() - 1),
                      normalize_identifier(*qualifier_name_text(parts)))
                << expected;
            EXPECT_EQ(*qualifier_name_text(parts), split_qualified_name(parts)->first);
        } else {
            EXPECT_FALSE(qualifier_name_text(parts));
        }
    }
}

}  // namespace
}  // namespace quorvel
