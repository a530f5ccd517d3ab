"""SQLite grammar: statements parse with the SQLite grammar, and their
printed text runs in Python's sqlite3 with the same results as the original."""

import re
import sqlite3

import pytest

import sqlcheck_run

SETUP = [
    "CREATE TABLE emp (id INTEGER PRIMARY KEY, name TEXT, dept TEXT, salary REAL, boss INTEGER)",
    "CREATE TABLE dept (code TEXT PRIMARY KEY, title TEXT)",
    "CREATE INDEX emp_dept ON emp (dept)",
    "INSERT INTO dept VALUES ('eng', 'Engineering'), ('ops', 'Operations'), ('hr', NULL)",
    "INSERT INTO emp VALUES (1, 'Ann', 'eng', 120.5, NULL), (2, 'Bob', 'eng', 99, 1),"
    " (3, 'Cid', 'ops', 75, 1), (4, 'Dee', NULL, 50, 3), (5, 'Eve', 'ops', NULL, 3)",
]

# Real-world query forms; each runs before and after printing.
QUERIES = [
    "SELECT `name`, [dept] FROM `emp` WHERE id == 2",
    "SELECT name FROM emp WHERE dept != 'eng' ORDER BY name",
    "SELECT name || '@' || coalesce(dept, '-') FROM emp ORDER BY id",
    "SELECT name FROM emp WHERE name GLOB 'A*' OR name GLOB '?ve'",
    "SELECT name FROM emp WHERE dept IS NULL OR salary IS NOT NULL ORDER BY 1",
    "SELECT name FROM emp WHERE dept ISNULL",
    "SELECT name FROM emp WHERE salary NOTNULL ORDER BY salary DESC",
    "SELECT name FROM emp ORDER BY id LIMIT 2 OFFSET 1",
    "SELECT CAST(salary AS INTEGER), typeof(CAST(id AS TEXT)) FROM emp ORDER BY id",
    "SELECT dept, count(*), sum(salary), avg(salary) FROM emp GROUP BY dept HAVING count(*) > 1 ORDER BY dept",
    "SELECT e.name, b.name FROM emp e LEFT JOIN emp b ON e.boss = b.id ORDER BY e.id",
    "SELECT e.name, d.title FROM emp AS e JOIN dept AS d ON d.code = e.dept WHERE d.title LIKE 'Eng%'",
    "SELECT name FROM emp WHERE dept IN (SELECT code FROM dept WHERE title IS NOT NULL) ORDER BY 1",
    "SELECT name FROM emp e WHERE EXISTS (SELECT 1 FROM emp s WHERE s.boss = e.id) ORDER BY 1",
    "SELECT CASE WHEN salary > 100 THEN 'high' WHEN salary > 60 THEN 'mid' ELSE 'low' END FROM emp ORDER BY id",
    "WITH RECURSIVE chain(id, depth) AS (SELECT id, 0 FROM emp WHERE boss IS NULL"
    " UNION ALL SELECT e.id, c.depth + 1 FROM emp e JOIN chain c ON e.boss = c.id) SELECT * FROM chain ORDER BY id",
    "SELECT name, rank() OVER (PARTITION BY dept ORDER BY salary DESC) FROM emp ORDER BY id",
    "SELECT name, sum(salary) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM emp ORDER BY id",
    "SELECT count(*) FILTER (WHERE salary > 70) FROM emp",
    "SELECT dept FROM emp UNION SELECT code FROM dept ORDER BY 1",
    "SELECT code FROM dept EXCEPT SELECT dept FROM emp",
    "SELECT * FROM (VALUES (1, 'a'), (2, 'b'))",
    "SELECT ?1 + ?2, :x, @y, $z",
    "SELECT DISTINCT dept FROM emp WHERE dept IS NOT NULL ORDER BY dept",
    "SELECT substr(name, 1, 2), upper(name), length(name) FROM emp ORDER BY id",
    "SELECT name FROM emp WHERE salary BETWEEN 60 AND 100 ORDER BY 1",
    "SELECT name FROM emp WHERE name NOT LIKE '%e%' ORDER BY 1",
    "SELECT total(salary), group_concat(name, ',') FROM (SELECT * FROM emp ORDER BY id)",
    "SELECT 7 % 3, 7 / 2, 1 << 3, 5 & 3, 5 | 2, ~5",
    "SELECT name FROM emp WHERE dept IS 'eng' OR boss IS NOT 1 ORDER BY 1",
    "SELECT name FROM emp WHERE salary NOT NULL ORDER BY 1",
    "SELECT name FROM emp ORDER BY id LIMIT 1, 2",
    "SELECT name FROM emp INDEXED BY emp_dept WHERE dept = 'ops' ORDER BY 1",
    "SELECT name FROM emp AS e NOT INDEXED WHERE e.dept = 'ops' ORDER BY 1",
    "SELECT name FROM emp WHERE name REGEXP '^[AB]' OR name NOT REGEXP 'e' ORDER BY 1",
]

# Statements changing data: the table contents after the statement compare.
CHANGES = [
    ("INSERT OR REPLACE INTO dept VALUES ('hr', 'People')", "dept"),
    ("INSERT OR IGNORE INTO dept VALUES ('eng', 'x')", "dept"),
    ("REPLACE INTO dept (code, title) VALUES ('ops', 'Ops')", "dept"),
    ("INSERT OR ABORT INTO dept VALUES ('new', 'x')", "dept"),
    ("INSERT OR FAIL INTO dept VALUES ('new', 'x')", "dept"),
    ("INSERT OR ROLLBACK INTO dept VALUES ('new', 'x')", "dept"),
    ("INSERT INTO dept VALUES ('ops', 'Ops') ON CONFLICT (code) DO UPDATE SET title = excluded.title", "dept"),
    ("INSERT INTO dept VALUES ('ops', 'Ops') ON CONFLICT DO NOTHING", "dept"),
    ("UPDATE emp SET salary = salary * 2 WHERE dept = 'ops'", "emp"),
    ("UPDATE emp SET (name, dept) = ('Zed', 'hr') WHERE id = 5", "emp"),
    ("DELETE FROM emp WHERE salary IS NULL", "emp"),
    ("INSERT INTO emp (id, name) SELECT id + 10, name FROM emp WHERE dept = 'eng'", "emp"),
    ("WITH x AS (SELECT id + 20 AS id, name FROM emp) INSERT INTO emp (id, name) SELECT id, name FROM x", "emp"),
    ("WITH x AS (SELECT 'ops' AS d) UPDATE emp SET salary = 1 WHERE dept IN (SELECT d FROM x)", "emp"),
    ("WITH RECURSIVE x(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM x WHERE n < 3) DELETE FROM emp WHERE id IN (SELECT n FROM x)",
     "emp"),
]

PARAMS = {"1": 1, "2": 2, "x": 3, "y": 4, "z": 5}


def printed(statements):
    texts = sqlcheck_run.printed("\n".join(statements) + "\n", "sqlite", lines=True)
    assert len(texts) == len(statements)
    return texts


def database():
    con = sqlite3.connect(":memory:")
    con.create_function("regexp", 2, lambda pattern, value: re.search(pattern, value or "") is not None)
    for s in SETUP:
        con.execute(s)
    return con


def run(con, sql):
    return (con.execute(sql, PARAMS) if "?1" in sql else con.execute(sql)).fetchall()


def test_setup_statements_round_trip():
    printed(SETUP)


@pytest.mark.parametrize("index", range(len(QUERIES)))
def test_printed_query_gives_same_rows(index):
    original = QUERIES[index]
    text = printed([original])[0]
    con = database()
    assert run(con, text) == run(con, original), text


@pytest.mark.parametrize("index", range(len(CHANGES)))
def test_printed_change_has_same_effect(index):
    original, table = CHANGES[index]
    text = printed([original])[0]
    results = []
    for sql in (original, text):
        con = database()
        con.execute(sql)
        results.append(con.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall())
    assert results[0] == results[1], text


# Statements the parser holds coarsely run from their printed text too; the
# schema and data left behind compare.
SCRIPT = [
    "BEGIN TRANSACTION",
    "CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, note TEXT DEFAULT 'a;b')",
    "CREATE VIEW rich AS SELECT name FROM emp WHERE salary > 90",
    "CREATE UNIQUE INDEX emp_name ON emp (name)",
    "CREATE TRIGGER emp_log AFTER INSERT ON emp BEGIN INSERT INTO log (note) VALUES (new.name); "
    "UPDATE log SET note = upper(note) WHERE id = last_insert_rowid(); END",
    "INSERT INTO emp (id, name) VALUES (9, 'Fay')",
    "ALTER TABLE log ADD COLUMN extra INTEGER",
    "SAVEPOINT sp",
    "DELETE FROM log",
    "ROLLBACK TO SAVEPOINT sp",
    "RELEASE sp",
    "COMMIT",
    "DROP VIEW IF EXISTS rich",
    "PRAGMA user_version = 7",
    "ANALYZE",
    "REINDEX emp_name",
    "VACUUM",
]


def final_state(statements):
    con = database()
    con.commit()
    con.isolation_level = None  # the script manages its own transaction
    for sql in statements:
        con.execute(sql)
    schema = con.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name").fetchall()
    return schema, con.execute("SELECT * FROM log").fetchall(), con.execute("PRAGMA user_version").fetchall()


def test_printed_script_of_coarse_statements_leaves_same_state():
    texts = printed(SCRIPT)
    assert final_state(texts) == final_state(SCRIPT)
