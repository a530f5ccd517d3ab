/*
 * Tests how SQL identifiers are normalised and the containers keyed by normalised names. The first
 * tests fix what normalising does with quotes, brackets, spaces, dots and non-ASCII letters, and
 * that a normalised name stays as it is when normalised again. The next ones cover maps that are
 * looked up by any spelling of a name, and the compact map that must behave like the map it holds.
 * The last ones compare NameKeySet with a simple model and check that erasing keeps the order.
 */
#include "base/identifiers.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(NormalizeIdentifier, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Six double quotes show why some results stay quoted: the outer two delimit and the inner
    // four are two escaped quotes, so the value is "". Returned bare, that would read as an empty
    // quoted name on the next pass. A lone quote has no partner and is kept as text.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\u3000 ", ""},
        {"Orders", "orders"},
        {"  orders  ", "orders"},
        {"\"ORDERS\"", "orders"},
        {"\"Orders\"", "orders"},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"\"\"", "\""},
        {"\"Ab\"\"c\"", "ab\"c"},
        // A quoted value that would normalise again stays quoted: a
        // normalised name normalises to itself.
        {"\"\"\"\"\"\"", "\"\"\"\"\"\""},
        {"\" a \"", "\" a \""},
        {"\"[Orders]\"", "\"[orders]\""},
        {"\"`orders`\"", "\"`orders`\""},
        {"\"\"\"orders\"\"\"", "\"\"\"orders\"\"\""},
        {"[\"orders\"]", "\"\"\"orders\"\"\""},
        {"`[o]`", "\"[o]\""},
        {"\xC3\x84pfel", "\xC3\x84pfel"},  // non-ASCII capital stays, ASCII lower-cased
        {"Sales.Orders", "sales.orders"},
        {" Sales . \"Orders\" ", "sales.orders"},
        {"\"A.B\"", "\"a.b\""},
        {".", "."},
        {"a..b", "a..b"},
        {"\u00A0Orders\u2003", "orders"},
        // Backquotes and brackets delimit identifiers in SQLite and ClickHouse.
        {"`Orders`", "orders"},
        {"`a``b`", "a`b"},
        {"[Orders]", "orders"},
        {"[a]]b]", "a]b"},
        {"'orders'", "'orders'"},
        {"`", "`"},
        {"[x", "[x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_identifier(c.in), c.out) << c.in;
        // Feeds the expected result back in: names may be normalised more than once on their way
        // to a key, and a second pass must not turn one name into another.
        EXPECT_EQ(normalize_identifier(c.out), c.out) << c.in;
    }
}

// A name whose value is another name's quoted form is another name: none of
// these decoys is the table orders.
TEST(NormalizeIdentifier, QuotedFormsAreOtherNames) {
    // In the [[orders]]] case the outer brackets delimit and ]] stands for one ], so the value is
    // [orders] with its brackets, not orders. The last two keep the spaces inside their
    // delimiters.
    for (const char* decoy : {"\"[orders]\"", "\"`orders`\"", "\"\"\"orders\"\"\"", "[[orders]]]", "`\"orders\"`",
                              "\" orders \"", "[ orders ]"}) {
        EXPECT_NE(normalize_identifier(decoy), "orders") << decoy;
        // A decoy that passes the first check could still lose its inner delimiters on a second
        // pass, so both passes are checked.
        EXPECT_NE(normalize_identifier(normalize_identifier(decoy)), "orders") << decoy;
    }
}

TEST(NormalizeIdentifier, PartsAndKeys) {
    EXPECT_EQ(normalize_identifier_parts("S. \"T\""), (std::vector<std::string>{"s", "t"}));
    // An empty part between two dots is kept, so the position of the later parts does not shift.
    EXPECT_EQ(normalize_identifier_parts("a..b"), (std::vector<std::string>{"a", "", "b"}));
    // A single part is not split, so the dot belongs to the name and needs no quotes here, whereas
    // normalize_identifier returns the quoted "a.b" for a quoted name with a dot.
    EXPECT_EQ(normalize_identifier_part("A.B"), "a.b");
    const NameKey a = normalized_identifier_key("\"T\"");
    const NameKey b = a;
    // Compares addresses, not texts: a copied key must point to the same string. The next line
    // shows that a key made separately is still equal by its text.
    EXPECT_EQ(&a.str(), &b.str());  // copies share one text
    EXPECT_EQ(a, normalized_identifier_key("t"));
    EXPECT_TRUE(identifiers_equal("\"T\"", "t"));
    EXPECT_FALSE(identifiers_equal("t", "t2"));
}

TEST(NameMaps, LookupInsertInvert) {
    NameMap map;
    insert_by_identifier(map, "\"Orders\"", "o");
    // Both spellings normalise to orders, so the second insert replaces the first value and the
    // map keeps one entry.
    insert_by_identifier(map, "ORDERS", "o2");
    ASSERT_EQ(map.size(), 1u);
    ASSERT_NE(lookup_by_identifier(map, " orders "), nullptr);
    EXPECT_EQ(*lookup_by_identifier(map, " orders "), "o2");
    EXPECT_EQ(lookup_by_identifier(map, "other"), nullptr);

    const NameMap single = single_identifier_map("A", "Customers");
    // The old value becomes a key, so it has to be normalised: Customers is found as customers and
    // leads back to a.
    const NameMap inverted = invert_identifier_map(single);
    ASSERT_EQ(inverted.size(), 1u);
    EXPECT_EQ(inverted.at("customers"), "a");
}

TEST(NameMaps, CompactMapReadsLikeTheMapItHolds) {
    CompactNameMap empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.find("a"), empty.end());
    EXPECT_FALSE(empty.contains("a"));
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_TRUE(static_cast<const NameMap&>(empty).empty());
    // A map never filled and one built from an empty NameMap must be equal, whatever each holds
    // inside.
    EXPECT_EQ(empty, CompactNameMap(NameMap{}));

    CompactNameMap map = {{"o", "orders"}};
    EXPECT_EQ(map.insert_or_assign("c", "customers").second, true);
    // emplace leaves a present key alone and reports false, so o still reads orders below;
    // insert_or_assign would have overwritten it.
    EXPECT_EQ(map.emplace("o", "other").second, false);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("o"), "orders");
    EXPECT_NE(map.find("c"), map.end());
    EXPECT_EQ(*lookup_by_identifier(map, "\"C\""), "customers");  // read as the NameMap it holds

    // Copies are deep: changing one leaves the other.
    CompactNameMap copy = map;
    EXPECT_EQ(copy, map);
    copy.insert_or_assign("o", "x");
    EXPECT_EQ(map.at("o"), "orders");
    EXPECT_FALSE(copy == map);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy, empty);
    using Sorted = std::map<std::string, std::string>;
    // Copying both sides into a std::map makes the check independent of the order in which the
    // compact map is walked.
    EXPECT_EQ(Sorted(map.begin(), map.end()), (Sorted{{"c", "customers"}, {"o", "orders"}}));
}

// The prefix comes from the normalised name, so quotes and case are gone first. It takes a whole
// character and not a byte: the two bytes C3 84 stay together. A blank name gives an empty prefix,
// not a lone underscore.
TEST(AliasPrefix, FirstCharacterAndUnderscore) {
    EXPECT_EQ(alias_prefix_for_name("Orders"), "o_");
    EXPECT_EQ(alias_prefix_for_name(""), "");
    EXPECT_EQ(alias_prefix_for_name("  \t"), "");
    EXPECT_EQ(alias_prefix_for_name("\xC3\x84pfel"), "\xC3\x84_");
    EXPECT_EQ(alias_prefix_for_name("\"Zed\""), "z_");
}

// Random inserts and erases on both sides of the size where the set starts
// indexing its names by hash, against a std::set model: membership, size,
// first-insertion order and equality regardless of order.
TEST(NameKeySet, AgreesWithASetModelSmallAndIndexed) {
    // The fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 random(7);
    // The number of distinct names is the most the set can hold, so the small values keep it small
    // and the large ones let it grow.
    for (const int names : {3, 15, 16, 17, 40, 300}) {
        NameKeySet set;
        std::set<std::string> model;
        std::vector<std::string> order;
        for (int step = 0; step < 2000; ++step) {
            const std::string name = "t" + std::to_string(random() % names);
            if (random() % 4 == 0) {
                EXPECT_EQ(set.erase(name), model.erase(name));
                // The name leaves its place in the order, so inserting it again later puts it at
                // the end, and the set has to do the same.
                std::erase(order, name);
            } else {
                const auto [at, inserted] = set.insert(NameKey(name));
                EXPECT_EQ(inserted, model.insert(name).second);
                EXPECT_EQ(at->str(), name);
                if (inserted) order.push_back(name);
            }
            ASSERT_EQ(set.size(), model.size());
            // Draws from two more names than are ever inserted: with 3 names, t3 and t4 are always
            // absent.
            const std::string probe = "t" + std::to_string(random() % (names + 2));
            ASSERT_EQ(set.contains(probe), model.count(probe) == 1) << probe;
            ASSERT_EQ(set.find(probe) == set.end(), model.count(probe) == 0) << probe;
        }
        std::vector<std::string> seen;
        for (const NameKey& key : set) seen.push_back(key.str());
        EXPECT_EQ(seen, order);
        NameKeySet reversed;
        // Inserts the same names back to front, so equality can hold only if order is ignored. The
        // extra name after it must break the equality.
        for (auto it = order.rbegin(); it != order.rend(); ++it) reversed.insert(NameKey(*it));
        EXPECT_TRUE(reversed == set);
        reversed.insert(NameKey("other"));
        EXPECT_FALSE(reversed == set);
    }
}

TEST(NameKeySet, EraseByIteratorKeepsTheRestInOrder) {
    NameKeySet set;
    for (int i = 0; i < 20; ++i) set.insert(NameKey("n" + std::to_string(i)));
    // The two-character names are n0 to n9, so the first ten go. The loop header has no increment
    // because erase already returns the iterator to the next element.
    for (auto it = set.begin(); it != set.end();) it = it->str().size() == 2 ? set.erase(it) : ++it;
    std::vector<std::string> seen;
    for (const NameKey& key : set) seen.push_back(key.str());
    EXPECT_EQ(seen, (std::vector<std::string>{"n10", "n11", "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19"}));
    // After ten erasures n15 has moved from position 15 to position 5, so the lookup fails if the
    // set still goes by the old positions.
    EXPECT_TRUE(set.contains("n15"));
    EXPECT_FALSE(set.contains("n5"));
}

}  // namespace
}  // namespace quorvel
