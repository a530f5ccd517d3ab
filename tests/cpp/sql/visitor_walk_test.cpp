// The walk as each visitor class sees it: every hook a class declares runs,
// in its place, whichever other hooks the class leaves out (a class declaring
// one hook must not lose it to a class declaring another); hooks declared in
// a class between the visitor and its base run too; rules decide per node,
// from the node's values, and a refused left operand of a chain is not
// walked; slots replaced in enter hooks are walked as replaced; and context
// queries answer inside chains and from traverse_fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_test_util.h"
#include "vsql/visitor.h"

namespace {

using Log = std::vector<std::string>;

std::string name_of(const vsql::Expr& e) {
    if (auto* id = e.as<vsql::Identifier>()) return id->name.value;
    return vsql::kind_name(e.kind);
}

// Pre- and post-order hooks of expressions and the hook of one node kind.
struct ExprOrder : vsql::Visitor<ExprOrder> {
    Log log;
    vsql::Walk enter_expr(const vsql::Expr& e) {
        log.push_back("+" + name_of(e));
        return vsql::Walk::Continue;
    }
    void leave_expr(const vsql::Expr& e) { log.push_back("-" + name_of(e)); }
    vsql::Walk visit_function_call(const vsql::FunctionCall&) {
        log.push_back("call");
        return vsql::Walk::Skip;
    }
};

// Only hooks of other nodes: queries, joins, tables, and the node count.
struct PartOrder : vsql::Visitor<PartOrder> {
    Log log;
    std::uint64_t nodes = 0;
    void count_node() { ++nodes; }
    vsql::Walk enter_query(const vsql::Query&) {
        log.push_back("query");
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { log.push_back("/query"); }
    vsql::Walk visit_join(const vsql::Join&) {
        log.push_back("join");
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        log.push_back(vsql::to_sql(t.name));
        return vsql::Walk::Continue;
    }
};

// Hooks declared in a class template between the visitor and its base.
template <class Derived>
struct TableNamesBase : vsql::Visitor<Derived> {
    Log tables;
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        tables.push_back(vsql::to_sql(t.name));
        return vsql::Walk::Continue;
    }
};
struct TablesAndColumns : TableNamesBase<TablesAndColumns> {
    Log columns;
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        columns.push_back(id.name.value);
        return vsql::Walk::Continue;
    }
};

TEST(VisitorHooks, EachClassGetsTheHooksItDeclares) {
    const std::string sql = "select a + f(b), c from t join (select d from u) x on e where g";
    ExprOrder exprs;
    sqltest::read_walk(sql, exprs);
    EXPECT_EQ(exprs.log, (Log{"+d", "-d", "+e", "-e", "+g", "-g", "+Binary", "+a", "-a", "+Function", "call",
                              "-Function", "-Binary", "+c", "-c"}));
    PartOrder parts;
    sqltest::read_walk(sql, parts);
    EXPECT_EQ(parts.log, (Log{"query", "t", "join", "query", "u", "/query", "/query"}));
    EXPECT_EQ(parts.nodes, vsql::count_nodes(*sqltest::parse_one(sql)));
    TablesAndColumns both;
    sqltest::read_walk(sql, both);
    EXPECT_EQ(both.tables, (Log{"t", "u"}));
    EXPECT_EQ(both.columns, (Log{"d", "e", "g", "a", "b", "c"}));
}

// Enters the left operand of `+` only, and of `-` only the left: a rule that
// reads the node's operator, refuses part of a chain and the fields after it.
struct PlusLeftMinusRight {
    template <class Node, class Field>
    static bool enters(const Node&, Field Node::*) {
        return true;
    }
    static bool enters(const vsql::BinaryExpr& b, vsql::ExprPtr vsql::BinaryExpr::* m) {
        if (b.op == vsql::BinaryOperator::Plus) return m == &vsql::BinaryExpr::right;
        if (b.op == vsql::BinaryOperator::Minus) return m == &vsql::BinaryExpr::left;
        return true;
    }
};

// Enters no call's arguments and nothing under WHERE.
struct NoArgumentsNoWhere {
    template <class Node, class Field>
    static constexpr bool enters(const Node&, Field Node::*) {
        return true;
    }
    static bool enters(const vsql::FunctionCall&, std::vector<vsql::FunctionArg> vsql::FunctionCall::*) {
        return false;
    }
    static bool enters(const vsql::Select&, vsql::ExprPtr vsql::Select::* m) { return m != &vsql::Select::where; }
};

template <class Rule>
struct Columns : vsql::Visitor<Columns<Rule>, Rule> {
    Log seen;
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        seen.push_back(id.name.value);
        return vsql::Walk::Continue;
    }
};

template <class Rule>
Log columns_of(const std::string& sql) {
    Columns<Rule> walk;
    sqltest::read_walk(sql, walk);
    return walk.seen;
}

TEST(VisitorRules, RulesDecideFromTheNodeAndRefuseChainOperands) {
    // a + b + c - d * e + f: ((((a + b) + c) - (d * e)) + f)
    EXPECT_EQ(columns_of<vsql::EveryChild>("select a + b + c - d * e + f"), (Log{"a", "b", "c", "d", "e", "f"}));
    // The outer + enters only f; the - under it would enter its left, but
    // the walk never gets there.
    EXPECT_EQ(columns_of<PlusLeftMinusRight>("select a + b + c - d * e + f"), (Log{"f"}));
    EXPECT_EQ(columns_of<PlusLeftMinusRight>("select a - b - c * d"), (Log{"a"}));
    EXPECT_EQ(columns_of<PlusLeftMinusRight>("select (a - b) * (c + d) - e"), (Log{"a", "d"}));
    EXPECT_EQ(columns_of<NoArgumentsNoWhere>("select f(a), b from t where c group by g(d) having e"),
              (Log{"e", "b"}));
}

// Replaces identifiers `x` by `y + z` in the slot and lets the walk go on
// with the replacement; identifiers `w` by `v` and stops the walk there.
struct Expand : vsql::MutatingVisitor<Expand> {
    Log seen;
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        auto* id = slot->as<vsql::Identifier>();
        std::string name = id ? id->name.value : "";
        if (name == "x") slot = sqltest::parse_expr("(y + z)");
        if (name == "w") {
            slot = sqltest::parse_expr("v");
            return vsql::Walk::Replaced;
        }
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_identifier(vsql::Identifier& id) {
        seen.push_back(id.name.value);
        return vsql::Walk::Continue;
    }
    void leave_expr(vsql::ExprPtr& slot) {
        if (auto* id = slot->as<vsql::Identifier>(); id && id->name.value == "v") seen.push_back("left v");
    }
};

// Erases every projection item that is the column `gone` and puts a copy of
// every `twin` in front of it, from the hook of the item itself.
struct EditItems : vsql::MutatingVisitor<EditItems> {
    Log seen;
    vsql::Walk visit_select_item(vsql::Place<vsql::SelectItem> item) {
        std::string text = vsql::to_sql(*item->expr);
        seen.push_back(text);
        if (text == "gone") erase_item(*item.list, item.index);
        if (text == "twin") {
            insert_item(*item.list, item.index, sqltest::expr_item("twin_copy"));
        }
        return vsql::Walk::Continue;
    }
};

TEST(VisitorMutation, SlotsReplacedInEnterHooksAndItemsEditedFromTheirOwnHook) {
    auto s = sqltest::parse_one("select x * 2, w, gone, twin, gone, k from t");
    ASSERT_TRUE(s);
    Expand expand;
    EXPECT_TRUE(expand.traverse_statement(s));
    EXPECT_EQ(expand.seen, (Log{"y", "z", "left v", "gone", "twin", "gone", "k"}));
    EditItems edit;
    EXPECT_TRUE(edit.traverse_statement(s));
    EXPECT_EQ(edit.seen, (Log{"(y + z) * 2", "v", "gone", "twin", "gone", "k"}));
    EXPECT_EQ(vsql::to_sql(*s), "SELECT (y + z) * 2, v, twin_copy, twin, k FROM t");
}

// The parent field of every column, inside chains and in walks started at a
// node's fields.
struct Fields : vsql::Visitor<Fields> {
    static constexpr bool track_context = true;
    Log log;
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        std::string where = in_field(&vsql::BinaryExpr::left)    ? "left"
                            : in_field(&vsql::BinaryExpr::right) ? "right"
                            : in_field(&vsql::SelectItem::expr)  ? "item"
                            : in_field(&vsql::Select::where)     ? "where"
                                                                 : "other";
        if (under_select_field(&vsql::Select::where)) where += " in where";
        log.push_back(id.name.value + ":" + where + (enclosing_select() ? "" : " no select"));
        return vsql::Walk::Continue;
    }
};

TEST(VisitorContext, FieldsInsideChainsAndFromTraverseFields) {
    auto s = sqltest::parse_one("select a + b + c, d from t where e and f and (g or h)");
    ASSERT_TRUE(s);
    Fields walk;
    EXPECT_TRUE(walk.traverse(*s));
    EXPECT_EQ(walk.log, (Log{"e:left in where", "f:right in where", "g:left in where", "h:right in where",
                             "a:left", "b:right", "c:right", "d:item"}));
    const auto& query = *s->as<vsql::QueryStatement>()->query;
    const auto& select = *query.body->as<vsql::Select>();
    Fields fields;
    EXPECT_TRUE(fields.traverse_fields<vsql::Select>(select));
    EXPECT_EQ(fields.log, walk.log);
    Fields items;
    EXPECT_TRUE(items.traverse_fields<vsql::SelectItem>(select.projection[1]));
    EXPECT_EQ(items.log, (Log{"d:item no select"}));
    auto e = sqltest::parse_expr("p - q");
    Fields bare;
    EXPECT_TRUE(bare.traverse(*e));
    EXPECT_EQ(bare.log, (Log{"p:left no select", "q:right no select"}));
}

}  // namespace
