/*
 * Pins down how catalog snapshot JSON is read: which shapes are accepted, what missing parts
 * become, and the exact message and column for each kind of bad input. Objects may also be written
 * as arrays with their fields in a fixed order, and both forms fill the same structures. Texts are
 * stored as written, with no trimming and no check of one part against another. The error tables
 * compare full messages, so a change in wording or in column counting shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_snapshot.h"

namespace quorvel {
namespace {

// An empty result means that the text was accepted, so a table row with an empty display is a
// success case.
std::string catalog_error(const std::string& text) {
    auto result = parse_catalog_snapshot_json(text);
    return result.ok() ? std::string() : result.error().display();
}

TEST(CatalogSnapshotJson, EmptyObjectIsAValidSnapshot) {
    // The spaces around the object are deliberate: whitespace outside the document is allowed,
    // unlike the second object in the "{} {}" failure case.
    auto s = parse_catalog_snapshot_json(" {} ");
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(s->dialect);
    EXPECT_FALSE(s->default_schema);
    EXPECT_TRUE(s->search_path.empty());
    EXPECT_TRUE(s->tables.empty());
    EXPECT_TRUE(s->unique_columns.empty());
    EXPECT_TRUE(s->aggregate_functions.empty());
}

TEST(CatalogSnapshotJson, FullSnapshotKeepsTextsAsWritten) {
    // Mixes the object and array forms and puts in oddities that must be accepted: a repeated
    // column, a type for a column that does not exist, a unique column of an unlisted table, an
    // unrecognised classification and an unknown top-level field with nested content. The first
    // row count is the largest unsigned 64-bit value, which a double could not hold exactly.
    auto s = parse_catalog_snapshot_json(R"({
        "dialect": " PostgreSQL ",
        "default_schema": "public",
        "search_path": ["public", "x"],
        "tables": {
            "\"Main\".Orders": {"columns": ["id", "Amount", "id"], "types": {"id": "INT", "ghost": "TEXT"},
                                "row_count": 18446744073709551615},
            "t2": [["a"], {}, null],
            "t3": {"columns": [], "row_count": null},
            "t4": {"columns": [], "row_count": 0}
        },
        "unique_columns": [["\"Main\".Orders", "ID"], ["nowhere", "x"]],
        "aggregate_functions": [
            {"name": "My_Agg", "schema": "s", "aliases": ["ma", "ma"], "classification": "whatever",
             "source": " USER_DECLARED "},
            ["f2"],
            ["f3", null, [], "NonDistributive"]
        ],
        "future": {"anything": [1, -2, 3.5e10, {"deep": null}], "more": "x"}
    })");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->dialect, " PostgreSQL ");
    EXPECT_EQ(s->default_schema, "public");
    EXPECT_EQ(s->search_path, (std::vector<std::string>{"public", "x"}));
    ASSERT_EQ(s->tables.size(), 4u);
    const CatalogTableInfo& orders = s->tables.at("\"Main\".Orders");
    EXPECT_EQ(orders.columns, (std::vector<std::string>{"id", "Amount", "id"}));
    EXPECT_EQ(orders.types.at("ghost"), "TEXT");
    EXPECT_EQ(orders.row_count, 18446744073709551615ull);
    // In array form the fields are columns, types and row count, so the lone inner list holds the
    // columns.
    EXPECT_EQ(s->tables.at("t2").columns, (std::vector<std::string>{"a"}));
    EXPECT_FALSE(s->tables.at("t2").row_count);
    EXPECT_FALSE(s->tables.at("t3").row_count);
    // Zero is a known row count and differs from null, which leaves the field empty as t3 shows.
    EXPECT_EQ(s->tables.at("t4").row_count, 0u);
    ASSERT_EQ(s->unique_columns.size(), 2u);
    // "ID" is kept even though the table spells its column "id"; reading does not match the two.
    EXPECT_EQ(s->unique_columns[0], (std::pair<std::string, std::string>{"\"Main\".Orders", "ID"}));
    ASSERT_EQ(s->aggregate_functions.size(), 3u);
    const AggregateFunctionSnapshot& f = s->aggregate_functions[0];
    EXPECT_EQ(f.name, "My_Agg");
    EXPECT_EQ(f.schema, "s");
    EXPECT_EQ(f.aliases, (std::vector<std::string>{"ma", "ma"}));
    EXPECT_EQ(f.classification, "whatever");
    EXPECT_EQ(f.source, " USER_DECLARED ");
    EXPECT_EQ(s->aggregate_functions[1].name, "f2");
    EXPECT_FALSE(s->aggregate_functions[1].classification);
    // Position gives the meaning: name, schema, aliases, classification, source. The null stands
    // for no schema, and elements missing at the end, as in ["f2"], take their defaults.
    EXPECT_EQ(s->aggregate_functions[2].classification, "NonDistributive");
}

TEST(CatalogSnapshotJson, ArrayFormOfTheDocument) {
    // The four elements are dialect, default schema, search path and tables. The two lists that
    // would follow are left out and come back empty.
    auto s = parse_catalog_snapshot_json(R"([null, null, [], {"t": [["a", "b"]]}])");
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_FALSE(s->dialect);
    ASSERT_EQ(s->tables.size(), 1u);
    EXPECT_EQ(s->tables.at("t").columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s->tables.at("t").types.empty());
    EXPECT_FALSE(s->tables.at("t").row_count);
    EXPECT_TRUE(s->unique_columns.empty());
    EXPECT_TRUE(s->aggregate_functions.empty());
    // Every field of the document has a default, so even an empty array reads.
    EXPECT_EQ(catalog_error("[]"), "");
}

TEST(CatalogSnapshotJson, RepeatedTableNameKeepsTheLastDefinition) {
    // A repeated key in a map replaces the earlier value whole, so column "a" is gone. A repeated
    // field of a record is an error instead, as the "dialect" case among the failures shows.
    auto s = parse_catalog_snapshot_json(R"({"tables": {"t": {"columns": ["a"]}, "t": {"columns": ["b"]}}})");
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->tables.size(), 1u);
    EXPECT_EQ(s->tables.at("t").columns, (std::vector<std::string>{"b"}));
}

std::string with_row_count(const std::string& value) {
    return R"({"tables": {"t": {"columns": [], "row_count": )" + value + "}}}";
}

TEST(CatalogSnapshotJson, RowCountIsAnUnsigned64BitInteger) {
    // The value starts at column 47.
    struct Case {
        std::string value;
        std::string display;
    };
    // A scalar is reported at its last character: -1 fills columns 47 and 48. The opening bracket
    // of [] is not yet consumed when the type is refused, so its error points to column 46.
    // Numbers with a fraction or exponent are floating point even when whole, as are -0 and
    // integers that do not fit in 64 bits, so 18446744073709551616 is refused for its type. 1e400
    // exceeds even a double and fails earlier, as a number.
    const std::vector<Case> cases = {
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 48"},
        {"-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 66"},
        {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 49"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 49"},
        {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 48"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 49"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 66"},
        {"true", "invalid type: boolean `true`, expected u64 at line 1 column 50"},
        {"[]", "invalid type: sequence, expected u64 at line 1 column 46"},
        {"1e400", "number out of range at line 1 column 51"},
        {"0", ""},
        {"null", ""},
        {"18446744073709551615", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_error(with_row_count(c.value)), c.display) << c.value;
}

TEST(CatalogSnapshotJson, Failures) {
    struct Case {
        std::string text;
        std::string display;
    };
    // Field names are case-sensitive, so "Columns" is skipped as unknown and the missing field is
    // reported at the closing brace, column 35. A second "dialect" fails even though the first was
    // null, at the end of the repeated key. In array form, too few elements give a length error
    // when a required one is missing, while too many give trailing characters.
    const std::vector<Case> cases = {
        {R"({"tables": {"t": {"Columns": ["a"]}}})", "missing field `columns` at line 1 column 35"},
        {R"({"aggregate_functions": [{}]})", "missing field `name` at line 1 column 27"},
        {R"({"dialect": null, "dialect": "duckdb"})", "duplicate field `dialect` at line 1 column 27"},
        {R"({"search_path": "public"})", "invalid type: string \"public\", expected a sequence at line 1 column 24"},
        {R"({"dialect": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"({"tables": {"t": {"columns": [], "types": {"a": null}}}})",
         "invalid type: null, expected a string at line 1 column 52"},
        {R"({"tables": []})", "invalid type: sequence, expected a map at line 1 column 11"},
        {R"({"tables": {"t": null}})", "invalid type: null, expected struct CatalogTableInfo at line 1 column 21"},
        {R"({"tables": {"t": []}})",
         "invalid length 0, expected struct CatalogTableInfo with 3 elements at line 1 column 19"},
        {R"({"tables": {"t": [[], {}, 1, 2]}})", "trailing characters at line 1 column 30"},
        {R"({"unique_columns": [["t"]]})", "invalid length 1, expected an array of length 2 at line 1 column 25"},
        {R"({"unique_columns": [["t", "c", "x"]]})", "trailing characters at line 1 column 32"},
        {R"({"unique_columns": [{}]})", "invalid type: map, expected an array of length 2 at line 1 column 20"},
        {R"({"unique_columns": [["t", null]]})", "invalid type: null, expected a string at line 1 column 30"},
        {R"({"unique_columns": null})", "invalid type: null, expected a sequence at line 1 column 23"},
        {R"({"aggregate_functions": [{"name": "f", "aliases": null}]})",
         "invalid type: null, expected a sequence at line 1 column 54"},
        {R"({"aggregate_functions": [[]]})",
         "invalid length 0, expected struct AggregateFunctionSnapshot with 5 elements at line 1 column 27"},
        {R"({"aggregate_functions": [5]})",
         "invalid type: integer `5`, expected struct AggregateFunctionSnapshot at line 1 column 26"},
        {R"({"aggregate_functions": [{"name": null}]})", "invalid type: null, expected a string at line 1 column 38"},
        {R"("x")", "invalid type: string \"x\", expected struct CatalogSnapshot at line 1 column 3"},
        {R"([null, null, [], {}, [], [], 1])", "trailing characters at line 1 column 30"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"({"dialect": "x",})", "trailing comma at line 1 column 17"},
        {R"({"dialect" "x"})", "expected `:` at line 1 column 12"},
        {R"({"tables": {"t": {"columns": ["a" "b"]}}})", "expected `,` or `]` at line 1 column 35"},
        {"{5: 1}", "key must be a string at line 1 column 2"},
        {R"({"dialect": )", "EOF while parsing a value at line 1 column 12"},
        {R"({"dialect": "x")", "EOF while parsing an object at line 1 column 15"},
        {R"({"x": [1, }])", "expected value at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog_error(c.text), c.display) << "input: " << c.text;
}

TEST(CatalogSnapshotJson, NestingLimit) {
    const std::string prefix = R"({"x": )";
    // The enclosing object counts as one level, so 126 arrays make 127 levels and pass, while 127
    // arrays make 128 and fail at the last opening bracket. The final check reaches the same 127
    // another way: document, table map and table are three levels, plus 124 arrays inside an
    // unknown field, so skipped content is counted too.
    auto doc = [&](int levels) {
        return prefix + std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']') + "}";
    };
    EXPECT_EQ(catalog_error(doc(126)), "");
    EXPECT_EQ(catalog_error(doc(127)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
    // Records nest too: a table inside the document counts its levels.
    EXPECT_EQ(catalog_error(R"({"tables": {"t": {"columns": [], "types": {}, "x": )" + std::string(124, '[') +
                            std::string(124, ']') + "}}}"),
              "");
}

}  // namespace
}  // namespace quorvel
