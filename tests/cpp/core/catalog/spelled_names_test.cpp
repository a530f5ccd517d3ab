/*
 * Checks that a generated name avoids whatever the statement or the catalog already spells. The
 * spelled names are gathered from the SQL text, its parsed tree and a catalog, and a usual name is
 * then kept or given a numeric suffix. A scope object makes the gathered names available to a
 * query that takes only the candidate name.
 */
#include "catalog/spelled_names.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "sql/parsing.h"
#include "vsql/tree.h"

namespace quorvel {
namespace {

// The mixed-case column and table names let the cases below show that catalog names are compared
// without regard to letter case.
CatalogIndex flags_catalog() {
    auto snapshot = parse_catalog_snapshot_json(
        R"({"tables": {"flags": {"columns": ["id", "__quorvel_policy_pass", "Exists_Subquery"]},
                       "sales.Policy_Eval": {"columns": ["id"]}}})");
    EXPECT_TRUE(snapshot);
    return build_catalog_from_snapshot(std::move(snapshot).value());
}

struct FreshCase {
    const char* sql;
    const char* usual;
    // Suffixes start at _2 and go up until one is free: with in_subquery and in_subquery_2 both in
    // a comment, the result is in_subquery_3.
    const char* fresh;
};

TEST(SpelledNames, TakesTheFirstNameTheStatementAndTheCatalogSpellNowhere) {
    const CatalogIndex catalog = flags_catalog();
    const FreshCase cases[] = {
        {"SELECT 1 FROM t", "in_subquery", "in_subquery"},
        // any letter case, in a quoted name, a string or a comment
        {"SELECT \"IN_SUBQUERY\".x FROM t", "in_subquery", "in_subquery_2"},
        {"SELECT 'in_subquery' FROM t", "in_subquery", "in_subquery_2"},
        {"SELECT 1 /* in_subquery_2 in_subquery */ FROM t", "in_subquery", "in_subquery_3"},
        // a PostgreSQL U& name spells it only through its escapes
        {"SELECT U&\"in\\005fsubquery\" FROM t", "in_subquery", "in_subquery_2"},
        // a catalog table's column, in any letter case
        {"SELECT 1 FROM t", "exists_subquery", "exists_subquery_2"},
        {"SELECT 1 FROM t", "__quorvel_policy_pass", "__quorvel_policy_pass_2"},
        // a part of a catalog table's name
        {"SELECT 1 FROM t", "policy_eval", "policy_eval_2"},
        {"SELECT 1 FROM t", "sales", "sales_2"},
    };
    for (const FreshCase& c : cases) {
        // PostgreSQL is the dialect here because one case uses a U& name, in which \005f stands
        // for an underscore.
        auto statement = parse_single_statement(c.sql, SqlDialect::PostgreSql);
        ASSERT_TRUE(statement) << c.sql;
        const SpelledNames spelled = spelled_names_of(c.sql, *statement.value(), &catalog);
        EXPECT_EQ(fresh_unspelled_name(spelled, c.usual), c.fresh) << c.sql;
    }
}

TEST(SpelledNames, TheScopeAnswersForTheStatementOfItsThreadWhileItLives) {
    const CatalogIndex catalog = flags_catalog();
    const std::string sql = "SELECT f.__QUORVEL_FILTER_COL_0_AMOUNT_2 FROM flags AS f";
    auto statement = parse_single_statement(sql, SqlDialect::DuckDb);
    ASSERT_TRUE(statement);
    // With no scope alive the answer is false, although the statement has been parsed.
    EXPECT_FALSE(transformed_statement_spells("__quorvel_filter_col_0_amount"));
    {
        // Declared before the scope, so it is destroyed after it.
        const SpelledNames spelled = spelled_names_of(sql, *statement.value(), &catalog);
        const SpelledNamesScope scope(spelled);
        // (a name inside a longer one counts as spelled)
        EXPECT_TRUE(transformed_statement_spells("__quorvel_filter_col_0_amount"));
        EXPECT_TRUE(transformed_statement_spells("__quorvel_filter_col_0_amount_2"));
        EXPECT_FALSE(transformed_statement_spells("__quorvel_filter_col_0_amount_3"));
        // This name comes from the catalog's flags table; the statement does not contain it.
        EXPECT_TRUE(transformed_statement_spells("__quorvel_policy_pass"));
        EXPECT_FALSE(transformed_statement_spells("__quorvel_kill"));
    }
    EXPECT_FALSE(transformed_statement_spells("__quorvel_filter_col_0_amount"));
}

}  // namespace
}  // namespace quorvel
