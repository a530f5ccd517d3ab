// Kind words of every statement form, in each grammar where the form exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/dialect.h"
#include "sql/parsing.h"
#include "sql/statement_description.h"

namespace quorvel {
namespace {

// The kind table runs once for each entry here, so a new dialect has to be added to this list to
// be covered.
const std::vector<SqlDialect> all_dialects = {SqlDialect::DuckDb,     SqlDialect::PostgreSql, SqlDialect::Sqlite,
                                              SqlDialect::ClickHouse, SqlDialect::DataFusion, SqlDialect::Umbra,
                                              SqlDialect::Generic};

// A parse failure becomes text starting with "error: ", so a mismatch in a test shows the parser's
// reason, and a test that expects refusal can look for that prefix.
std::string kind_of(const std::string& sql, SqlDialect dialect) {
    auto r = parse_single_statement(sql, dialect);
    if (!r.ok()) return "error: " + display_sql_parse_error(r.error());
    return statement_kind_name(*r.value());
}

TEST(SqlStatementKinds, KindWordOfEachForm) {
    struct Case {
        const char* sql;
        const char* kind;
    };
    // The word follows the form and not just the first keyword. COPY with FROM or TO is copy, but
    // COPY INTO is other; dropping a table, view, index, schema or sequence is drop, but dropping
    // a function, procedure, secret or policy is other; EXPLAIN before a statement is explain, but
    // before a bare table name it is other. Several entries hold semicolons in a string, a
    // dollar-quoted body or a trigger body, and these must not end the statement.
    const std::vector<Case> cases = {
        {"SELECT 1", "query"},
        {"INSERT INTO t VALUES (1)", "insert"},
        {"UPDATE t SET a = 1", "update"},
        {"DELETE FROM t", "delete"},
        {"MERGE INTO t USING s ON t.k = s.k WHEN MATCHED THEN DELETE", "other"},
        {"COPY t FROM 'x.csv'", "copy"},
        {"COPY t TO 'x.csv' (HEADER)", "copy"},
        {"COPY (SELECT 1) TO 'x.parquet' (FORMAT PARQUET)", "copy"},
        {"COPY INTO t FROM @stage", "other"},
        {"CREATE TABLE x (a INT)", "create_table"},
        {"CREATE TEMP TABLE IF NOT EXISTS x (a INT, b TEXT DEFAULT 'a;b')", "create_table"},
        {"CREATE OR REPLACE TABLE x AS SELECT * FROM t", "create_table"},
        {"CREATE VIEW v AS SELECT 1", "other"},
        {"CREATE MATERIALIZED VIEW v AS SELECT 1", "other"},
        {"CREATE UNIQUE INDEX i ON t (a)", "other"},
        {"CREATE SCHEMA s", "other"},
        {"CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql", "other"},
        {"ALTER TABLE t ADD COLUMN c INT", "other"},
        {"ALTER TABLE t UPDATE a = 1 WHERE b = 2", "other"},
        {"ALTER TABLE t DELETE WHERE b = 2", "other"},
        {"DROP TABLE x", "drop"},
        {"DROP TABLE IF EXISTS s.x, s.y CASCADE", "drop"},
        {"DROP VIEW v", "drop"},
        {"DROP MATERIALIZED VIEW v", "drop"},
        {"DROP INDEX i", "drop"},
        {"DROP SCHEMA s CASCADE", "drop"},
        {"DROP SEQUENCE q", "drop"},
        {"DROP FUNCTION f(int)", "other"},
        {"DROP PROCEDURE p", "other"},
        {"DROP SECRET s", "other"},
        {"DROP PERSISTENT SECRET s", "other"},
        {"DROP POLICY p ON t", "other"},
        {"TRUNCATE TABLE t", "other"},
        {"EXPLAIN SELECT 1", "explain"},
        {"EXPLAIN ANALYZE SELECT 1", "explain"},
        {"EXPLAIN (ANALYZE, BUFFERS) SELECT 1", "explain"},
        {"EXPLAIN DELETE FROM t", "explain"},
        {"EXPLAIN t", "other"},
        {"DESCRIBE t", "other"},
        {"DESCRIBE SELECT 1", "other"},
        {"SET search_path = 'x'", "other"},
        {"RESET ALL", "other"},
        {"SHOW TABLES", "other"},
        {"PRAGMA table_info('t')", "other"},
        {"ATTACH 'x.db' AS x", "other"},
        {"DETACH x", "other"},
        {"USE x", "other"},
        {"BEGIN", "other"},
        {"BEGIN TRANSACTION", "other"},
        {"START TRANSACTION", "other"},
        {"COMMIT", "other"},
        {"ROLLBACK", "other"},
        {"VACUUM", "other"},
        {"CHECKPOINT", "other"},
        {"ANALYZE t", "other"},
        {"INSTALL httpfs", "other"},
        {"LOAD httpfs", "other"},
        {"CALL p(1)", "other"},
        {"PREPARE q AS SELECT 1", "other"},
        {"EXECUTE q(1)", "other"},
        {"DEALLOCATE q", "other"},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (1); DELETE FROM u; END", "other"},
    };
    for (SqlDialect d : all_dialects) {
        for (const auto& c : cases) {
            // The dialect is shown as its enum number, since the trace needs text and no name
            // function is used here.
            SCOPED_TRACE(std::string(c.sql) + " / dialect " + std::to_string(static_cast<int>(d)));
            // SQLite has no dollar quotes: `$$` is a parameter there, so the
            // `;` inside ends the statement and the text does not parse.
            if (d == SqlDialect::Sqlite && std::string_view(c.sql).find("$$") != std::string_view::npos) {
                EXPECT_EQ(kind_of(c.sql, d).rfind("error: ", 0), 0u);
                // Skips the comparison below, which would expect a kind word where this dialect
                // gives an error.
                continue;
            }
            EXPECT_EQ(kind_of(c.sql, d), c.kind);
        }
    }
}

// PostgreSQL's SELECT ... INTO writes a new table: a statement form of its
// own there, held as written; the other grammars have no such form.
TEST(SqlStatementKinds, SelectIntoIsItsOwnFormInPostgreSql) {
    // INTO is tried with and without a table keyword, after a WITH clause, in the first arm of a
    // UNION and with no FROM at all, so it has to be found in each of these positions.
    const std::vector<std::string> forms = {
        "SELECT * INTO t4 FROM t1",
        "SELECT a, b INTO TEMP TABLE s.t4 FROM t1 WHERE a > 1",
        "SELECT DISTINCT a INTO UNLOGGED t4 FROM t1 GROUP BY a",
        "WITH c AS (SELECT a FROM t1) SELECT a INTO TEMPORARY t4 FROM c",
        "SELECT a INTO t4 FROM t1 UNION SELECT a FROM t2",
        "SELECT 1 AS a INTO t4",
    };
    for (const std::string& sql : forms) {
        SCOPED_TRACE(sql);
        auto r = parse_single_statement(sql, SqlDialect::PostgreSql);
        // Stops here on failure, because the lines below dereference the parsed value.
        ASSERT_TRUE(r.ok()) << display_sql_parse_error(r.error());
        EXPECT_EQ(statement_kind_name(*r.value()), "select_into");
        const auto* command = r.value()->as<vsql::CommandStatement>();
        ASSERT_NE(command, nullptr);
        // The command keeps the whole input as its text, including the WITH clause or the second
        // arm of a UNION.
        EXPECT_EQ(command->text, sql);
        // The same text must be refused by each of these four dialects, not read as an ordinary
        // query with INTO dropped.
        for (SqlDialect d : {SqlDialect::DuckDb, SqlDialect::Sqlite, SqlDialect::ClickHouse, SqlDialect::Generic})
            EXPECT_EQ(kind_of(sql, d).rfind("error: ", 0), 0u) << static_cast<int>(d);
    }
    // A control case: an ordinary SELECT with a nested query and no INTO stays a query under the
    // same dialect.
    EXPECT_EQ(kind_of("SELECT a FROM t1 WHERE a IN (SELECT a FROM t2)", SqlDialect::PostgreSql), "query");
}

// Strings, quoted identifiers and comments inside coarse statements never
// end them; a semicolon outside them does.
TEST(SqlStatementKinds, CoarseStatementsSplitAtTheirOwnSemicolon) {
    struct Case {
        const char* sql;
        // The test distinguishes just 1 from more than 1. The values 2 and 3 record how the text
        // divides but are not compared with a count.
        std::size_t statements;
    };
    // In the trigger case the first END closes CASE and the second closes the body, so the
    // semicolons before that belong to the trigger. The one after the second END ends it, leaving
    // SELECT 1 as a second statement. A semicolon at the very end of a text adds no statement, so
    // SET x = 1; SELECT 1; counts as 2.
    const std::vector<Case> cases = {
        {"COPY t FROM 'a;b.csv'", 1},
        {"CREATE TABLE \"x;y\" (a INT) -- ; comment", 1},
        {"SET x = 'a' /* ; */", 1},
        {"DROP TABLE a; DROP TABLE b", 2},
        {"SET x = 1; SELECT 1;", 2},
        {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", 3},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; END; SELECT 1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = parse_single_statement(c.sql, SqlDialect::DuckDb);
        if (c.statements == 1) {
            ASSERT_TRUE(r.ok()) << display_sql_parse_error(r.error());
        } else {
            ASSERT_FALSE(r.ok());
            // The exact message matters: a statement cut at the wrong semicolon could also fail,
            // but with a syntax error instead of this complaint about the number of statements.
            EXPECT_EQ(display_sql_parse_error(r.error()), "expected exactly one SQL statement");
        }
    }
}

}  // namespace
}  // namespace quorvel
