/*
 * Pins the on-fail actions of a policy and the step from spec to record. parse_resolution reads an
 * action, resolution_text and resolution_debug write it, and a set of yes or no questions tells
 * the rewrite how to treat it. One test walks the table kOnFailKinds, so a kind added there is
 * checked in its text, JSON and debug forms without a new case. The last test builds records from
 * specs by copy and by move.
 */
#include "policy/policy.h"

#include <array>

#include <gtest/gtest.h>

#include "base/text_util.h"
#include "policy/policy_json.h"

namespace quorvel {
namespace {

TEST(ParseResolution, AcceptedForms) {
    struct Case {
        std::string text;
        Resolution expected;
    };
    // Outer blanks are trimmed and so are extra blanks before a function name, but the name keeps
    // its case and its inner blanks: "UDF a b" names "a b". "UDF KILL" parses to a UDF like any
    // other; that it acts as a kill is decided later, by the questions asked of the action.
    const std::vector<Case> cases = {
        {"REMOVE", Resolution::remove()},
        {"remove", Resolution::remove()},
        {"  Remove \n", Resolution::remove()},
        {"kill", Resolution::kill()},
        {"ui", Resolution::ui()},
        {"Ui", Resolution::ui()},
        {"UDF my_fn", Resolution::udf("my_fn")},
        {"udf my_fn", Resolution::udf("my_fn")},
        {"UDF   f  ", Resolution::udf("f")},
        {"UDF MyFn", Resolution::udf("MyFn")},
        {"UDF KILL", Resolution::udf("KILL")},
        {"UDF ab", Resolution::udf("ab")},  // six bytes, not REMOVE: still a UDF
        {"UDF a b", Resolution::udf("a b")},
        {"RELATION UDF g", Resolution::relation_udf("g")},
        {"relation udf g", Resolution::relation_udf("g")},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r.value(), c.expected) << c.text;
    }
}

TEST(ParseResolution, RefusedFormsCarryTheTrimmedText) {
    struct Case {
        std::string text;
        std::string carried;
    };
    // The error carries the text after trimming, so " REMOVE x " is reported as "REMOVE x". The
    // UDF prefixes are accepted all in capitals or all in lower case but not mixed, and their
    // blanks must be single spaces: a tab after UDF or two spaces after RELATION is refused. "UDF
    // " is trimmed to "UDF" and then has no name.
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"Udf my_fn", "Udf my_fn"},
        {"UDF\tname", "UDF\tname"},
        {"Relation Udf g", "Relation Udf g"},
        {"RELATION udf g", "RELATION udf g"},
        {"RELATION  UDF g", "RELATION  UDF g"},
        {" REMOVE x ", "REMOVE x"},
        {"UDF", "UDF"},
        {"UDF  ", "UDF"},
        {"K", "K"},
        {"KIL", "KIL"},
        {"RELATION UDF ", "RELATION UDF"},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), PolicyParseError::invalid_resolution(c.carried)) << c.text;
        EXPECT_EQ(display_policy_parse_error(r.error()), "invalid resolution: " + c.carried);
    }
}

TEST(ResolutionText, RoundTripsAndDebugForms) {
    const std::vector<Resolution> all = {Resolution::remove(), Resolution::kill(), Resolution::udf("f"),
                                         Resolution::relation_udf("My Fn"), Resolution::ui()};
    for (const auto& r : all) {
        // The text form has to be readable by the parser again, including a function name with a
        // blank inside.
        auto back = parse_resolution(resolution_text(r));
        ASSERT_TRUE(back.ok()) << resolution_text(r);
        EXPECT_EQ(back.value(), r);
    }
    // A leading blank in the name is the exception to the round trip: it is written out as "UDF
    // f", and reading that back skips both blanks and gives f.
    EXPECT_EQ(resolution_text(Resolution::udf(" f")), "UDF  f");
    EXPECT_EQ(parse_resolution(resolution_text(Resolution::udf(" f"))).value(), Resolution::udf("f"));
    EXPECT_EQ(resolution_debug(Resolution::ui()), "Ui");
    // Quotes, backslashes and tabs are escaped with a backslash and other control bytes as a hex
    // code in braces, while the é on the next line is printed as it is.
    EXPECT_EQ(resolution_debug(Resolution::udf("a\"b\\c\td\x01")), "Udf(\"a\\\"b\\\\c\\td\\u{1}\")");
    EXPECT_EQ(resolution_debug(Resolution::relation_udf("\xC3\xA9")), "RelationUdf(\"\xC3\xA9\")");
}

TEST(ResolutionText, EachActionAnswersEveryQuestionOfTheRewrite) {
    // filters, kills, repairs, wraps, judges the relation, asks the user,
    // applies in parts, judges an INSERT's output
    struct Case {
        Resolution action;
        std::array<bool, 8> answers;
    };
    // A UDF counts as the kill when its whole name is kill or quorvel_kill in any case;
    // "kill_rows" only starts that way and stays a repairing UDF. A relation UDF is not treated
    // so, whatever its name. Read by position, KILL answers yes to kills, wraps, applies in parts
    // and judges an INSERT's output.
    const std::vector<Case> cases = {
        {Resolution::remove(), {true, false, false, false, false, false, true, false}},
        {Resolution::kill(), {false, true, false, true, false, false, true, true}},
        // a UDF that names the kill is KILL
        {Resolution::udf("quorvel_kill"), {false, true, false, true, false, false, true, true}},
        {Resolution::udf("QUORVEL_KILL"), {false, true, false, true, false, false, true, true}},
        {Resolution::udf("kill"), {false, true, false, true, false, false, true, true}},
        {Resolution::udf("KILL"), {false, true, false, true, false, false, true, true}},
        {Resolution::udf("kIlL"), {false, true, false, true, false, false, true, true}},
        {Resolution::udf("kill_rows"), {false, false, true, true, false, false, false, true}},
        {Resolution::udf("quorvel_kill2"), {false, false, true, true, false, false, false, true}},
        {Resolution::udf("fix_row"), {false, false, true, true, false, false, false, true}},
        {Resolution::relation_udf("quorvel_kill"), {false, false, false, false, true, false, false, true}},
        {Resolution::relation_udf("kill"), {false, false, false, false, true, false, false, true}},
        {Resolution::ui(), {false, false, false, false, false, true, false, false}},
    };
    for (const Case& c : cases) {
        // All eight answers are bools, so only their position ties them to the table. The calls
        // must stay in the order given at the top of the test.
        const std::array<bool, 8> answers = {filters_rows(c.action),    kills(c.action),
                                             repairs_rows(c.action),    wraps_select(c.action),
                                             judges_relation(c.action), asks_user(c.action),
                                             applies_in_parts(c.action), judges_insert_output(c.action)};
        EXPECT_EQ(answers, c.answers) << resolution_text(c.action);
    }
}

// Every kind of the list: its text parses back to it, in capitals and in
// lower case, its JSON form reads back and its debug form is its variant
// name.
TEST(ResolutionText, EveryKindOfTheListHasItsForms) {
    for (std::size_t i = 0; i < kOnFailKinds.size(); ++i) {
        const OnFailKind& kind = kOnFailKinds[i];
        // The number of a tag is its index in the table. The next line compares addresses, so the
        // lookup has to return the table's own entry and not a copy; the enum and the table must
        // be reordered together.
        EXPECT_EQ(static_cast<std::size_t>(kind.tag), i);
        EXPECT_EQ(&on_fail_kind(kind.tag), &kind);
        // Every kind is given "f", and one that takes no function drops it. This is why function()
        // is empty for those below.
        const Resolution action = Resolution::of(kind.tag, "f");
        EXPECT_EQ(action.tag(), kind.tag);
        EXPECT_EQ(action.has_function(), kind.named);
        EXPECT_EQ(action.function(), kind.named ? "f" : "");
        const std::string text = resolution_text(action);
        EXPECT_EQ(text, std::string(kind.keyword) + (kind.named ? " f" : ""));
        EXPECT_EQ(parse_resolution(text).value(), action) << text;
        // ascii_lower also lowers the function name, which does no harm because "f" is already
        // lower case.
        EXPECT_EQ(parse_resolution(ascii_lower(text)).value(), Resolution::of(kind.tag, kind.named ? "f" : ""))
            << text;
        vjson::Writer json(vjson::Writer::Layout::Compact);
        write_resolution_json(action, json);
        EXPECT_EQ(json.text(), kind.named ? "{\"" + std::string(kind.variant) + "\":\"f\"}"
                                          : "\"" + std::string(kind.variant) + "\"");
        EXPECT_EQ(parse_resolution_json(json.text()).value(), action) << json.text();
        EXPECT_EQ(resolution_debug(action), std::string(kind.variant) + (kind.named ? "(\"f\")" : ""));
    }
}

TEST(PolicyRecordFromSpec, TakesFieldsUnchanged) {
    // Table names and aliases are passed on with their case and quotes; on_fail is the one text
    // here that is interpreted.
    PolicySpec spec;
    spec.sources = {"Sales.Orders", "\"Customers\""};
    spec.required_sources = {"Sales.Orders"};
    spec.dimension_tables = {"Regions"};
    spec.source_aliases = {{"o", "Sales.Orders"}};
    spec.sink = "Report";
    spec.constraint = "sum(o.amount) > 100";
    spec.on_fail = "udf Notify";
    auto record = policy_record_from_spec(spec);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->sources, spec.sources);
    EXPECT_EQ(record->dimension_tables, spec.dimension_tables);
    EXPECT_EQ(record->source_aliases.at("o"), "Sales.Orders");
    EXPECT_EQ(record->on_fail, Resolution::udf("Notify"));
    EXPECT_FALSE(record->description.has_value());

    // The first call only copied from the spec, so it can be used again with just the action
    // changed.
    spec.on_fail = "DROP";
    auto bad = policy_record_from_spec(spec);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), PolicyParseError::invalid_resolution("DROP"));

    // Taken over: the same record as the copy; a refused spec keeps its fields.
    spec.on_fail = "udf Notify";
    // The copy has to be made before the move, since it serves afterwards as the source of the
    // refused spec and as the value to compare it with.
    const PolicySpec kept = spec;
    auto moved = policy_record_from_spec(std::move(spec));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.value(), record.value());
    PolicySpec refused = kept;
    refused.on_fail = "DROP";
    auto moved_bad = policy_record_from_spec(std::move(refused));
    ASSERT_FALSE(moved_bad.ok());
    EXPECT_EQ(moved_bad.error(), PolicyParseError::invalid_resolution("DROP"));
    // The casts limit the comparison to the shared PolicyFields part. The on_fail texts differ,
    // "DROP" against "udf Notify", and lie outside it. Reading the moved argument is meaningful
    // only because a refusal must come before any field is taken, so parsing the action has to
    // stay the first step.
    EXPECT_EQ(static_cast<const PolicyFields&>(refused), static_cast<const PolicyFields&>(kept));
}

}  // namespace
}  // namespace quorvel
