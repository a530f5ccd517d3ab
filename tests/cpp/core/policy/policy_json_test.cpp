/*
 * Pins the JSON side of policies, both ways. Text goes through parse_policy_specs_json to specs,
 * policy_record_from_spec turns a spec into a record with a parsed resolution, and
 * serialize_policy_record writes that record under the key "Pgn". Failure tests compare the whole
 * message with line and column, so positions are part of what callers can rely on. Resolutions
 * have their own writer and reader, which must undo each other, whereas a written record is not
 * accepted as a spec.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/policy.h"
#include "policy/policy_json.h"
#include "vjson/writer.h"

namespace quorvel {
namespace {

// An empty string stands for success, so one comparison can check an accepted text as well as a
// refused one.
std::string specs_error(const std::string& text) {
    auto result = parse_policy_specs_json(text);
    return result.ok() ? std::string() : result.error().display();
}

// Uses the writer's default layout, which indents by two spaces. The writer's state is checked
// before the text is taken, so a misuse is reported with the writer's own message.
std::string pretty(const PolicyRecord& record) {
    vjson::Writer w;
    serialize_policy_record(record, w);
    EXPECT_TRUE(w.ok()) << w.error();
    return w.take();
}

TEST(PolicySpecsJson, MinimalSpecTakesDefaults) {
    // These three fields are the ones an object must have. Every other field falls back to an
    // empty list, an empty map or an absent text.
    auto specs = parse_policy_specs_json(
        R"([{"sources": ["orders"], "constraint": "max(orders.amount) > 10", "on_fail": "REMOVE"}])");
    ASSERT_TRUE(specs.ok()) << specs.error().display();
    ASSERT_EQ(specs->size(), 1u);
    const PolicySpec& s = specs->front();
    EXPECT_EQ(s.sources, (std::vector<std::string>{"orders"}));
    EXPECT_TRUE(s.required_sources.empty());
    EXPECT_TRUE(s.dimension_tables.empty());
    EXPECT_TRUE(s.dimension_aliases.empty());
    EXPECT_TRUE(s.dimension_queries.empty());
    EXPECT_TRUE(s.source_aliases.empty());
    EXPECT_FALSE(s.sink);
    EXPECT_FALSE(s.sink_alias);
    EXPECT_FALSE(s.description);

    // The spec holds on_fail as plain text; it is parsed only in this step. That is why "REMOVE"
    // goes in and the variant name "Remove" comes out below.
    auto record = policy_record_from_spec(s);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(pretty(*record),
              "{\n"
              "  \"Pgn\": {\n"
              "    \"sources\": [\n"
              "      \"orders\"\n"
              "    ],\n"
              "    \"required_sources\": [],\n"
              "    \"dimension_tables\": [],\n"
              "    \"dimension_aliases\": {},\n"
              "    \"dimension_queries\": {},\n"
              "    \"sink\": null,\n"
              "    \"sink_alias\": null,\n"
              "    \"source_aliases\": {},\n"
              "    \"constraint\": \"max(orders.amount) > 10\",\n"
              "    \"on_fail\": \"Remove\",\n"
              "    \"description\": null\n"
              "  }\n"
              "}");
}

TEST(PolicySpecsJson, FullSpecKeepsTextsAsWritten) {
    // The js delimiter is needed because "(SELECT 1)" contains a parenthesis followed by a quote,
    // which would end a plain raw string. The key "R" appears twice in dimension_aliases and the
    // later value wins, unlike a repeated field of the spec itself, which is an error. The unknown
    // field "extra" is skipped with everything nested in it.
    const std::string text = R"js([{
        "sources": ["Orders", "\"Main\".Items"],
        "required_sources": ["Orders"],
        "dimensions": ["Regions"],
        "dimension_aliases": {"R": "Regions", "R": "regions2"},
        "dimension_queries": {"q": "(SELECT 1)"},
        "sink": "Out",
        "sink_alias": "o",
        "source_aliases": {"O": "Orders"},
        "constraint": " sum(o.amount) < 5 ",
        "on_fail": "  udf my_fn ",
        "description": "caf\u00e9 \"quoted\"",
        "extra": {"nested": [1, 2.5, null, {"x": [true]}]}
    }])js";
    auto specs = parse_policy_specs_json(text);
    ASSERT_TRUE(specs.ok()) << specs.error().display();
    const PolicySpec& s = specs->front();
    EXPECT_EQ(s.sources, (std::vector<std::string>{"Orders", "\"Main\".Items"}));
    EXPECT_EQ(s.required_sources, (std::vector<std::string>{"Orders"}));
    // The JSON field is called "dimensions" in a spec but "dimension_tables" in the struct and in
    // the written record, so the two names are not interchangeable.
    EXPECT_EQ(s.dimension_tables, (std::vector<std::string>{"Regions"}));
    ASSERT_EQ(s.dimension_aliases.size(), 1u);
    EXPECT_EQ(s.dimension_aliases.at("R"), "regions2");
    EXPECT_EQ(s.dimension_queries.at("q"), "(SELECT 1)");
    EXPECT_EQ(s.sink, "Out");
    EXPECT_EQ(s.sink_alias, "o");
    EXPECT_EQ(s.source_aliases.at("O"), "Orders");
    EXPECT_EQ(s.constraint, " sum(o.amount) < 5 ");
    // Parsing the JSON does not trim: the blanks around the action and around the constraint are
    // still there.
    EXPECT_EQ(s.on_fail, "  udf my_fn ");
    EXPECT_EQ(s.description, "caf\xc3\xa9 \"quoted\"");

    auto record = policy_record_from_spec(s);
    ASSERT_TRUE(record.ok());
    // Making the record trims the action and reads it, so "  udf my_fn " becomes a UDF named
    // my_fn. The constraint is not touched and keeps its outer blanks in the output below.
    EXPECT_EQ(record->on_fail, Resolution::udf("my_fn"));
    EXPECT_EQ(pretty(*record),
              "{\n"
              "  \"Pgn\": {\n"
              "    \"sources\": [\n"
              "      \"Orders\",\n"
              "      \"\\\"Main\\\".Items\"\n"
              "    ],\n"
              "    \"required_sources\": [\n"
              "      \"Orders\"\n"
              "    ],\n"
              "    \"dimension_tables\": [\n"
              "      \"Regions\"\n"
              "    ],\n"
              "    \"dimension_aliases\": {\n"
              "      \"R\": \"regions2\"\n"
              "    },\n"
              "    \"dimension_queries\": {\n"
              "      \"q\": \"(SELECT 1)\"\n"
              "    },\n"
              "    \"sink\": \"Out\",\n"
              "    \"sink_alias\": \"o\",\n"
              "    \"source_aliases\": {\n"
              "      \"O\": \"Orders\"\n"
              "    },\n"
              "    \"constraint\": \" sum(o.amount) < 5 \",\n"
              "    \"on_fail\": {\n"
              "      \"Udf\": \"my_fn\"\n"
              "    },\n"
              "    \"description\": \"caf\xc3\xa9 \\\"quoted\\\"\"\n"
              "  }\n"
              "}");
}

TEST(PolicySpecsJson, ArrayFormReadsLikeObjectForm) {
    // A spec may also be an array of eleven values by position: sources, required_sources,
    // dimensions, dimension_aliases, dimension_queries, sink, sink_alias, source_aliases,
    // constraint, on_fail, description. Adding or moving a field shifts the meaning of such input.
    // The nulls here stand for sink and description, which the object form simply leaves out.
    auto from_array = parse_policy_specs_json(
        R"js([[["t"], ["t"], ["d"], {"a": "d"}, {"q": "(SELECT 1)"}, null, "s", {"x": "t"}, "c", "KILL", null]])js");
    auto from_object = parse_policy_specs_json(
        R"js([{"sources": ["t"], "required_sources": ["t"], "dimensions": ["d"], "dimension_aliases": {"a": "d"},
             "dimension_queries": {"q": "(SELECT 1)"}, "sink_alias": "s", "source_aliases": {"x": "t"},
             "constraint": "c", "on_fail": "KILL"}])js");
    ASSERT_TRUE(from_array.ok()) << from_array.error().display();
    ASSERT_TRUE(from_object.ok()) << from_object.error().display();
    // Records are compared rather than specs, so the test also shows that a null and a left-out
    // field lead to the same result.
    auto a = policy_record_from_spec(from_array->front());
    auto b = policy_record_from_spec(from_object->front());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
}

TEST(PolicySpecsJson, EmptyList) {
    auto specs = parse_policy_specs_json(" [ ] ");
    ASSERT_TRUE(specs.ok());
    EXPECT_TRUE(specs->empty());
}

// Null is accepted for the three optional texts and means absent. The empty sources list shows
// that this field has to be present but need not hold a name.
TEST(PolicySpecsJson, NullSinkIsAbsent) {
    auto specs = parse_policy_specs_json(
        R"([{"sources": [], "sink": null, "sink_alias": null, "description": null, "constraint": "c", "on_fail": "UI"}])");
    ASSERT_TRUE(specs.ok()) << specs.error().display();
    EXPECT_FALSE(specs->front().sink);
    EXPECT_FALSE(specs->front().sink_alias);
    EXPECT_FALSE(specs->front().description);
}

// Puts a value of the given depth under an unknown field. Its content is thrown away, but the
// nesting still counts towards the limit.
std::string nested_unknown_value(int levels) {
    return R"([{"sources": [], "constraint": "c", "on_fail": "KILL", "x": )" +
           std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']') +
           "}]";
}

TEST(PolicySpecsJson, NestingLimitCountsTheListAndTheSpec) {
    // The list and the spec are two levels: 125 more are accepted, 126 are not.
    EXPECT_EQ(specs_error(nested_unknown_value(125)), "");
    // The prefix ends right before the first bracket of the nested value, so prefix + 126 is the
    // column of the 126th one. With the list and the spec that bracket would open level 128, one
    // more than the 127 that are accepted.
    const std::size_t prefix = std::string(R"([{"sources": [], "constraint": "c", "on_fail": "KILL", "x": )").size();
    EXPECT_EQ(specs_error(nested_unknown_value(126)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix + 126));
}

TEST(PolicySpecsJson, Failures) {
    struct Case {
        std::string text;
        std::string display;
    };
    // Has one element too many. The surplus 1 is followed by two closing brackets, so it is the
    // third character from the end and its column is size() - 2.
    const std::string twelve = R"([[[], [], [], {}, {}, null, null, {}, "c", "KILL", null, 1]])";
    // A missing field is reported at the closing brace, and with several missing the order is
    // sources, constraint, on_fail: "[{}]" names sources at column 3. Field names match by exact
    // case, so "Sources" counts as unknown. A second "sink" is a duplicate even though the first
    // was null. For short arrays the length is the zero-based position of the first value that
    // must be there: one element gives 5, the sink, because positions 1 to 4 may be left out.
    const std::vector<Case> cases = {
        {R"([{"constraint": "c", "on_fail": "KILL"}])", "missing field `sources` at line 1 column 39"},
        {"[{}]", "missing field `sources` at line 1 column 3"},
        {R"([{"sources": []}])", "missing field `constraint` at line 1 column 16"},
        {R"([{"sources": [], "constraint": "c"}])", "missing field `on_fail` at line 1 column 35"},
        {R"([{"Sources": ["t"], "constraint": "c", "on_fail": "KILL"}])", "missing field `sources` at line 1 column 57"},
        {R"([{"sink": null, "sink": "t"}])", "duplicate field `sink` at line 1 column 22"},
        {R"([{"sources": [], "required_sources": null}])",
         "invalid type: null, expected a sequence at line 1 column 41"},
        {R"([{"sources": [], "constraint": null}])", "invalid type: null, expected a string at line 1 column 35"},
        {R"([{"sources": "t"}])", "invalid type: string \"t\", expected a sequence at line 1 column 16"},
        {R"([{"sources": [null]}])", "invalid type: null, expected a string at line 1 column 18"},
        {R"([{"sources": [], "source_aliases": {"a": null}}])",
         "invalid type: null, expected a string at line 1 column 45"},
        {R"([{"sources": [], "dimension_aliases": []}])",
         "invalid type: sequence, expected a map at line 1 column 38"},
        {R"([{"sources": [], "on_fail": true}])", "invalid type: boolean `true`, expected a string at line 1 column 32"},
        {R"([[["t"]]])", "invalid length 5, expected struct PolicySpec with 11 elements at line 1 column 8"},
        {"[[]]", "invalid length 0, expected struct PolicySpec with 11 elements at line 1 column 3"},
        {R"([[[], [], [], {}, {}, null, null, {}, "c", "KILL"]])",
         "invalid length 10, expected struct PolicySpec with 11 elements at line 1 column 50"},
        {twelve, "trailing characters at line 1 column " + std::to_string(twelve.size() - 2)},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {"[null]", "invalid type: null, expected struct PolicySpec at line 1 column 5"},
        {"[5]", "invalid type: integer `5`, expected struct PolicySpec at line 1 column 2"},
        {"[] []", "trailing characters at line 1 column 4"},
        {R"([{"sources": [] "constraint": "c"}])", "expected `,` or `}` at line 1 column 17"},
        {R"([{"sources": ["a",]}])", "trailing comma at line 1 column 19"},
        {"[{sources: []}]", "key must be a string at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[x]", "expected value at line 1 column 2"},
        {"[\n  {\n    \"sources\": [],\n    \"sink\": 5\n  }\n]",
         "invalid type: integer `5`, expected a string at line 4 column 13"},
    };
    // No expected message is empty, so an input that is accepted by mistake fails here too.
    for (const auto& c : cases) EXPECT_EQ(specs_error(c.text), c.display) << "input: " << c.text;
}

TEST(PolicyRecordJson, ResolutionForms) {
    struct Case {
        Resolution resolution;
        std::string compact;
    };
    // Kinds without a function are written as a bare string, kinds with one as an object with a
    // single key. The last case shows that JSON keeps a leading blank and quotes in the function
    // name, where the text form would lose the blank.
    const std::vector<Case> cases = {
        {Resolution::remove(), R"("Remove")"},
        {Resolution::kill(), R"("Kill")"},
        {Resolution::ui(), R"("Ui")"},
        {Resolution::udf("f"), R"({"Udf":"f"})"},
        {Resolution::relation_udf("g"), R"({"RelationUdf":"g"})"},
        {Resolution::udf(" My \"Fn\""), R"({"Udf":" My \"Fn\""})"},
    };
    for (const auto& c : cases) {
        vjson::Writer w(vjson::Writer::Layout::Compact);
        write_resolution_json(c.resolution, w);
        EXPECT_EQ(w.text(), c.compact);
        // Reads back exactly what was written, so a change to one side alone breaks this test.
        auto back = parse_resolution_json(w.text());
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, c.resolution);
    }
}

TEST(PolicyRecordJson, PrettyUdfWithAbsentTexts) {
    // The record is filled by hand instead of coming from a spec. Fields left unset are still
    // written, as [], {} or null, so a reader of the output finds the same keys in the same order
    // every time.
    PolicyRecord record;
    record.sources = {"a", "b"};
    record.constraint = "sum(a.x) <= 3";
    record.on_fail = Resolution::udf("f");
    EXPECT_EQ(pretty(record),
              "{\n"
              "  \"Pgn\": {\n"
              "    \"sources\": [\n"
              "      \"a\",\n"
              "      \"b\"\n"
              "    ],\n"
              "    \"required_sources\": [],\n"
              "    \"dimension_tables\": [],\n"
              "    \"dimension_aliases\": {},\n"
              "    \"dimension_queries\": {},\n"
              "    \"sink\": null,\n"
              "    \"sink_alias\": null,\n"
              "    \"source_aliases\": {},\n"
              "    \"constraint\": \"sum(a.x) <= 3\",\n"
              "    \"on_fail\": {\n"
              "      \"Udf\": \"f\"\n"
              "    },\n"
              "    \"description\": null\n"
              "  }\n"
              "}");
}

TEST(PolicyRecordJson, RelationUdfWithAbsentDescription) {
    PolicyRecord record;
    record.sources = {"t"};
    record.constraint = "count(*) > 1";
    record.on_fail = Resolution::relation_udf("g");
    // Compact layout changes only the white space: the keys and their order are those of the
    // indented form.
    vjson::Writer w(vjson::Writer::Layout::Compact);
    serialize_policy_record(record, w);
    EXPECT_EQ(w.text(),
              R"({"Pgn":{"sources":["t"],"required_sources":[],"dimension_tables":[],"dimension_aliases":{},)"
              R"("dimension_queries":{},"sink":null,"sink_alias":null,"source_aliases":{},"constraint":"count(*) > 1",)"
              R"("on_fail":{"RelationUdf":"g"},"description":null}})");
}

TEST(PolicyRecordJson, NormalisedJsonIsNotASpec) {
    PolicyRecord record;
    record.sources = {"t"};
    record.constraint = "c";
    // The record is wrapped in a list by hand so that the outer shape is right for a spec list.
    // What fails is the element: its one key is "Pgn", so the required fields are not found where
    // a spec has them.
    vjson::Writer w;
    w.begin_array();
    serialize_policy_record(record, w);
    w.end_array();
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(parse_policy_specs_json(w.text()).ok());
}

TEST(ResolutionJson, Reading) {
    struct Case {
        std::string text;
        std::optional<Resolution> expected;
    };
    // An expected value of nullopt marks a text that must be refused. Here the names are the
    // variant names in exact case, so the keyword "REMOVE" of the text form is not valid. A kind
    // without a function may also be an object whose value is null, a kind with one needs a
    // string, which may be empty, and an object must hold exactly one key.
    const std::vector<Case> cases = {
        {R"("Remove")", Resolution::remove()},
        {R"( "Kill" )", Resolution::kill()},
        {R"("Ui")", Resolution::ui()},
        {R"({"Udf": "f"})", Resolution::udf("f")},
        {R"({"RelationUdf": "g h"})", Resolution::relation_udf("g h")},
        {R"({"Udf": ""})", Resolution::udf("")},
        {R"({"Kill": null})", Resolution::kill()},
        {R"("Udf")", std::nullopt},
        {R"("RelationUdf")", std::nullopt},
        {R"("kill")", std::nullopt},
        {R"("REMOVE")", std::nullopt},
        {R"({"Kill": true})", std::nullopt},
        {R"({"Udf": null})", std::nullopt},
        {R"({"Udf": "f", "Kill": null})", std::nullopt},
        {R"({"udf": "f"})", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"remove", std::nullopt},
        {R"("Remove" "Kill")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution_json(c.text);
        if (c.expected) {
            // Stops at the first failure, because the next line reads the value and an error has
            // none.
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
            EXPECT_EQ(*r, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(r.ok()) << c.text;
        }
    }
    // A known kind that lacks its function gets a different message from an unknown name. Both
    // point at the closing quote: column 5 for "Udf", column 6 for "kill".
    EXPECT_EQ(parse_resolution_json(R"("Udf")").error().display(),
              "invalid type: unit variant, expected newtype variant at line 1 column 5");
    EXPECT_EQ(parse_resolution_json(R"("kill")").error().display(),
              "unknown variant `kill`, expected one of `Remove`, `Kill`, `Udf`, `RelationUdf`, `Ui` at line 1 column 6");
}

}  // namespace
}  // namespace quorvel
