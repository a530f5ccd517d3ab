/*
 * Pins how the source and dimension lists of a policy are split at commas, read into tables,
 * aliases and subqueries, and refused when malformed. Small helpers flatten a result or its error
 * into one string, so a table can hold good and bad input side by side. Later tests cover the
 * check of SQL expressions, the variants that take a vector of items, and the word and entry
 * functions.
 */
#include "policy/policy_lists.h"

#include <gtest/gtest.h>

#include "policy_show.h"
#include "sql/parsing.h"


namespace quorvel {
namespace {

using testing_show::show;

// Gives "ok" for success, so a call that should have failed shows up as a plain text mismatch.
template <class T>
std::string error_text(const Result<T, PolicyParseError>& r) {
    return r.ok() ? "ok" : display_policy_parse_error(r.error());
}

std::string sources(std::string_view text) {
    auto r = normalize_policy_sources(text);
    if (!r.ok()) return error_text(r);
    return show(r.value().sources) + " req=" + show(r.value().required_sources) +
           " aliases=" + show(r.value().source_aliases);
}

// Tables, aliases and queries are printed apart because a subquery adds no table: it appears under
// its alias in both maps.
std::string dimensions(std::string_view text) {
    auto r = normalize_policy_dimensions(text);
    if (!r.ok()) return error_text(r);
    return show(r.value().dimension_tables) + " aliases=" + show(r.value().dimension_aliases) +
           " queries=" + show(r.value().dimension_queries);
}

TEST(PolicyLists, Sources) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // REQUIRED may stand anywhere in an entry and is taken out before the alias is read. Tables
    // keep their spelling while alias keys are lower-cased, so "a x, b X" ends with x pointing to
    // b. Duplicate tables are found without regard to case or quotes. An empty entry is refused,
    // except after a final comma, and the error for an invalid entry shows its words joined by
    // single spaces.
    const Case cases[] = {
        {"NONE", "[] req=[] aliases={}"},
        {" \t\u3000", "[] req=[] aliases={}"},
        {"orders o, users AS U, items", "[orders,users,items] req=[] aliases={o:orders,u:users}"},
        {"REQUIRED orders o", "[orders] req=[orders] aliases={o:orders}"},
        {"orders Required o", "[orders] req=[orders] aliases={o:orders}"},
        {"orders o required, users", "[orders,users] req=[orders] aliases={o:orders}"},
        {"orders AS o REQUIRED", "[orders] req=[orders] aliases={o:orders}"},
        {"REQUIRED", "invalid policy syntax: source entry must be non-empty"},
        {"a,,b", "invalid policy syntax: source entry must be non-empty"},
        {",a", "invalid policy syntax: source entry must be non-empty"},
        {"a,", "[a] req=[] aliases={}"},
        {"a b c", "invalid policy syntax: invalid source entry: a b c"},
        {"a  b   c d", "invalid policy syntax: invalid source entry: a b c d"},
        {"orders, ORDERS", "invalid policy syntax: duplicate source table 'ORDERS' in sources list"},
        {"orders, \"Orders\"", "invalid policy syntax: duplicate source table '\"Orders\"' in sources list"},
        {"s.Orders, S.\"orders\"", "invalid policy syntax: duplicate source table 'S.\"orders\"' in sources list"},
        {"a x, b X", "[a,b] req=[] aliases={x:b}"},
        {"\"My\" \"Al\"", "[\"My\"] req=[] aliases={\"al\":\"My\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(sources(c.text), c.expected) << c.text;
}

TEST(PolicyLists, Dimensions) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Without AS a subquery takes exactly one word as alias, so "x y" is refused. After AS the
    // first word is the alias and the rest is dropped, so "AS x y" gives x. The key is lower-cased
    // and the value keeps its case, as in q:Q. When two subqueries share a key, the later one
    // replaces both the alias and the query. A repeated table is accepted here, unlike in the list
    // form.
    const Case cases[] = {
        {"none", "[] aliases={} queries={}"},
        {"users U, regions", "[users,regions] aliases={u:users} queries={}"},
        {"(SELECT a, b FROM t) q", "[] aliases={q:q} queries={q:(SELECT a, b FROM t)}"},
        {"(SELECT 1) AS Q", "[] aliases={q:Q} queries={q:(SELECT 1)}"},
        {"(SELECT (1)) as q, t", "[t] aliases={q:q} queries={q:(SELECT (1))}"},
        {"(SELECT 1)", "invalid policy syntax: dimension subquery requires an alias"},
        {"(SELECT 1) AS", "invalid policy syntax: dimension subquery requires an alias"},
        {"(SELECT 1) x y", "invalid policy syntax: invalid dimension alias: x y"},
        {"(SELECT 1) AS x y", "[] aliases={x:x} queries={x:(SELECT 1)}"},
        {"(SELECT 1) as X extra words, t", "[t] aliases={x:X} queries={x:(SELECT 1)}"},
        {"(SELECT 1) AS AS", "[] aliases={as:AS} queries={as:(SELECT 1)}"},
        {"(SELECT (1) q", "invalid policy syntax: unbalanced parentheses in dimension entry: (SELECT (1) q"},
        {"(SELECT 1) AS Q, (SELECT 2) AS q", "[] aliases={q:q} queries={q:(SELECT 2)}"},
        {"a,,b", "invalid policy syntax: invalid dimension list: a,,b"},
        {",a", "invalid policy syntax: invalid dimension list: ,a"},
        {"a,", "[a] aliases={} queries={}"},
        {"users, users", "[users,users] aliases={} queries={}"},
        {"t a b", "invalid policy syntax: invalid dimension entry: t a b"},
    };
    for (const Case& c : cases) EXPECT_EQ(dimensions(c.text), c.expected) << c.text;
}

// The parser's own display of why `text` is no policy expression.
std::string parser_error(std::string_view text) {
    auto parsed = parse_policy_expression(text);
    return parsed.ok() ? "parsed" : display_rewrite_error(parsed.error());
}

TEST(PolicyLists, PolicyExpressions) {
    EXPECT_TRUE(validate_policy_expression("sum(o.amount) > 10", "constraint").ok());
    // The tail of the message is asked from the parser itself, so this pins the text around it and
    // not the parser's wording.
    EXPECT_EQ(error_text(validate_policy_expression("sum(", "constraint")),
              "invalid policy syntax: invalid constraint SQL expression 'sum(': " + parser_error("sum("));
    // The subquery is checked before its alias: quotes do not shield the
    // parenthesis, so the query is cut at the quoted ")".
    EXPECT_EQ(dimensions("(SELECT ')') q"),
              "invalid policy syntax: invalid dimension query SQL expression '(SELECT ')': " +
                  parser_error("(SELECT ')"));
    EXPECT_EQ(dimensions("(SELECT FROM WHERE)"),
              "invalid policy syntax: invalid dimension query SQL expression '(SELECT FROM WHERE)': " +
                  parser_error("(SELECT FROM WHERE)"));
    // Commas inside the parentheses do not end the entry, and the query is stored with its
    // parentheses.
    EXPECT_EQ(dimensions("(SELECT u.id, u.region FROM users u WHERE u.active) AS au"),
              "[] aliases={au:au} queries={au:(SELECT u.id, u.region FROM users u WHERE u.active)}");
}

TEST(PolicyLists, SplitTopLevelCommas) {
    // Blanks around a piece are removed. An empty piece between commas is kept but an empty last
    // one is dropped, which matches the list tests above: "a,,b" is an error and "a," is not.
    EXPECT_EQ(show(split_top_level_commas("a,(b,c), d")), "[a,(b,c),d]");
    EXPECT_EQ(show(split_top_level_commas("a,,b,")), "[a,,b]");
    EXPECT_EQ(show(split_top_level_commas("'a,b'")), "['a,b']");
    EXPECT_EQ(show(split_top_level_commas(")),a")), "[)),a]");
    EXPECT_EQ(show(split_top_level_commas("'(',a")), "['(',a]");
    EXPECT_EQ(show(split_top_level_commas("")), "[]");
}

TEST(PolicyLists, ListForms) {
    using Items = std::vector<std::string>;
    // Items are read as if joined by a comma and a space. One item can therefore hold several
    // entries, and one entry can span items: "(SELECT 1" and "2) q" make a single subquery. An
    // empty first item leaves an empty entry and fails, while an empty last one acts like a final
    // comma.
    EXPECT_EQ(show(normalize_policy_sources_list(Items{}).value()), "[]");
    EXPECT_EQ(show(normalize_policy_sources_list(Items{"none"}).value()), "[]");
    EXPECT_EQ(show(normalize_policy_sources_list(Items{"a, b", "c"}).value()), "[a,b,c]");
    EXPECT_EQ(error_text(normalize_policy_sources_list(Items{"", "a"})),
              "invalid policy syntax: source entry must be non-empty");
    EXPECT_EQ(show(normalize_policy_sources_list(Items{"a", ""}).value()), "[a]");
    EXPECT_EQ(show(normalize_policy_source_aliases_list(Items{"a X", "b"}).value()), "{x:a}");
    EXPECT_EQ(show(normalize_policy_dimensions_list(Items{"u", "v w"}).value()), "[u,v]");
    // The list form refuses a repeated table, ignoring case and quotes, although the string form
    // accepts "users, users".
    EXPECT_EQ(error_text(normalize_policy_dimensions_list(Items{"users", "\"Users\""})),
              "invalid policy syntax: Duplicate dimension table '\"Users\"' in dimensions list");
    EXPECT_EQ(show(normalize_policy_dimension_aliases_list(Items{"u U", "(SELECT 1) q"}).value()), "{q:q,u:u}");
    EXPECT_EQ(show(normalize_policy_dimension_queries_list(Items{"(SELECT 1", "2) q"}).value()),
              "{q:(SELECT 1, 2)}");
    EXPECT_EQ(show(normalize_policy_dimension_queries_list(Items{}).value()), "{}");
}

TEST(PolicyLists, EntriesAndWords) {
    // The no-break space counts as blank, so nothing is left of this name after trimming.
    EXPECT_EQ(error_text(validate_table_name(" \u00a0")), "invalid policy syntax: table name must be non-empty");
    EXPECT_EQ(validate_table_name("  t ").value(), "t");
    // The em space and the ideographic space separate words just as ASCII blanks do, and blanks at
    // either end add no empty word.
    auto words = collect_words("\u2003a  b\u3000c ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "a");
    EXPECT_EQ(words[2], "c");
    // Only the whole word is dropped: a, b and requireds remain.
    EXPECT_EQ(collect_words_without_required("a REQUIRED b requireds").size(), 3u);
    // AS is recognised in mixed case. "ASS" further down is not, which leaves three words with no
    // valid reading. The second argument only shows up here as the kind of entry named in the
    // message.
    auto entry = parse_aliased_entry({"t", "As", "x"}, "dimension");
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry.value().name, "t");
    EXPECT_EQ(entry.value().alias, "x");
    EXPECT_EQ(error_text(parse_aliased_entry({}, "dimension")),
              "invalid policy syntax: dimension entry must be non-empty");
    EXPECT_EQ(error_text(parse_aliased_entry({"t", "ASS", "x"}, "source")),
              "invalid policy syntax: invalid source entry: t ASS x");
}

}  // namespace
}  // namespace quorvel
