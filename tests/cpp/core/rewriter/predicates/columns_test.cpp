/*
 * These tests parse policy expressions from SQL text, run one column-rewriting function over the
 * tree, and compare the tree printed back as SQL with the expected text. Two rewrites swap table
 * qualifiers through a NameMap, one for each direction between table name and alias. The other two
 * replace references to output or sink columns with the expressions projected under those names,
 * which outputs_of collects into a ProjectionAliases. The output and sink rewrites return a
 * Result, so their tests also pin down which references are errors and which are left as written.
 */
#include "rewriter/predicates/columns.h"

#include <gtest/gtest.h>

#include "rewriter/predicates/projection_aliases.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::parse_expr;

// Keys are stored exactly as spelled here. The tests give them in lower case, and inputs such as
// ORDERS.amount must still find the key "orders".
NameMap map_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    NameMap map;
    for (const auto& [k, v] : entries) map.emplace(k, v);
    return map;
}

// The rewrite works on the tree held by e, so e itself is printed afterwards. The text compared is
// the printer's form, not the input with words replaced.
std::string requalified(const char* sql, const NameMap& map) {
    vsql::ExprPtr e = parse_expr(sql);
    requalify_columns(e, map);
    return vsql::to_sql(*e);
}

// Unlike requalify_columns, this rewrite hands back the resulting tree, so its return value is
// printed directly.
std::string expanded(const char* sql, const NameMap& map) {
    return vsql::to_sql(*expand_qualifier_aliases(parse_expr(sql), map));
}

struct Row {
    const char* input;
    const char* output;
};

// Every expression form that can hold a policy column gets its qualifier
// changed; a subquery's own references are left to the subquery.
TEST(RewriterColumns, RequalifyEveryForm) {
    const NameMap map = map_of({{"orders", "o"}});
    // Matching ignores case even for a quoted qualifier: "Orders" in quotes finds the key orders.
    // A bare amount has no qualifier to look up and stays bare, and payments is not in the map, so
    // it stays too. In the EXISTS row even the outer reference orders.id keeps its table name,
    // because the whole subquery is left alone.
    const std::vector<Row> rows = {
        {"orders.amount > 0", "o.amount > 0"},
        {"\"Orders\".amount > 0", "o.amount > 0"},
        {"ORDERS.amount > 0", "o.amount > 0"},
        {"amount > 0", "amount > 0"},
        {"orders.amount IS NULL", "o.amount IS NULL"},
        {"orders.amount IS NOT DISTINCT FROM 1", "o.amount IS NOT DISTINCT FROM 1"},
        {"orders.amount IN (orders.low, 2)", "o.amount IN (o.low, 2)"},
        {"orders.amount BETWEEN orders.low AND 2", "o.amount BETWEEN o.low AND 2"},
        {"CAST(orders.amount AS INTEGER) > 1", "CAST(o.amount AS INTEGER) > 1"},
        {"orders.name LIKE orders.pattern", "o.name LIKE o.pattern"},
        {"CASE orders.kind WHEN orders.a THEN orders.b ELSE orders.c END",
         "CASE o.kind WHEN o.a THEN o.b ELSE o.c END"},
        {"sum(orders.amount) FILTER (WHERE orders.flag) > 1", "sum(o.amount) FILTER (WHERE o.flag) > 1"},
        {"coalesce(abs(orders.amount), round(orders.x, 2)) > 0", "coalesce(abs(o.amount), round(o.x, 2)) > 0"},
        {"sum(orders.amount) OVER (PARTITION BY orders.region) > 1",
         "sum(o.amount) OVER (PARTITION BY o.region) > 1"},
        {"NOT (orders.flag)", "NOT (o.flag)"},
        {"EXISTS (SELECT 1 FROM t WHERE t.id = orders.id)", "EXISTS (SELECT 1 FROM t WHERE t.id = orders.id)"},
        {"payments.amount > 0", "payments.amount > 0"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row
    // failed.
    for (const Row& row : rows) EXPECT_EQ(requalified(row.input, map), row.output) << row.input;
}

// The key is compared with the full qualifier, so s.orders matches both parts of S.Orders and a
// single o takes their place. It works the other way as well: orders can grow into public.orders.
// The column part is never touched, which is why "Col" keeps its quotes and capitals.
TEST(RewriterColumns, RequalifyReplacesTheWholeQualifierAndKeepsTheColumnAsWritten) {
    EXPECT_EQ(requalified("\"T\".\"Col\" = 1", map_of({{"t", "x"}})), "x.\"Col\" = 1");
    EXPECT_EQ(requalified("S.Orders.amount = 1", map_of({{"s.orders", "o"}})), "o.amount = 1");
    EXPECT_EQ(requalified("orders.amount = 1", map_of({{"orders", "public.orders"}})), "public.orders.amount = 1");
    // A quoted alias copied from the statement stays the same name.
    EXPECT_EQ(requalified("orders.amount = 1", map_of({{"orders", "\"Select\""}})), "\"Select\".amount = 1");
    // Outside text that is not a name is quoted whole.
    EXPECT_EQ(requalified("orders.amount = 1", map_of({{"orders", "o x"}})), "\"o x\".amount = 1");
}

TEST(RewriterColumns, ExpandPolicyAliasesInEveryForm) {
    const NameMap map = map_of({{"o", "orders"}});
    // This is the reverse direction, from the policy's alias o to the table orders. The last row
    // has a subquery that declares its own o, so renaming inside it would break the link to its
    // FROM clause. The star in count(*) carries no qualifier and passes through.
    const std::vector<Row> rows = {
        {"o.amount > 0", "orders.amount > 0"},
        {"O.amount > 0", "orders.amount > 0"},
        {"\"o\".amount > 0", "orders.amount > 0"},
        {"o.amount IS NULL", "orders.amount IS NULL"},
        {"o.amount IN (1, o.x)", "orders.amount IN (1, orders.x)"},
        {"o.amount BETWEEN o.a AND o.b", "orders.amount BETWEEN orders.a AND orders.b"},
        {"CAST(o.amount AS TEXT) = '1'", "CAST(orders.amount AS TEXT) = '1'"},
        {"o.name LIKE 'a%'", "orders.name LIKE 'a%'"},
        {"CASE WHEN o.flag THEN o.amount ELSE 0 END > 1", "CASE WHEN orders.flag THEN orders.amount ELSE 0 END > 1"},
        {"count(*) FILTER (WHERE o.flag) > 1", "count(*) FILTER (WHERE orders.flag) > 1"},
        {"max(abs(o.amount)) > 1", "max(abs(orders.amount)) > 1"},
        {"count(*) > 5", "count(*) > 5"},
        {"p.amount > 0", "p.amount > 0"},
        {"(SELECT max(o.x) FROM t AS o) > 1", "(SELECT max(o.x) FROM t AS o) > 1"},
    };
    for (const Row& row : rows) EXPECT_EQ(expanded(row.input, map), row.output) << row.input;
    // With an empty map no qualifier is found, and the expression must come back as it was.
    EXPECT_EQ(expanded("o.amount > 0", NameMap{}), "o.amount > 0");
}

// Items are registered one by one in the order given. A name may be listed twice with different
// expressions, and OutputReferenceErrors relies on that to get an ambiguous output column.
ProjectionAliases outputs_of(std::initializer_list<std::pair<const char*, const char*>> items) {
    ProjectionAliases aliases;
    for (const auto& [name, expr] : items) resolve_output_alias(aliases, name, parse_expr(expr));
    return aliases;
}

TEST(RewriterColumns, OutputReferencesInEveryForm) {
    const ProjectionAliases outputs = outputs_of({{"total", "sum(o.amount)"}, {"region", "o.region"}});
    // Both the qualifier and the column name match without regard to case, so _output_.TOTAL finds
    // total and becomes sum(o.amount). The qualifier is what marks a reference: a bare total stays
    // as it is, although an output has that name.
    const std::vector<Row> rows = {
        {"_OUTPUT_.total > 100", "sum(o.amount) > 100"},
        {"_output_.TOTAL > 100", "sum(o.amount) > 100"},
        {"\"_OUTPUT_\".total > 100", "sum(o.amount) > 100"},
        {"total > 100", "total > 100"},
        {"_OUTPUT_.region IN ('EU', 'US')", "o.region IN ('EU', 'US')"},
        {"_OUTPUT_.total BETWEEN 1 AND 2", "sum(o.amount) BETWEEN 1 AND 2"},
        {"_OUTPUT_.region IS NULL", "o.region IS NULL"},
        {"count(*) FILTER (WHERE _OUTPUT_.region = 'EU') > 1", "count(*) FILTER (WHERE o.region = 'EU') > 1"},
        {"CAST(_OUTPUT_.total AS INTEGER) > 1", "CAST(sum(o.amount) AS INTEGER) > 1"},
        {"upper(_OUTPUT_.region) LIKE 'E%'", "upper(o.region) LIKE 'E%'"},
    };
    for (const Row& row : rows) {
        Result<vsql::ExprPtr> mapped = replace_output_references(parse_expr(row.input), "_OUTPUT_", outputs);
        // ASSERT_TRUE leaves the test on failure, so value() is not read from a Result that holds
        // an error.
        ASSERT_TRUE(mapped.ok()) << row.input << ": " << display_rewrite_error(mapped.error());
        EXPECT_EQ(vsql::to_sql(*mapped.value()), row.output) << row.input;
    }
}

TEST(RewriterColumns, OutputReferenceErrors) {
    // Two different expressions share the name total, so a reference to it cannot be resolved to
    // one of them. The names price and a, used below, are not registered at all.
    const ProjectionAliases outputs = outputs_of({{"total", "sum(a.x)"}, {"total", "sum(b.x)"}, {"b", "c.b"}});
    struct ErrorRow {
        const char* input;
        const char* message;
        // True when the error must carry catalog details. An unknown column has them, while an
        // ambiguous one is reported as an unsupported query form without them.
        bool catalog;
    };
    const std::vector<ErrorRow> rows = {
        {"_OUTPUT_.total > 1",
         "unsupported query form: ambiguous _OUTPUT_ column 'total': multiple projected expressions share this "
         "output name",
         false},
        {"_OUTPUT_.\"Total\" > 1",
         "unsupported query form: ambiguous _OUTPUT_ column '\"Total\"': multiple projected expressions share this "
         "output name",
         false},
        {"_OUTPUT_.price > 1", "_OUTPUT_.price is not a projected output column", true},
        // Left before right: the first failure decides.
        {"sum(_OUTPUT_.a) + _OUTPUT_.total > 1", "_OUTPUT_.a is not a projected output column", true},
        {"_OUTPUT_.price IN (1, 2)", "_OUTPUT_.price is not a projected output column", true},
    };
    for (const ErrorRow& row : rows) {
        Result<vsql::ExprPtr> mapped = replace_output_references(parse_expr(row.input), "_OUTPUT_", outputs);
        ASSERT_FALSE(mapped.ok()) << row.input;
        EXPECT_EQ(display_rewrite_error(mapped.error()), row.message);
        // Both failures report the same kind text, so the kind alone does not tell an ambiguous
        // name from an unknown one. The message and the catalog details do.
        EXPECT_EQ(error_kind_text(mapped.error()), "invalid_sink_column");
        EXPECT_EQ(mapped.error().catalog() != nullptr, row.catalog);
    }
    // The details name the _OUTPUT_ qualifier as the table and price as the column. The pointer is
    // checked for null before its fields are read.
    Result<vsql::ExprPtr> missing = replace_output_references(parse_expr("_OUTPUT_.price > 1"), "_OUTPUT_", outputs);
    const CatalogErrorDetails* details = missing.error().catalog();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->table, "_OUTPUT_");
    EXPECT_EQ(details->column, "price");
    EXPECT_FALSE(details->constraint);
    EXPECT_FALSE(details->validation_phase);
}

TEST(RewriterColumns, MapSinkReferences) {
    const ProjectionAliases outputs = outputs_of({{"amount", "src.value"}});
    struct SinkRow {
        std::optional<std::string> sink_alias;
        std::vector<std::string> sources;
        const char* input;
        const char* output;
    };
    // The sink table is orders throughout. In the first row it is not among the sources, so its
    // alias s and its own name both mean the sink. In the second it is also a source, matched
    // without regard to case, so only s.amount is mapped and orders.amount still reads the source.
    // Without an alias, the table name means the sink even though orders is a source. An unknown
    // column behind the alias is left alone rather than rejected.
    const std::vector<SinkRow> rows = {
        {"s", {"payments"}, "s.amount > orders.amount", "src.value > src.value"},
        {"s", {"ORDERS", "payments"}, "s.amount > orders.amount", "src.value > orders.amount"},
        {std::nullopt, {"orders"}, "orders.amount > 1", "src.value > 1"},
        {"s", {"payments"}, "s.unknown_column > 1", "s.unknown_column > 1"},
        {"s", {"payments"}, "_OUTPUT_.amount IS NOT NULL", "src.value IS NOT NULL"},
    };
    for (const SinkRow& row : rows) {
        Result<vsql::ExprPtr> mapped = map_sink_references(parse_expr(row.input), "orders", row.sink_alias,
                                                           row.sources, outputs);
        ASSERT_TRUE(mapped.ok()) << row.input;
        EXPECT_EQ(vsql::to_sql(*mapped.value()), row.output) << row.input;
    }
    // With no projected names, a reference through the sink's table name stays unchanged and is no
    // error, in contrast to the _OUTPUT_ reference below.
    const ProjectionAliases none;
    Result<vsql::ExprPtr> unchanged = map_sink_references(parse_expr("orders.amount > 1"), "orders", std::nullopt,
                                                          {"orders"}, none);
    EXPECT_EQ(vsql::to_sql(*unchanged.value()), "orders.amount > 1");
    // An `_OUTPUT_` name that maps to nothing is an error even when the
    // statement projects no name at all.
    Result<vsql::ExprPtr> unmapped = map_sink_references(parse_expr("_OUTPUT_.amount > 1"), "orders", std::nullopt,
                                                         {"orders"}, none);
    ASSERT_FALSE(unmapped.ok());
    EXPECT_EQ(error_kind_text(unmapped.error()), "invalid_sink_column");
}

// A replacement is not walked again: a statement that calls a relation
// `_OUTPUT_` keeps its own reference.
TEST(RewriterColumns, ReplacementIsNotMappedAgain) {
    // The projected expression contains the very reference being replaced. A second pass over the
    // inserted text would give sum(sum(_OUTPUT_.total)).
    const ProjectionAliases outputs = outputs_of({{"total", "sum(_OUTPUT_.total)"}});
    Result<vsql::ExprPtr> mapped = replace_output_references(parse_expr("_OUTPUT_.total > 1"), "_OUTPUT_", outputs);
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(vsql::to_sql(*mapped.value()), "sum(_OUTPUT_.total) > 1");
}

}  // namespace
}  // namespace quorvel
