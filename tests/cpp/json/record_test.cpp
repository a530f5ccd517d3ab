/*
 * Reads JSON text into plain structs through vjson's field tables and checks both the resulting
 * values and the exact error messages. Item and Doc supply the field shapes, and their
 * RecordSpecOf specializations tie JSON names and presence rules to members. The tests go through
 * read_display, which turns one read into an empty string or the error text, so success and
 * failure are compared the same way. Positions are part of the expected text, so even changing the
 * spacing of an input shifts its column.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vjson/record.h"

namespace {

struct Item {
    std::string name;
    std::vector<std::string> tags;
    std::optional<std::uint64_t> count;
};

struct Doc {
    std::string id;
    std::optional<std::string> note;
    std::vector<Item> items;
    std::map<std::string, std::string> labels;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, Item> by_name;
};

}  // namespace

// The unnamed namespace is closed first because a specialization has to stand in a namespace that
// encloses vjson. It must also be declared before anything instantiates the template for Item.
template <>
struct vjson::RecordSpecOf<Item> {
    static constexpr auto spec = vjson::record<Item>(
        "Item", vjson::field<&Item::name>("name", vjson::Presence::Required),
        vjson::field<&Item::tags>("tags", vjson::Presence::Defaulted),
        vjson::field<&Item::count>("count", vjson::Presence::Defaulted));
};

template <>
struct vjson::RecordSpecOf<Doc> {
    // Field order here is element order in the array form: `["d", "n"]` fills id, then note. The
    // number of fields shows up in messages such as "struct Doc with 6 elements", so adding one
    // changes expected texts below.
    static constexpr auto spec = vjson::record<Doc>(
        "Doc", vjson::field<&Doc::id>("id", vjson::Presence::Required),
        vjson::field<&Doc::note>("note", vjson::Presence::Optional),
        vjson::field<&Doc::items>("items", vjson::Presence::Defaulted),
        vjson::field<&Doc::labels>("labels", vjson::Presence::Defaulted),
        vjson::field<&Doc::pairs>("pairs", vjson::Presence::Defaulted),
        vjson::field<&Doc::by_name>("by_name", vjson::Presence::Defaulted));
};

namespace {

// Each call reads into a fresh Doc, so nothing from an earlier call survives in `*out`. The copy
// is made on failure as well, so callers check for the empty string before they use it.
std::string read_display(const std::string& text, Doc* out = nullptr) {
    Doc doc;
    auto err = vjson::read_document(text, doc);
    if (out) *out = doc;
    return err ? err->display() : std::string();
}

// Object and array form can be mixed at any nested record: the second item is the one-element
// array `["b"]`, which sets name and leaves tags and count at their defaults.
TEST(JsonRecord, ObjectForm) {
    Doc doc;
    ASSERT_EQ(read_display(R"({
  "id": "d1",
  "note": "n",
  "items": [{"name": "a", "tags": ["x", "y"], "count": 3}, ["b"]],
  "labels": {"k": "v1", "k": "v2", "j": "w"},
  "pairs": [["t", "c"]],
  "by_name": {"z": {"name": "z1"}, "z": ["z2", [], 7]}
})",
                           &doc),
              "");
    EXPECT_EQ(doc.id, "d1");
    EXPECT_EQ(doc.note, "n");
    ASSERT_EQ(doc.items.size(), 2u);
    EXPECT_EQ(doc.items[0].name, "a");
    EXPECT_EQ(doc.items[0].tags, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(doc.items[0].count, 3u);
    EXPECT_EQ(doc.items[1].name, "b");
    EXPECT_TRUE(doc.items[1].tags.empty());
    EXPECT_FALSE(doc.items[1].count);
    // A repeated name keeps its last value.
    EXPECT_EQ(doc.labels, (std::map<std::string, std::string>{{"j", "w"}, {"k", "v2"}}));
    ASSERT_EQ(doc.pairs.size(), 1u);
    EXPECT_EQ(doc.pairs[0], (std::pair<std::string, std::string>{"t", "c"}));
    // Both "z" entries collapse into one, taken whole from the later array form. The size is
    // asserted first because operator[] below would insert an empty Item if the key were absent.
    ASSERT_EQ(doc.by_name.size(), 1u);
    EXPECT_EQ(doc.by_name["z"].name, "z2");
    EXPECT_EQ(doc.by_name["z"].count, 7u);
}

TEST(JsonRecord, DefaultsAndNulls) {
    Doc doc;
    ASSERT_EQ(read_display(R"({"id": "x", "note": null})", &doc), "");
    EXPECT_FALSE(doc.note);
    EXPECT_TRUE(doc.items.empty());
    EXPECT_TRUE(doc.labels.empty());
    ASSERT_EQ(read_display(R"({"id": "x"})", &doc), "");
    EXPECT_FALSE(doc.note);
}

TEST(JsonRecord, UnknownKeysAreSkippedWithAnyWellFormedValue) {
    Doc doc;
    // Names match by exact case, so "ID" is unknown and its integer is not checked against a
    // string field. Repeating the unknown "x" is no duplicate error either.
    ASSERT_EQ(read_display(R"({"ID": 1, "x": {"a": [1, {"b": null}, "s", -1.5e3, true]}, "id": "v", "x": 2})", &doc),
              "");
    EXPECT_EQ(doc.id, "v");
    // Skipped values must still be well-formed, and their nesting counts.
    EXPECT_EQ(read_display(R"({"id": "v", "x": [1,]})"), "trailing comma at line 1 column 21");
    // The text before the brackets is 17 characters long and its object is itself one level deep.
    // The 127th bracket would open level 128 and is refused at column 17 + 127 = 144; with 126
    // brackets the depth is 127, which still reads.
    std::string deep = R"({"id": "v", "x": )" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(read_display(deep), "recursion limit exceeded at line 1 column 144");
    std::string ok = R"({"id": "v", "x": )" + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(read_display(ok), "");
}

TEST(JsonRecord, Failures) {
    struct Case {
        std::string text;
        std::string display;
    };
    // A scalar of the wrong type is reported at its last character, a container just before its
    // opening bracket: in the two "items" cases null ends at column 25, while the map opens at 22
    // and is reported at 21. A missing field is noticed at the closing brace, a duplicate at the
    // end of the second key, before its value is read. An explicit null counts as a first
    // occurrence of note.
    const std::vector<Case> cases = {
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"note": "n"})", "missing field `id` at line 1 column 13"},
        {R"({"id": "a", "id": "b"})", "duplicate field `id` at line 1 column 16"},
        {R"({"note": null, "note": "b", "id": "c"})", "duplicate field `note` at line 1 column 21"},
        {R"({"id": null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"id": "a", "items": null})", "invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"id": "a", "items": {}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"id": "a", "items": [null]})", "invalid type: null, expected struct Item at line 1 column 26"},
        {R"({"id": "a", "items": [[]]})", "invalid length 0, expected struct Item with 3 elements at line 1 column 24"},
        {R"({"id": "a", "items": [["n", [], 1, 2]]})", "trailing characters at line 1 column 36"},
        {R"({"id": "a", "items": [["n", [], 1,]]})", "trailing comma at line 1 column 35"},
        {R"({"id": "a", "items": [{"name": "n", "count": -1}]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 47"},
        {R"({"id": "a", "labels": {"k": null}})", "invalid type: null, expected a string at line 1 column 32"},
        {R"({"id": "a", "labels": []})", "invalid type: sequence, expected a map at line 1 column 22"},
        {R"({"id": "a", "pairs": [["t"]]})", "invalid length 1, expected an array of length 2 at line 1 column 27"},
        {R"({"id": "a", "pairs": [[]]})", "invalid length 0, expected an array of length 2 at line 1 column 24"},
        {R"({"id": "a", "pairs": [["t", "c", "x"]]})", "trailing characters at line 1 column 34"},
        {R"({"id": "a", "pairs": [{}]})", "invalid type: map, expected an array of length 2 at line 1 column 22"},
        {R"({"id": "a", "pairs": [["t", null]]})", "invalid type: null, expected a string at line 1 column 32"},
        {"[]", "invalid length 0, expected struct Doc with 6 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 1, expected struct Doc with 6 elements at line 1 column 5"},
        {R"(["a", null, [], {}, [], {}, 1])", "trailing characters at line 1 column 29"},
        {"\"doc\"", "invalid type: string \"doc\", expected struct Doc at line 1 column 5"},
        {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
        {R"({"id": "a"} x)", "trailing characters at line 1 column 13"},
        {R"({"id": "a",})", "trailing comma at line 1 column 12"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_display(c.text), c.display) << "input: " << c.text;
}

TEST(JsonRecord, ArrayFormMatchesObjectForm) {
    Doc a;
    Doc b;
    ASSERT_EQ(read_display(R"(["d", null, [["i", ["t"], 2]], {"k": "v"}, [["x", "y"]], {}])", &a), "");
    ASSERT_EQ(read_display(
                  R"({"id": "d", "items": [{"name": "i", "tags": ["t"], "count": 2}], "labels": {"k": "v"},
                      "pairs": [["x", "y"]], "note": null})",
                  &b),
              "");
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.note, b.note);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.pairs, b.pairs);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.items[0].tags, b.items[0].tags);
    EXPECT_EQ(a.items[0].count, b.items[0].count);
    // Defaulted trailing fields may be left off, an optional field may not.
    EXPECT_EQ(read_display(R"(["d", "n"])", &a), "");
    EXPECT_EQ(a.note, "n");
}

}  // namespace
