/*
 * Parses SQL and checks what the tree operations make of it: the order and early end of walks,
 * replacement through owning slots, node counts, clone, equality and debug text. The small visitor
 * structs record or rewrite as the walk calls their hooks, and the tests then compare the log or
 * the printed SQL with literals. Printed SQL is in the printer's form, with upper-case keywords
 * and an explicit AS, not in the form of the input. The casts from statement to query to Select
 * are unchecked, so each depends on the shape of the SQL text given just before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_test_util.h"
#include "vsql/visitor.h"

namespace {

// Records the kinds of the expressions it enters, in order.
struct KindLog : vsql::Visitor<KindLog> {
    std::vector<std::string> seen;
    vsql::Walk enter_expr(const vsql::Expr& e) {
        seen.push_back(vsql::kind_name(e.kind));
        return vsql::Walk::Continue;
    }
};

// SELECT clauses are walked in the order SQL evaluates them: FROM, WHERE,
// GROUP BY, HAVING, then the projection.
TEST(Visitor, VisitsEveryExpressionInClauseOrder) {
    KindLog log;
    sqltest::read_walk(
        "with c as (select x from u) select a + 1, f(b) from t join (select y from v) d on t.k = d.k "
        "where exists (select 1) and z in (1, 2) group by a having count(*) > 0 order by a",
        log);
    // A parent stands before its children, so `Binary` comes first for both a + 1 and count(*) >
    // 0. The CTE is walked ahead of FROM, and ORDER BY after the projection, since both belong to
    // the query around the SELECT.
    std::vector<std::string> want = {
        "Identifier",                                   // x in the CTE
        "Identifier",                                   // y
        "Binary", "CompoundIdentifier", "CompoundIdentifier",  // t.k = d.k
        "Binary", "Exists", "Literal", "InList", "Identifier", "Literal", "Literal",
        "Identifier",                                   // group by a
        "Binary", "Function", "Wildcard", "Literal",    // count(*) > 0
        "Binary", "Identifier", "Literal",              // a + 1
        "Function", "Identifier",                       // f(b)
        "Identifier",                                   // order by a
    };
    EXPECT_EQ(log.seen, want);
}

struct StopAtFunction : vsql::Visitor<StopAtFunction> {
    int entered = 0;
    vsql::Walk enter_expr(const vsql::Expr&) {
        ++entered;
        return vsql::Walk::Continue;
    }
    // Runs after enter_expr for the same node, so the call itself is still counted; its argument b
    // and the column c are not reached.
    vsql::Walk visit_function_call(const vsql::FunctionCall&) { return vsql::Walk::Stop; }
};

struct SkipSubqueries : vsql::Visitor<SkipSubqueries> {
    std::vector<std::string> tables;
    // Skip leaves out only what is inside the derived table. The walk goes on with its siblings,
    // so `u` is recorded although it comes after `hidden`.
    vsql::Walk visit_derived_table(const vsql::DerivedTable&) { return vsql::Walk::Skip; }
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        tables.push_back(vsql::to_sql(t.name));
        return vsql::Walk::Continue;
    }
};

TEST(Visitor, EarlyExitAndSkip) {
    auto s = sqltest::parse_one("select a, f(b), c from t, (select * from hidden) h join u on true");
    ASSERT_TRUE(s);
    StopAtFunction stop;
    EXPECT_FALSE(stop.traverse(*s));
    EXPECT_EQ(stop.entered, 4);  // FROM first: the star of the derived table and `true`, then a and the call
    SkipSubqueries skip;
    // Skipping is not stopping: traverse returns false only for the walk that was ended by Stop.
    EXPECT_TRUE(skip.traverse(*s));
    EXPECT_EQ(skip.tables, (std::vector<std::string>{"t", "u"}));
}

// Replaces every identifier `secret` by NULL and wraps WHERE conditions of
// named tables in a derived table; shows replacement in place.
struct Redact : vsql::MutatingVisitor<Redact> {
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        if (auto* id = slot->as<vsql::Identifier>(); id && id->name.value == "secret") {
            auto lit = std::make_unique<vsql::Literal>();
            lit->literal_kind = vsql::LiteralKind::Null;
            slot = std::move(lit);
        }
        return vsql::Walk::Continue;
    }
    // The replacement reads from `orders` itself, so letting the walk continue into it would meet
    // the same name again and wrap it without end.
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        auto* t = slot->as<vsql::NamedTable>();
        // The whole printed name is compared, so a qualified name such as s.orders does not match.
        if (!t || vsql::to_sql(t->name) != "orders") return vsql::Walk::Continue;
        auto q = vsql::parse("select * from orders where ok");
        auto& qs = static_cast<vsql::QueryStatement&>(*q.statements[0]);
        auto dt = std::make_unique<vsql::DerivedTable>();
        // Takes the query out of the parsed statement, which is destroyed with `q` when the hook
        // returns; the derived table is its owner from here on.
        dt->subquery = std::move(qs.query);
        // The alias repeats the old table name, so a column written as orders.x elsewhere in the
        // statement still has a table to refer to.
        dt->alias = vsql::TableAlias{vsql::Ident("orders"), {}};
        slot = std::move(dt);
        return vsql::Walk::Replaced;  // do not rewrite the table inside the new subquery
    }
};

TEST(Visitor, MutatingReplacesInPlace) {
    Redact r;
    EXPECT_EQ(sqltest::edit_walk("select secret, a + secret from orders where secret > 1", r),
              "SELECT NULL, a + NULL FROM (SELECT * FROM orders WHERE ok) AS orders WHERE NULL > 1");
}

TEST(Visitor, CountsNodes) {
    auto s = sqltest::parse_one("select a + 1 from t");
    ASSERT_TRUE(s);
    // statement, query, select body, item, binary, identifier, literal, from item, table
    EXPECT_EQ(vsql::count_nodes(*s), 9u);
    auto e = vsql::parse_expression("a = 1 or b = 2");
    ASSERT_TRUE(e.ok());
    // Seven nodes: the OR, its two comparisons, and a column and a literal under each. A bare
    // expression adds no statement or query nodes.
    EXPECT_EQ(vsql::count_nodes(*e.expr), 7u);
}

TEST(Tree, DeepCopyIsIndependentAndEqual) {
    auto s = sqltest::parse_one(
        "with c as (select 1) select distinct on (a) a, sum(b) filter (where b > 0) over (partition by a) "
        "from t join lateral (select * from u) x on true where a in (select 1) qualify 1 limit 2");
    ASSERT_TRUE(s);
    auto copy = vsql::clone(*s);
    EXPECT_TRUE(vsql::equal(*s, *copy));
    // Text is compared as well as the tree: a field that both clone and equal left out would still
    // show here if the printer writes it.
    EXPECT_EQ(vsql::to_sql(*s), vsql::to_sql(*copy));
    Redact r;
    auto& q = static_cast<vsql::QueryStatement&>(*copy);
    auto& sel = static_cast<vsql::Select&>(*q.query->body);
    // Only the copy gets `secret`, which the walk then turns into NULL. If the copy shared this
    // item with the source, the last check would no longer find the column a in the source.
    sel.projection[0].expr = vsql::parse_expression("secret").expr;
    r.traverse_query(q.query);
    EXPECT_FALSE(vsql::equal(*s, *copy));
    EXPECT_NE(vsql::to_sql(*s).find("DISTINCT ON (a) a,"), std::string::npos);
}

// A mark set on a derived table goes with every copy of the tree it stands
// in, the parser sets none, and neither printing nor equality sees one: a
// marked table and an unmarked one of the same text are equal.
TEST(Tree, MarksTravelWithCopiesAndStayOutOfTextAndEquality) {
    const std::string text = "select * from (select a from t) as w where exists (select 1 from (select 2) as w)";
    auto s = sqltest::parse_one(text);
    ASSERT_TRUE(s);
    auto& body = static_cast<vsql::Select&>(*static_cast<vsql::QueryStatement&>(*s).query->body);
    auto* outer = body.from[0].relation->as<vsql::DerivedTable>();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->mark.value, 0);
    // Cloned before the mark is set, so this copy keeps 0 while the later one carries 3.
    auto unmarked = vsql::clone(*s);
    outer->mark = vsql::NodeMark{3};
    auto copy = vsql::clone(*s);
    auto& copied = static_cast<vsql::Select&>(*static_cast<vsql::QueryStatement&>(*copy).query->body);
    EXPECT_EQ(copied.from[0].relation->as<vsql::DerivedTable>()->mark.value, 3);
    EXPECT_TRUE(vsql::equal(*s, *unmarked));
    EXPECT_EQ(vsql::to_sql(*s), vsql::to_sql(*unmarked));
}

TEST(Tree, DiagnosticRendering) {
    struct D {
        const char* sql;
        const char* prefix;
    };
    const D bodies[] = {
        {"select 1 union select 2", "SetOperation"},
        {"(select 1)", "Query"},
        {"values (1)", "Values"},
        {"table t", "Table"},
        {"select 1", "Select"},
    };
    for (const D& d : bodies) {
        auto s = sqltest::parse_one(d.sql);
        ASSERT_TRUE(s);
        std::string text = vsql::debug_string(*static_cast<vsql::QueryStatement&>(*s).query->body);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // starts-with test.
        EXPECT_EQ(text.rfind(d.prefix, 0), 0u) << text;
    }
    const D relations[] = {
        {"select * from (a join b on a.k = b.k)", "NestedJoin"},
        {"select * from unnest([1])", "UNNEST"},
        {"select * from t pivot (sum(x) for y in (1))", "Pivot"},
        {"select * from t unpivot (v for k in (a))", "Unpivot"},
    };
    for (const D& d : relations) {
        auto s = sqltest::parse_one(d.sql);
        ASSERT_TRUE(s);
        auto& sel = static_cast<vsql::Select&>(*static_cast<vsql::QueryStatement&>(*s).query->body);
        std::string text = vsql::debug_string(*sel.from[0].relation);
        EXPECT_EQ(text.rfind(d.prefix, 0), 0u) << text;
        // Beyond its kind, the debug text of a relation has to contain the relation's full SQL.
        EXPECT_NE(text.find(vsql::to_sql(*sel.from[0].relation)), std::string::npos);
    }
    // These kinds are given by value, with no SQL parsed for them; the test asks only for a name
    // other than "?".
    for (auto kind : {vsql::RelationKind::TableFunction, vsql::RelationKind::JsonTable, vsql::RelationKind::OpenJsonTable,
                      vsql::RelationKind::MatchRecognize, vsql::RelationKind::RowsFrom}) {
        EXPECT_NE(std::string(vsql::kind_name(kind)), "?");
    }
}

// Left-deep chains of any length print, copy, compare, walk and destroy
// without deep recursion.
TEST(Tree, LongChainsAndLists) {
    std::string ors = "select * from t where a = 0";
    for (int i = 1; i < 200000; ++i) ors += " OR a = " + std::to_string(i);
    // Unlike the other two texts, this one makes a wide node and not a deep one: a single list of
    // 40000 literals.
    std::string in = "select * from t where a in (0";
    for (int i = 1; i < 40000; ++i) in += ", " + std::to_string(i);
    in += ")";
    std::string unions = "select 0";
    for (int i = 1; i < 50000; ++i) unions += " UNION ALL SELECT " + std::to_string(i);
    for (const std::string* sql : {&ors, &in, &unions}) {
        auto r = vsql::parse(*sql);
        ASSERT_TRUE(r.ok()) << r.error->display();
        auto& s = *r.statements[0];
        std::string printed = vsql::to_sql(s);
        // Guards against output that was cut short. The IN list prints shortest, at roughly 269000
        // characters, so all three are well above the bound.
        EXPECT_EQ(printed.size() > 100000, true);
        auto copy = vsql::clone(s);
        EXPECT_TRUE(vsql::equal(s, *copy));
        // The IN list is the tightest case: its 40000 literals alone equal the bound, and the
        // column and the enclosing nodes push the count over it.
        EXPECT_GT(vsql::count_nodes(*copy), 40000u);
        auto again = vsql::parse(printed);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(vsql::equal(s, *again.statements[0]));
        // Declares no hooks, so this runs the bare mutating walk over the whole depth of the tree.
        struct Noop : vsql::MutatingVisitor<Noop> {};
        Noop n;
        EXPECT_TRUE(n.traverse_statement(again.statements[0]));
    }
    // a chain built by code, not by the parser
    vsql::ExprPtr e = vsql::parse_expression("x").expr;
    // Each round makes the chain so far the left operand of a new AND, giving a tree 300000 levels
    // deep on its left side.
    for (int i = 0; i < 300000; ++i)
        e = std::make_unique<vsql::BinaryExpr>(std::move(e), vsql::BinaryOperator::And, vsql::parse_expression("y").expr);
    // One character for x, then six for each " AND y"; the exact size also shows that no
    // parentheses are printed.
    EXPECT_EQ(vsql::to_sql(*e).size(), 1 + 300000 * 6u);
    auto c = vsql::clone(*e);
    EXPECT_TRUE(vsql::equal(*c, *e));
}

}  // namespace
