// The visitor as a rewriting tool: owning slots of queries and list items,
// "replaced, do not enter", list edits while the list is walked, and where a
// hook stands. Run under ASan, these also show that no edit leaves the walk
// holding a dangling reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_test_util.h"
#include "vsql/visitor.h"

namespace {

// For each projected column, appends a hidden copy `h_<name>` to the SELECT
// that holds it, from inside the walk of the projection itself.
struct AppendHidden : vsql::MutatingVisitor<AppendHidden> {
    static constexpr bool track_context = true;
    std::vector<std::string> seen;

    vsql::Walk visit_identifier(vsql::Identifier& id) {
        seen.push_back(id.name.value);
        if (!under_select_field(&vsql::Select::projection)) return vsql::Walk::Continue;
        append_item(enclosing_select()->projection, sqltest::expr_item("h_" + id.name.value));
        return vsql::Walk::Continue;
    }
};

TEST(VisitorEdits, AppendingToTheListBeingWalkedIsSafeAndNotEntered) {
    AppendHidden walk;
    const std::string edited = sqltest::edit_walk("select a, b + c, (select d from u) from t where e > 1", walk);
    // Every written column once; the appended items are not walked.
    EXPECT_EQ(walk.seen, (std::vector<std::string>{"e", "a", "b", "c", "d"}));
    EXPECT_EQ(edited,
              "SELECT a, b + c, (SELECT d, h_d FROM u), h_a, h_b, h_c FROM t WHERE e > 1");
}

// Inserts a cross join before every join on `x`, drops every join on `y`
// and replaces the relation of joins on `z`, while the joins are walked.
struct EditJoins : vsql::MutatingVisitor<EditJoins> {
    std::vector<std::string> visited;
    vsql::Walk visit_join(vsql::Place<vsql::Join> join) {
        std::string name = vsql::to_sql(*join->relation);
        visited.push_back(name);
        if (name == "x") {
            vsql::Join extra;
            extra.op = vsql::JoinOperator::Cross;
            extra.relation = make_table("inserted");
            insert_item(*join.list, join.index, std::move(extra));
        } else if (name == "y") {
            erase_item(*join.list, join.index);
        } else if (name == "z") {
            join->relation = make_table("replaced");
            return vsql::Walk::Replaced;
        }
        return vsql::Walk::Continue;
    }
    static vsql::RelationPtr make_table(const char* name) {
        auto t = std::make_unique<vsql::NamedTable>();
        t->name.parts.push_back(vsql::Ident(name));
        return t;
    }
};

TEST(VisitorEdits, InsertingAndErasingJoinsKeepsThePlace) {
    EditJoins walk;
    const std::string edited =
        sqltest::edit_walk("select * from t cross join x cross join y cross join z cross join w", walk);
    EXPECT_EQ(walk.visited, (std::vector<std::string>{"x", "y", "z", "w"}));
    EXPECT_EQ(edited, "SELECT * FROM t CROSS JOIN inserted CROSS JOIN x CROSS JOIN replaced CROSS JOIN w");
}

// Wraps every query whose FROM reads `secret` into SELECT * FROM (...) AS w;
// the walk does not enter the replacement, so nothing is wrapped twice.
struct WrapQueries : vsql::MutatingVisitor<WrapQueries> {
    int wrapped = 0;
    vsql::Walk enter_query(vsql::QueryPtr& slot) {
        const auto* select = slot->body->as<vsql::Select>();
        if (!select || select->from.empty() || vsql::to_sql(*select->from[0].relation) != "secret")
            return vsql::Walk::Continue;
        auto outer = sqltest::parse_one("select * from (select 1) as w");
        auto& q = outer->as<vsql::QueryStatement>()->query;
        auto& derived = *q->body->as<vsql::Select>()->from[0].relation->as<vsql::DerivedTable>();
        derived.subquery = std::move(slot);
        slot = std::move(q);
        ++wrapped;
        return vsql::Walk::Replaced;
    }
};

TEST(VisitorEdits, QueriesAreReplacedThroughTheirOwningSlot) {
    WrapQueries walk;
    const std::string edited =
        sqltest::edit_walk("select (select max(v) from secret), x in (select k from secret) from t", walk);
    EXPECT_EQ(walk.wrapped, 2);
    EXPECT_EQ(edited,
              "SELECT (SELECT * FROM (SELECT max(v) FROM secret) AS w), "
              "x IN (SELECT * FROM (SELECT k FROM secret) AS w) FROM t");
}

// Where each column stands: the field of its parent and the clause of the
// SELECT around it.
struct Where : vsql::Visitor<Where> {
    static constexpr bool track_context = true;
    std::vector<std::string> log;
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        std::string clause = under_select_field(&vsql::Select::where)        ? "where"
                             : under_select_field(&vsql::Select::projection) ? "projection"
                             : under_select_field(&vsql::Select::from)       ? "from"
                                                                             : "other";
        std::string parent = in_field(&vsql::BinaryExpr::right) ? " right" : in_field(&vsql::Join::on) ? " on" : "";
        log.push_back(id.name.value + ":" + clause + parent + (enclosing_query() ? "" : " no query"));
        return vsql::Walk::Continue;
    }
};

TEST(VisitorContext, HooksKnowTheirClauseAndField) {
    Where walk;
    sqltest::read_walk("select a from t join u on k where b = (select c from v where d) order by e", walk);
    EXPECT_EQ(walk.log, (std::vector<std::string>{"k:from on", "b:where", "d:where", "c:projection", "a:projection",
                                                  "e:other"}));
}

}  // namespace
