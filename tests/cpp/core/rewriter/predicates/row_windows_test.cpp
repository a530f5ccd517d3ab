/*
 * Checks how a query's LIMIT and OFFSET are read as row counts, from a single expression up to a
 * whole query. Each test walks a table of SQL texts, parses one, passes the tree to the function
 * under test and compares the value, flag or printed SQL. The counts are tested first, then the
 * widening that splits one limited query into an inner and an outer one, then the question whether
 * a limit can be known at all. The engine is an input to the last two, since the same text can
 * mean different windows.
 */
#include "rewriter/predicates/row_windows.h"

#include <gtest/gtest.h>

#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::parse_expr;
using testing::parse_one;

// A count comes back for whole-number literals joined by +, - and *, with signs and parentheses.
// Division, fractions, calls and columns give nullopt, and so does a product past 64 bits:
// 9223372036854 squared is about 8.5e25.
TEST(RowWindows, ConstantCountsAreIntegerArithmeticOnLiterals) {
    struct Row {
        const char* input;
        std::optional<std::int64_t> value;
    };
    const std::vector<Row> rows = {
        {"3", 3},          {"-2", -2},          {"1 + 2", 3},      {"(3) + (-2)", 1},   {"2 * 3 - 7", -1},
        {"-(1 + 1)", -2},  {"0x10", 16},        {"0.5", std::nullopt}, {"abs(-1)", std::nullopt},
        {"5 / 2", std::nullopt}, {"1 + x", std::nullopt}, {"9223372036854 * 9223372036854", std::nullopt},
    };
    for (const Row& row : rows) {
        const vsql::ExprPtr input = parse_expr(row.input);
        ASSERT_NE(input, nullptr) << row.input;
        EXPECT_EQ(constant_row_count(*input), row.value) << row.input;
    }
}

// The window the limited query keeps under an OFFSET, and the limit the
// outer query applies again, per engine.
TEST(RowWindows, TheWindowUnderAnOffsetIsReadAsTheEngineReadsTheLimit) {
    struct Row {
        const char* query;
        SqlDialect dialect;
        const char* limited;  // nullptr: refused
        const char* outer;
    };
    // The inner limit is LIMIT plus OFFSET, so 3 and 2 give 5, and the outer query skips the first
    // 2 of those. In SQLite a negative limit must not be summed: -2 plus an offset of 5 would
    // become a real limit of 3, hence the CASE that yields -1. PostgreSQL takes a NULL offset as
    // zero, hence the coalesce.
    const std::vector<Row> rows = {
        {"SELECT a FROM t ORDER BY a LIMIT 3 OFFSET 2", SqlDialect::DuckDb, "SELECT a FROM t ORDER BY a LIMIT 5",
         "LIMIT 3 OFFSET 2"},
        {"SELECT a FROM t ORDER BY a LIMIT 1 + 1 OFFSET 1 + 1", SqlDialect::ClickHouse,
         "SELECT a FROM t ORDER BY a LIMIT 4", "LIMIT 1 + 1 OFFSET 1 + 1"},
        // SQLite: a negative OFFSET is none, a negative LIMIT no limit
        {"SELECT a FROM t ORDER BY a LIMIT 3 OFFSET -2", SqlDialect::Sqlite, "SELECT a FROM t ORDER BY a LIMIT 3",
         "LIMIT 3 OFFSET -2"},
        {"SELECT a FROM t ORDER BY a LIMIT -2 OFFSET 1", SqlDialect::Sqlite, "SELECT a FROM t ORDER BY a",
         "LIMIT -2 OFFSET 1"},
        {"SELECT a FROM t ORDER BY a LIMIT abs(2) OFFSET b", SqlDialect::Sqlite,
         "SELECT a FROM t ORDER BY a LIMIT CASE WHEN (abs(2)) < 0 THEN -1 ELSE (abs(2)) + max((b), 0) END",
         "LIMIT abs(2) OFFSET b"},
        {"SELECT a FROM t ORDER BY a LIMIT abs(2) OFFSET b", SqlDialect::PostgreSql,
         "SELECT a FROM t ORDER BY a LIMIT (abs(2)) + coalesce((b), 0)", "LIMIT abs(2) OFFSET b"},
        {"SELECT a FROM t ORDER BY a OFFSET 2", SqlDialect::DuckDb, "SELECT a FROM t ORDER BY a", "OFFSET 2"},
        // counted from the end, or rejected by the engine
        {"SELECT a FROM t ORDER BY a LIMIT 3 OFFSET -2", SqlDialect::ClickHouse, nullptr, nullptr},
        {"SELECT a FROM t ORDER BY a LIMIT -3 OFFSET 1", SqlDialect::ClickHouse, nullptr, nullptr},
        {"SELECT a FROM t ORDER BY a LIMIT 2 OFFSET -1", SqlDialect::PostgreSql, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        vsql::StatementPtr statement = parse_one(row.query);
        ASSERT_NE(statement, nullptr) << row.query;
        // This reference points into the parsed statement, so the widening edits that tree in
        // place and the statement must outlive it.
        vsql::Query& limited = *statement->as<vsql::QueryStatement>()->query;
        vsql::Query outer;
        const Result<void> widened = widen_to_the_window(limited, outer, row.dialect, "KILL");
        if (row.limited == nullptr) {
            ASSERT_FALSE(widened) << row.query;
            EXPECT_NE(display_rewrite_error(widened.error()).find("negative LIMIT or OFFSET"), std::string::npos)
                << row.query;
            continue;
        }
        ASSERT_TRUE(widened) << row.query;
        EXPECT_EQ(vsql::to_sql(limited), row.limited) << row.query;
        // The outer query needs a body before it can be printed. The move empties the limited
        // query, so that one has to be printed and compared first.
        outer.body = std::move(limited.body);
        outer.order_by.reset();
        const std::string printed = vsql::to_sql(outer);
        // Only the tail from LIMIT is compared, or from OFFSET when there is no LIMIT. With
        // neither in the text, substr would throw out_of_range.
        EXPECT_EQ(printed.substr(printed.find("LIMIT") == std::string::npos ? printed.find("OFFSET")
                                                                              : printed.find("LIMIT")),
                  row.outer)
            << row.query;
    }
}

// Fractions count as known here, though constant_row_count gives nullopt for 0.5. A call in either
// LIMIT or OFFSET is enough to make the limit unknown, and the same queries are all known under
// DuckDb.
TEST(RowWindows, AClickHouseLimitIsUnknownUnlessArithmeticOnNumbers) {
    for (const auto& [sql, unknown] : std::vector<std::pair<const char*, bool>>{
             {"SELECT a FROM t LIMIT 2", false},
             {"SELECT a FROM t LIMIT 0.2 + 0.2", false},
             {"SELECT a FROM t LIMIT 2 OFFSET 1 - 1", false},
             {"SELECT a FROM t LIMIT toUInt8(2)", true},
             {"SELECT a FROM t LIMIT 2 OFFSET abs(-1)", true}}) {
        vsql::StatementPtr statement = parse_one(sql);
        ASSERT_NE(statement, nullptr) << sql;
        const vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
        EXPECT_EQ(row_limit_is_unknown(query, SqlDialect::ClickHouse), unknown) << sql;
        EXPECT_FALSE(row_limit_is_unknown(query, SqlDialect::DuckDb)) << sql;
    }
}

}  // namespace
}  // namespace quorvel
