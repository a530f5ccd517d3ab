"""The planner's lists of functions known to give one value per row (through
which an aggregate policy's check of groups is carried), asked of each
engine's own catalog: every listed name is a scalar, aggregate or window
function there and none of its set-returning ones. DuckDB's
duckdb_functions(), PostgreSQL's pg_proc (whose set-returning built-ins,
`proretset`, are all off the list, and all taken for repeating calls),
ClickHouse's system.functions (arrayJoin off the list); SQLite has no
set-returning call in an expression at all."""

import glob
import importlib.util
import os
import sqlite3

import pytest

from engines import output

IN_CI = os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


@pytest.fixture(scope="module")
def testing():
    build_dir = os.environ.get("VELTRANE_BUILD_DIR")
    found = glob.glob(os.path.join(build_dir, "py", "_quorvel_testing*.so")) if build_dir else []
    if not found and not IN_CI:
        pytest.skip("no test module of the build (_quorvel_testing)")
    assert found, "the build's test module (_quorvel_testing) is missing"
    spec = importlib.util.spec_from_file_location("_quorvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_each_duckdb_name_is_a_scalar_aggregate_or_window_function(testing):
    duckdb = pytest.importorskip("duckdb")
    listed = testing.one_value_functions("duckdb")
    kinds = {}
    for name, kind in duckdb.connect().sql("SELECT function_name, function_type FROM duckdb_functions()").fetchall():
        kinds.setdefault(name.lower(), set()).add(kind)
    assert "unnest" not in listed and "regexp_split_to_table" not in listed
    assert {"generate_series", "range", "upper", "sum"} <= set(listed)
    # (COALESCE is DuckDB's own form, NULLIF, IF and IFNULL built-in macros
    # over CASE: each gives one value per row)
    syntax = {"coalesce", "nullif", "if", "ifnull"}
    wrong = [n for n in listed if not kinds.get(n, set()) & {"scalar", "aggregate", "window"} and n not in syntax]
    assert not wrong, wrong
    rows = duckdb.connect().sql("SELECT coalesce(NULL, x), nullif(x, 1), if(x > 1, 1, 2), ifnull(NULL, x) "
                                "FROM (VALUES (1), (2)) t(x)").fetchall()
    assert len(rows) == 2


def test_duckdb_generate_series_and_range_give_one_list_per_row():
    duckdb = pytest.importorskip("duckdb")
    con = duckdb.connect()
    rows = con.sql("SELECT generate_series(1, 3) AS g, range(2) AS r FROM (VALUES (1), (2)) t(x)").fetchall()
    assert rows == [([1, 2, 3], [0, 1])] * 2


def test_no_postgres_name_is_set_returning(testing, cluster):
    listed = testing.one_value_functions("postgres")
    state, text = output(cluster, "SELECT DISTINCT proname FROM pg_proc WHERE proretset")
    assert state == "rows", text
    set_returning = set(text.split())
    assert {"jsonb_path_query_tz", "pg_get_keywords", "pg_timezone_abbrevs", "_pg_expandarray"} <= set_returning
    assert not set_returning & set(listed), sorted(set_returning & set(listed))
    state, text = output(cluster, "SELECT DISTINCT proname FROM pg_proc p JOIN pg_namespace n "
                                  "ON n.oid = p.pronamespace WHERE n.nspname = 'pg_catalog'")
    # (COALESCE, NULLIF, GREATEST and LEAST are PostgreSQL's syntax)
    missing = set(listed) - set(text.split()) - {"coalesce", "nullif", "greatest", "least"}
    assert not missing, sorted(missing)


def test_each_clickhouse_name_is_a_function_and_none_is_arrayjoin(testing):
    chdb = pytest.importorskip("chdb")
    listed = testing.one_value_functions("clickhouse")
    rows = str(chdb.query("SELECT name, case_insensitive FROM system.functions", "TSV")).splitlines()
    names = {}
    for line in rows:
        name, insensitive = line.split("\t")
        names.setdefault(name.lower(), set()).add(name)
    assert "arrayjoin" not in listed
    # (untuple is the analyzer's own form: it makes a tuple's elements columns of the one row)
    missing = [n for n in listed if n not in names and n != "untuple"]
    assert not missing, missing
    assert str(chdb.query("SELECT untuple((1, 2)) FROM numbers(3)", "CSV")).splitlines() == ["1,2"] * 3


@pytest.mark.parametrize("sql", ["SELECT json_each('[1, 2]')", "SELECT generate_series(1, 3)",
                                 "SELECT x, json_each('[1, 2]') FROM (SELECT 1 AS x)"])
def test_sqlite_reads_no_set_returning_call_in_an_expression(sql):
    with pytest.raises(sqlite3.OperationalError):
        sqlite3.connect(":memory:").execute(sql).fetchall()
