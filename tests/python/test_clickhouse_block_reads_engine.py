"""What ClickHouse tells about the rows of the blocks and parts it reads, under
policies, judged by ClickHouse (chDB) over pairs of databases that differ only
in hidden rows (orders.amount > 100; the rows of amount 5 fail it).

A SAMPLE of a number of rows is a ratio of every row read, hidden ones
included: refused; a ratio sample keeps a row by its own key and is rewritten.
The virtual columns that count, place or name a part's rows and the functions
over a block are refused in a statement that policies apply to. A user
PREWHERE is kept. Under KILL the statement stops exactly when a row the query
reads fails: ClickHouse would move the kill guard into PREWHERE and evaluate it
over every row of the granules read. A RELATION UDF judges the very rows it
returns, even when ClickHouse runs the query's CTE once per reference and the
query's rows are not a function of the data; a UDF, whose wrap reads its input
twice, returns each failing row repaired."""

import itertools
import json
import re

import pytest
from engines import clickhouse_kill, planner as make_planner

veltrane = pytest.importorskip("veltrane")

VISIBLE = [(i, "v", 500 + i) for i in (1, 2, 3, 4, 5, 6, 8, 9)]
HIDDEN = [(7, "h", 5)]
_names = itertools.count()


def planner(on_fail="REMOVE", constraint="orders.amount > 100"):
    return make_planner(("orders", constraint, on_fail))


class ClickHouse:
    def __init__(self):
        from chdb import session
        self.session = session.Session()
        clickhouse_kill(self.session)
        self.session.query("CREATE FUNCTION IF NOT EXISTS relation_ok AS (failed) -> NOT failed")

    def database(self, rows, order_by="id", extra=""):
        """A database whose orders hold `rows`, in granules of two rows."""
        name = f"vt_block_{next(_names)}"
        q = self.session.query
        q(f"CREATE DATABASE {name}")
        q(f"CREATE TABLE {name}.orders (id UInt32, customer String, amount Int32) ENGINE = MergeTree "
          f"ORDER BY {order_by} {extra} SETTINGS index_granularity = 2, enable_block_number_column = 1, "
          "enable_block_offset_column = 1")
        if rows:
            q(f"INSERT INTO {name}.orders VALUES " + ", ".join(f"({i}, '{c}', {a})" for i, c, a in rows))
        q(f"CREATE TABLE {name}.t (id UInt32, v Int32) ENGINE = MergeTree ORDER BY id")
        q(f"INSERT INTO {name}.t SELECT number, number * 10 FROM numbers(1, 9)")
        q(f"CREATE TABLE {name}.archive (id UInt32, customer String, amount Int32) ENGINE = MergeTree ORDER BY id")
        return name

    def run(self, name, sql):
        self.session.query(f"USE {name}")
        text = self.session.query(sql, "JSONCompact").bytes().decode()
        return sorted(tuple(row) for row in json.loads(text)["data"]) if text.strip() else []

    def outcome(self, name, sql):
        """The rows, or 'killed' when the statement stopped on the kill."""
        try:
            return self.run(name, sql)
        except Exception as e:  # chDB raises its own error type
            if "policy violated" in str(e):
                return "killed"
            raise


@pytest.fixture(scope="module")
def ch():
    pytest.importorskip("chdb.session")
    return ClickHouse()


def transform(p, sql):
    return p.transform_registered(sql, dialect="clickhouse")


# --- SAMPLE ---------------------------------------------------------------

SAMPLED_BY_ROWS = [
    "SELECT count() FROM orders SAMPLE 1000",
    "SELECT id FROM orders SAMPLE 1e3",
    "SELECT id FROM orders SAMPLE 1000.0",
    "SELECT id FROM orders SAMPLE 10/1",
    "SELECT id FROM orders SAMPLE 1_000",
    "SELECT id FROM orders SAMPLE 1",
    "SELECT id FROM orders SAMPLE 1/2 OFFSET 1000",
    "SELECT id FROM orders SAMPLE 0.5 OFFSET 2",
    "SELECT id FROM orders AS o SAMPLE 1000 WHERE o.id > 2",
    "SELECT id FROM t WHERE id IN (SELECT id FROM orders SAMPLE 1000)",
    "SELECT * FROM (SELECT id FROM `orders` SAMPLE 500) AS d",
    "INSERT INTO archive SELECT id, customer, amount FROM orders SAMPLE 100",
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("sql", SAMPLED_BY_ROWS)
def test_a_sample_of_a_number_of_rows_is_refused(sql, on_fail):
    with pytest.raises(veltrane.QuorvelRewriteError, match="a SAMPLE of a number of rows"):
        transform(planner(on_fail), sql)


def test_a_sample_of_rows_of_a_table_no_policy_reads_is_rewritten():
    out = transform(planner(), "SELECT t.id FROM t SAMPLE 1000 JOIN orders ON orders.id = t.id")
    assert "SAMPLE 1000" in out and "orders.amount > 100" in out


SAMPLED_BY_RATIO = [
    "SELECT id, amount FROM orders SAMPLE 1/2",
    "SELECT id FROM orders SAMPLE 0.3",
    "SELECT id FROM orders SAMPLE 1/2 OFFSET 1/2",
    "SELECT count() FROM orders SAMPLE 0.5 WHERE id > 1",
    "SELECT id FROM orders WHERE id IN (SELECT id FROM orders SAMPLE 1/3)",
]


@pytest.mark.parametrize("sql", SAMPLED_BY_RATIO)
def test_a_ratio_sample_returns_what_it_returns_over_the_passing_rows(ch, sql):
    # Many rows, so that the samples keep some; the hidden rows take every
    # other id.
    visible = [(i, "v", 500) for i in range(0, 400, 2)]
    hidden = [(i, "h", 5) for i in range(1, 400, 2)]
    sampled = "(intHash32(id), id)"
    passing = ch.database(visible, sampled, "SAMPLE BY intHash32(id)")
    full = ch.database(visible + hidden, sampled, "SAMPLE BY intHash32(id)")
    out = transform(planner(), sql)
    want = ch.run(passing, sql)
    assert want, "the sample keeps no row: the case tells nothing"
    assert ch.run(full, out) == want, out


# --- virtual columns and functions over a block ----------------------------

VIRTUAL_COLUMNS = ["_sample_factor", "_part", "_part_index", "_part_uuid", "_part_offset", "_part_starting_offset",
                   "_part_granule_offset", "_part_data_version", "_block_number", "_block_offset"]


@pytest.mark.parametrize("column", VIRTUAL_COLUMNS)
def test_virtual_columns_of_a_part_are_refused_in_every_spelling(column):
    p = planner()
    for sql in [f"SELECT id, {column} FROM orders",
                f'SELECT id FROM orders WHERE "{column}" > 0',
                f"SELECT id FROM orders ORDER BY `{column}`",
                f"SELECT o.{column} AS x FROM orders AS o",
                f"SELECT orders.{column.upper()} FROM orders",
                f"SELECT any(d.{column}) FROM (SELECT {column} FROM orders SAMPLE 1/2) AS d",
                f"SELECT id FROM t WHERE id IN (SELECT {column} FROM orders)"]:
        with pytest.raises(veltrane.QuorvelRewriteError, match=f"(?i)the virtual column .*{column}.*hidden ones"):
            transform(p, sql)


def test_the_refused_virtual_columns_would_tell_hidden_rows(ch):
    """Why they are refused: over the rows that pass, their values differ
    with the hidden rows beside them."""
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    for column in ["_part_offset", "_block_offset", "_part_granule_offset"]:
        sql = f"SELECT id, {column} FROM orders WHERE amount > 100"
        assert ch.run(passing, sql) != ch.run(full, sql), column


@pytest.mark.parametrize("sql", [
    "SELECT id, _partition_id FROM orders",
    "SELECT id, _row_exists FROM orders WHERE id > 2",
])
def test_virtual_columns_of_the_row_itself_are_read(ch, sql):
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    out = transform(planner(), sql)
    assert ch.run(full, out) == ch.run(passing, sql), out


BLOCK_FUNCTIONS = ["blockSize()", "blockNumber()", "rowNumberInBlock()", "rowNumberInAllBlocks()",
                   "neighbor(id, 1)", "runningDifference(id)", "runningDifferenceStartingWithFirstValue(id)",
                   "runningAccumulate(x)", "blockSerializedSize(id)", "dumpColumnStructure(1)",
                   "lowCardinalityKeys(c)", "lowCardinalityIndices(c)", "indexHint(id = 7)"]


@pytest.mark.parametrize("call", BLOCK_FUNCTIONS)
def test_functions_over_a_block_are_refused_wherever_they_stand(call):
    p = planner()
    name = call.split("(")[0]
    for sql in [f"SELECT id FROM orders PREWHERE {call} = 1",
                f"SELECT id FROM orders WHERE {call} = 1",
                f"SELECT id, {call} AS b FROM orders",
                f"SELECT id FROM orders ORDER BY {call}",
                f"SELECT count() FROM (SELECT id FROM orders PREWHERE {call} > 0)",
                f"SELECT id FROM t WHERE {call.replace(name, name.upper())} > 0 AND id IN (SELECT id FROM orders)"]:
        with pytest.raises(veltrane.QuorvelRewriteError, match="the function .*reads the rows of a block"):
            transform(p, sql)


def test_the_refused_functions_would_tell_hidden_rows(ch):
    """Why they are refused: with the check beside them, in PREWHERE and in a
    WHERE that stays a WHERE, they count and place the hidden rows."""
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    for sql in ["SELECT id FROM orders PREWHERE blockSize() = 9 WHERE orders.amount > 100",
                "SELECT id FROM orders PREWHERE rowNumberInBlock() = 6 WHERE orders.amount > 100",
                "SELECT id FROM orders WHERE rowNumberInBlock() = 6 AND orders.amount > 100 "
                "SETTINGS optimize_move_to_prewhere = 0"]:
        assert ch.run(passing, sql) != ch.run(full, sql), sql


def test_block_functions_over_tables_no_policy_reads_are_left_alone():
    sql = "SELECT id, blockSize() AS b, _part_offset AS o FROM t"
    assert transform(planner(), sql) == sql


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("sql,reads_failing_row", [
    ("SELECT id, amount FROM orders PREWHERE amount > 505", False),
    ("SELECT id FROM orders PREWHERE id IN (2, 3, 8) WHERE amount < 509", False),
    ("SELECT count() AS n FROM (SELECT id FROM orders PREWHERE id > 3) AS d", True),
    ("SELECT t.id FROM t JOIN (SELECT id FROM orders PREWHERE id < 6) AS o ON o.id = t.id", False),
])
def test_a_user_prewhere_is_kept_beside_the_checks(ch, sql, reads_failing_row, on_fail):
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    out = transform(planner(on_fail), sql)
    assert "PREWHERE" in out
    want = ch.run(passing, sql)
    assert want
    assert ch.outcome(passing, out) == want, out
    killed = on_fail == "KILL" and reads_failing_row
    assert ch.outcome(full, out) == ("killed" if killed else want), out


# --- KILL ------------------------------------------------------------------

# Each query reads none of the failing row 7, which sits in a granule it reads
# (granules of two rows: 7 and 8 share one).
KILL_QUERIES_NOT_READING = [
    "SELECT id FROM orders WHERE id = 8",
    "SELECT id, amount FROM orders WHERE id >= 8",
    "SELECT id FROM orders PREWHERE id = 8",
    "SELECT id FROM orders WHERE id IN (6, 8) AND amount > 0",
    "SELECT t.id FROM t JOIN orders AS o ON o.id = t.id WHERE t.id = 8",
    "SELECT id FROM t WHERE id IN (SELECT id FROM orders WHERE id = 8)",
    "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM orders AS o WHERE o.id = t.id AND o.id = 8)",
    "SELECT (SELECT max(amount) FROM orders WHERE id = 8) AS m",
    "SELECT id FROM orders WHERE id = 8 UNION ALL SELECT id FROM orders WHERE id = 6",
    "SELECT * FROM (SELECT id FROM orders WHERE id = 8) AS d",
    "WITH c AS (SELECT id FROM orders WHERE id = 8) SELECT id FROM c",
    "SELECT id FROM orders WHERE id >= 8 ORDER BY id LIMIT 1",
    "SELECT id FROM orders WHERE id = 8 SETTINGS max_threads = 1",
    "SELECT customer, count() AS n FROM orders WHERE id = 8 GROUP BY customer",
]


# The queries the partial push rewrites too.
PARTIAL_PUSH_KILL_QUERIES = [KILL_QUERIES_NOT_READING[i] for i in (0, 5, 11, 13)]


@pytest.mark.parametrize("sql,partial_push", [(sql, False) for sql in KILL_QUERIES_NOT_READING] +
                         [(sql, True) for sql in PARTIAL_PUSH_KILL_QUERIES])
def test_a_kill_fires_only_over_the_rows_the_query_reads(ch, sql, partial_push):
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    p = planner("KILL")

    def rewrite(text):
        return p.transform_registered(text, dialect="clickhouse", use_partial_push=partial_push)

    out = rewrite(sql)
    # (after the query's own settings, and the one a correlated subquery's kill needs)
    assert re.search(r" SETTINGS (max_threads = 1, |correlated_subqueries_substitute_equivalent_expressions = 0, )?"
                     r"optimize_move_to_prewhere = 0$", out), out
    want = ch.run(passing, sql)
    assert want
    assert ch.outcome(passing, out) == want, out
    assert ch.outcome(full, out) == want, out
    # The same query reading the failing row stops.
    reading = sql.replace("= 8", "= 7").replace(">= 8", ">= 7").replace("(6, 8)", "(6, 7)")
    assert reading != sql
    assert ch.outcome(full, rewrite(reading)) == "killed", reading


def test_the_kill_guard_is_not_moved_into_prewhere(ch):
    full = ch.database(VISIBLE + HIDDEN)
    out = transform(planner("KILL"), "SELECT id FROM orders WHERE id > 7")
    plan = "\n".join(str(row) for row in ch.run(full, "EXPLAIN actions = 1 " + out))
    assert "throwIf" in plan and "Prewhere" not in plan, plan
    # without the setting, ClickHouse puts the guard in PREWHERE
    bare = out.replace(" SETTINGS optimize_move_to_prewhere = 0", "")
    plan = "\n".join(str(row) for row in ch.run(full, "EXPLAIN actions = 1 " + bare))
    assert "Prewhere" in plan, plan


def test_an_insert_kills_only_over_the_rows_it_reads(ch):
    for rows in (VISIBLE, VISIBLE + HIDDEN):
        db = ch.database(rows)
        out = transform(planner("KILL"), "INSERT INTO archive SELECT id, customer, amount FROM orders WHERE id = 8")
        assert ch.outcome(db, out) == []
        assert ch.run(db, "SELECT id FROM archive") == [(8,)]
    db = ch.database(VISIBLE + HIDDEN)
    out = transform(planner("KILL"), "INSERT INTO archive SELECT id, customer, amount FROM orders WHERE id = 7")
    assert ch.outcome(db, out) == "killed"


@pytest.mark.parametrize("assignment", ["customer = 'z'", "amount = 600"])
def test_an_update_kills_only_over_the_rows_it_updates(ch, assignment):
    sql = f"UPDATE orders SET {assignment} WHERE id = 8"
    out = transform(planner("KILL"), sql)
    for rows in (VISIBLE, VISIBLE + HIDDEN):
        db = ch.database(rows)
        assert ch.outcome(db, out) == [], out
        assert ch.run(db, "SELECT customer, amount FROM orders WHERE id = 8") != [("v", 508)]
    db = ch.database(VISIBLE + HIDDEN)
    assert ch.outcome(db, transform(planner("KILL"), sql.replace("= 8", "= 7"))) == "killed"


@pytest.mark.parametrize("dialect", ["duckdb", "postgres", "sqlite"])
def test_other_engines_get_no_setting(dialect):
    out = planner("KILL").transform_registered("SELECT id FROM orders WHERE id = 8", dialect=dialect)
    assert "optimize_move_to_prewhere" not in out and "quorvel_kill" in out


def test_statements_without_a_kill_get_no_setting():
    assert "SETTINGS" not in transform(planner(), "SELECT id FROM orders WHERE id = 8")


# --- RELATION UDF ------------------------------------------------------------

ROWS_HALF_FAILING = [(i, "v", 500) for i in range(1, 21)] + [(i, "h", 5) for i in range(21, 41)]


@pytest.mark.parametrize("sql,rows", [
    ("SELECT id, amount, rand() AS r FROM orders ORDER BY r LIMIT 1", ROWS_HALF_FAILING),
    ("SELECT id, amount FROM orders WHERE rand() % 2 = 0", VISIBLE + HIDDEN),
    ("SELECT DISTINCT id, amount FROM orders WHERE rand() % 3 = 0", VISIBLE + HIDDEN),
    ("SELECT id, amount FROM orders ORDER BY rand() LIMIT 2", ROWS_HALF_FAILING),
])
def test_a_relation_udf_judges_the_rows_it_returns(ch, sql, rows):
    db = ch.database(rows)
    out = transform(planner("RELATION UDF relation_ok"), sql)
    assert out.count("FROM __quorvel_relation_input") == 1, out
    outcomes = [ch.run(db, out) for _ in range(40)]
    assert all(row[1] > 100 for rows_out in outcomes for row in rows_out), out
    assert any(outcomes), "no run returned rows: the case tells nothing"


# Each query over the database without the failing row 7, and one that reads
# it over the database with it.
@pytest.mark.parametrize("sql,failing", [
    ("SELECT id, amount FROM orders WHERE id < 5", "SELECT id, amount FROM orders WHERE id < 8"),
    ("SELECT id FROM orders ORDER BY id DESC LIMIT 3", "SELECT id FROM orders ORDER BY id DESC LIMIT 3"),
    ("SELECT DISTINCT customer FROM orders WHERE id > 1", "SELECT DISTINCT customer FROM orders WHERE id > 1"),
    ("SELECT id FROM orders WHERE id > 5 ORDER BY id LIMIT 2 OFFSET 1",
     "SELECT id FROM orders WHERE id > 5 ORDER BY id LIMIT 1 OFFSET 1"),
])
def test_a_relation_udf_returns_the_rows_when_none_fails_and_none_otherwise(ch, sql, failing):
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    p = planner("RELATION UDF relation_ok")
    out = transform(p, sql)
    want = ch.run(passing, sql)
    assert want and ch.run(passing, out) == want, out
    assert ch.run(full, transform(p, sql.replace("id < 5", "id < 6"))) != [] or "id < 5" not in sql
    assert ch.run(full, transform(p, failing)) == [], failing


def test_a_partial_push_relation_udf_judges_one_read_of_its_groups(ch):
    passing, full = ch.database(VISIBLE), ch.database(VISIBLE + HIDDEN)
    p = planner("RELATION UDF relation_ok", "median(orders.amount) > 100")
    sql = "SELECT customer, count() AS n FROM orders GROUP BY customer"
    out = transform(p, sql)
    assert "OVER ()" in out, out
    assert ch.run(passing, out) == ch.run(passing, sql) == [("v", 8)]
    assert ch.run(full, out) == [], out


@pytest.mark.parametrize("sql", [
    "SELECT id, amount FROM orders WHERE rand() % 2 = 0",
    "SELECT id, amount FROM orders ORDER BY rand() LIMIT 3",
])
def test_a_udf_returns_each_failing_row_repaired_whatever_each_read_chooses(ch, sql):
    """The UDF wrap reads its input twice (the passing rows, the failing rows
    to repair), which ClickHouse runs twice; each row it returns passes or is
    the function's repair."""
    ch.session.query("CREATE FUNCTION IF NOT EXISTS fix_row AS (i, a) -> "
                     "CAST((0, 0), 'Tuple(id UInt32, amount Int32)')")
    db = ch.database(ROWS_HALF_FAILING)
    out = transform(planner("UDF fix_row"), sql)
    outcomes = [ch.run(db, out) for _ in range(30)]
    assert all(row[1] > 100 or row == (0, 0) for rows_out in outcomes for row in rows_out), out
    assert any(row == (0, 0) for rows_out in outcomes for row in rows_out), "no failing row was read"
