"""ClickHouse grammar judged by ClickHouse itself (chDB, ClickHouse in
process): the printed text of ClickHouse statements (a table of forms and the
TPC-H corpus) passes ClickHouse's own parser (EXPLAIN AST), and random
queries give the same rows before and after printing.

The tests skip when the chdb package is not installed."""

import json
import os
import subprocess
import pathlib
import random

import pytest

import sqlcheck_run
from random_queries import COLUMNS, Generator, table_rows

chdb_session = pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")

STATEMENTS = [
    "SELECT table, database, Any FROM t",
    "SELECT t.table, count() AS any FROM t GROUP BY table",
    "SELECT * FROM a JOIN b USING x, y",
    "SELECT * FROM a ANY LEFT JOIN b USING id JOIN c USING (id)",
    "SELECT * FROM a GLOBAL ALL INNER JOIN b ON a.id = b.id",
    "SELECT arr, x FROM t ARRAY JOIN arr AS x",
    "SELECT * FROM t LEFT ARRAY JOIN [1, 2] AS v",
    "SELECT quantile(0.5)(x), sumIf(x, y > 1), uniqExact(x) FROM t",
    "SELECT * FROM t FINAL SAMPLE 1 / 10 OFFSET 1 / 2 PREWHERE a > 1 WHERE b < 2",
    "SELECT a FROM t ORDER BY a LIMIT 2 BY b LIMIT 10",
    "SELECT a FROM t LIMIT 1, 2 BY b",
    "WITH 1 AS one, (SELECT max(a) FROM t) AS m SELECT one + m",
    "SELECT tuple(1, 2).1, (1, 'a').2 FROM t",
    "SELECT a FROM t SETTINGS max_threads = 1 FORMAT TabSeparated",
    "SELECT `a b`, \"c\" FROM `db`.`t`",
    "SELECT CAST(x AS Nullable(Int32)), x::String, toDate('2020-01-01') FROM t",
    "SELECT * FROM (SELECT 1 AS a) AS s INNER JOIN (SELECT 1 AS a) AS u USING a",
    "SELECT a FROM t WHERE a IN (1, 2) AND b NOT IN (SELECT b FROM u) AND c BETWEEN 1 AND 2",
    "SELECT CASE WHEN a > 1 THEN 'x' ELSE 'y' END, if(a, 1, 2), multiIf(a = 1, 'a', 'b') FROM t",
    "SELECT a, count() FROM t GROUP BY a HAVING count() > 1",
    "SELECT a FROM t UNION ALL SELECT b FROM u",
    "SELECT lambda_result FROM (SELECT arrayMap(x -> x * 2, [1, 2]) AS lambda_result)",
    "SELECT rank() OVER (ORDER BY a ASC) AS r, sum(b) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
    "WITH b AS (SELECT 1 AS a), c AS ((SELECT a FROM b) EXCEPT (SELECT 2)) SELECT * FROM c",
    "SELECT a FROM t WHERE a IN u AND b NOT IN db.u AND c GLOBAL IN u AND d GLOBAL NOT IN (SELECT 1)",
    "SELECT a IN [1, 2], a IN tuple(1, 2), a IN (1, 2) + 1, a NOT IN arr FROM t",
    "SELECT a FROM t ORDER BY a LIMIT 1, 2",
    "SELECT a FROM t ORDER BY a LIMIT 2 WITH TIES",
    "SELECT a FROM t ORDER BY a LIMIT 1, 2 WITH TIES",
    "SELECT a FROM t ORDER BY a LIMIT 2 OFFSET 1 WITH TIES SETTINGS max_threads = 1",
    "SELECT a FROM t ORDER BY a OFFSET 1 ROWS FETCH FIRST 2 ROWS WITH TIES",
    "SELECT CAST(a, 'Int32'), cast(a, 'Nullable(String)'), CAST(a + 1, concat('Int', '64')) FROM t",
    "SELECT CAST(a AS Tuple(x Int32, y String)), a::Array(Tuple(k String, v Nullable(Int64))) FROM t",
    "SELECT CAST(a AS Map(String, Array(Int32))), CAST(a AS LowCardinality(Nullable(String))), "
    "CAST(a AS Tuple(Int32, String)), CAST(a AS Nested(k String)) FROM t",
    "SELECT CAST(a AS DateTime64(3, 'UTC')), CAST(a AS Enum8('x' = 1, 'y' = 2)), CAST(a AS Decimal(9, 2)), "
    "CAST(a AS AggregateFunction(quantiles(0.5, 0.9), UInt64)) FROM t",
    "INSERT INTO t (a, s) VALUES (1, 'x')",
    "INSERT INTO t SELECT * FROM u",
]


def printed(text, lines):
    return sqlcheck_run.printed(text, "clickhouse", lines)


@pytest.fixture(scope="module")
def session():
    s = chdb_session.Session()
    # TPC-DS writes a bare UNION, which ClickHouse reads only with a default mode
    s.query("SET union_default_mode = 'DISTINCT'")
    columns = ", ".join(f"{c} Nullable(Int32)" for c in COLUMNS)
    s.query(f"CREATE TABLE t1 ({columns}) ENGINE = Memory")
    rows = table_rows(random.Random(19))
    values = ", ".join("(" + ", ".join("NULL" if v is None else str(v) for v in row) + ")" for row in rows)
    s.query(f"INSERT INTO t1 VALUES {values}")
    return s


def parses(session, sql):
    try:
        session.query("EXPLAIN AST " + sql, "TabSeparated")
        return True
    except Exception as error:  # chDB raises a bare exception with ClickHouse's message
        assert "Syntax error" in str(error) or "SYNTAX_ERROR" in str(error), str(error)
        return False


def test_a_syntax_error_is_seen(session):
    assert not parses(session, "SELECT FROM WHERE (")


def test_printed_statements_pass_the_engine_parser(session):
    texts = printed("\n".join(STATEMENTS) + "\n", lines=True)
    assert len(texts) == len(STATEMENTS)
    assert all(parses(session, s) for s in STATEMENTS)  # the table holds ClickHouse's own forms
    rejected = [(s, t) for s, t in zip(STATEMENTS, texts) if not parses(session, t)]
    assert not rejected


def ast(session, sql):
    return session.query("EXPLAIN AST " + sql, "TabSeparated").bytes().decode()


# Groupings the parser gives ClickHouse's IN (its own tests hold the same
# pairs): the engine reads each pair alike, and the grouped form differently
# from the grouping of the other grammars.
IN_GROUPINGS = [
    ("SELECT 1 = 1 IN 1", "SELECT (1 = 1) IN 1", "SELECT 1 = (1 IN 1)"),
    ("SELECT 3 IN (1, 2) + 1 FROM t", "SELECT 3 IN ((1, 2) + 1) FROM t", "SELECT (3 IN (1, 2)) + 1 FROM t"),
    ("SELECT 1 IN (1)::Int8", "SELECT 1 IN ((1)::Int8)", "SELECT (1 IN (1))::Int8"),
    ("SELECT 1 < 2 NOT IN 1", "SELECT (1 < 2) NOT IN 1", "SELECT 1 < (2 NOT IN 1)"),
    ("SELECT 'ab' IN 'a' || 'b'", "SELECT 'ab' IN ('a' || 'b')", "SELECT ('ab' IN 'a') || 'b'"),
    ("SELECT x GLOBAL IN t AND y", "SELECT (x GLOBAL IN t) AND y", "SELECT x GLOBAL IN (t AND y)"),
    ("SELECT 1 IN 1 BETWEEN 0 AND 2", "SELECT (1 IN 1) BETWEEN 0 AND 2", "SELECT 1 IN (1 BETWEEN 0 AND 2)"),
]


@pytest.mark.parametrize("plain, grouped, other", IN_GROUPINGS)
def test_in_groups_as_the_engine_reads_it(session, plain, grouped, other):
    assert ast(session, plain) == ast(session, grouped) != ast(session, other)
    assert printed(plain + "\n", lines=True) == [plain]


# ClickHouse's own forms of limits and casts, and the forms of the same
# meaning that the parser gives the same fields: the engine returns the same
# rows for both.
@pytest.mark.parametrize("own, standard", [
    ("SELECT a FROM t1 ORDER BY a, b LIMIT 3, 4", "SELECT a FROM t1 ORDER BY a, b LIMIT 4 OFFSET 3"),
    ("SELECT a FROM t1 ORDER BY a NULLS FIRST LIMIT 2 WITH TIES",
     "SELECT a FROM t1 ORDER BY a NULLS FIRST FETCH FIRST 2 ROWS WITH TIES"),
    ("SELECT a FROM t1 ORDER BY a NULLS FIRST LIMIT 1, 2 WITH TIES",
     "SELECT a FROM t1 ORDER BY a NULLS FIRST OFFSET 1 ROWS FETCH FIRST 2 ROWS WITH TIES"),
    ("SELECT a FROM t1 ORDER BY a NULLS FIRST LIMIT 2 OFFSET 3 WITH TIES",
     "SELECT a FROM t1 ORDER BY a NULLS FIRST OFFSET 3 ROWS FETCH FIRST 2 ROWS WITH TIES"),
    ("SELECT CAST(a, 'Nullable(Int64)') * 2, CAST(b, 'Nullable(String)') || 'x' FROM t1",
     "SELECT CAST(a AS Nullable(Int64)) * 2, CAST(b AS Nullable(String)) || 'x' FROM t1"),
    ("SELECT CAST((a, b), 'Tuple(x Nullable(Int32), y Nullable(Int32))').y FROM t1",
     "SELECT CAST((a, b) AS Tuple(x Nullable(Int32), y Nullable(Int32))).y FROM t1"),
])
def test_clickhouse_limits_and_casts_read_as_their_standard_forms(session, own, standard):
    assert printed(own + "\n" + standard + "\n", lines=True) == [own, standard]
    want = rows(session, standard)
    assert want[0] == "rows" and want[1], want
    assert rows(session, own) == want


@pytest.mark.parametrize("name", ["tpch/tpch.sql", "tpcds/tpcds.sql"])
def test_printed_benchmark_corpus_is_accepted(session, name):
    corpus_dir = os.environ.get("VELTRANE_CORPUS_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build" / "corpus"
    corpus = pathlib.Path(corpus_dir) / name
    if not corpus.exists():
        pytest.skip(f"corpus not fetched: {corpus} (tools/fetch_corpus.sh)")
    text = "\n".join(line for line in corpus.read_text().splitlines() if not line.startswith("#"))
    texts = printed(text, lines=False)
    originals = [s for s in text.split(";") if s.strip() and not all(l.strip().startswith("--") or not l.strip() for l in s.splitlines())]
    assert len(texts) == len(originals) >= 22
    rejected = [t for o, t in zip(originals, texts) if parses(session, o) and not parses(session, t)]
    assert not rejected, rejected[:3]


def rows(session, sql):
    try:
        return ("rows", sorted(session.query(sql, "TabSeparated").bytes().decode().splitlines()))
    except Exception:
        return ("error",)


def test_random_queries_give_the_same_rows_after_printing(session):
    gen = Generator(random.Random(2019), sqlite=False)
    queries = [gen.query() for _ in range(200)]
    # The generator also writes forms of other grammars (x NOT NULL, x IS y);
    # those the ClickHouse grammar refuses are left out.
    args = [str(sqlcheck_run.sqlcheck_binary()), "--dialect", "clickhouse", "--json", "--lines"]
    proc = subprocess.run(args, input=("\n".join(queries) + "\n").encode(), capture_output=True, timeout=120)
    records = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.startswith("{")]
    assert len(records) == len(queries)
    compared = 0
    differ = []
    for original, record in zip(queries, records):
        if "sql" not in record:
            continue
        text = record["sql"]
        want = rows(session, original)
        if want[0] != "rows":
            continue
        compared += 1
        if rows(session, text) != want:
            differ.append((original, text))
    assert not differ, differ[:3]
    assert compared > 50
