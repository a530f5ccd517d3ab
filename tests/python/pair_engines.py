"""Runners for pairs of databases that differ only in hidden rows: one
`orders (id, customer, amount)` table per database, on DuckDB, SQLite,
PostgreSQL (in a schema of the `cluster` fixture's server) and
ClickHouse (chdb, one session, a database per side). Each runner takes SQL
and gives its rows as sorted tuples of text."""

import sqlite3

import pytest

from engines import psql_text


def pair_values(rows):
    return ", ".join(f"({i}, '{c}', {a})" for i, c, a in rows)


def pair_setup(rows, text="VARCHAR(8)", number="INTEGER", engine=""):
    return [f"CREATE TABLE orders (id {number}, customer {text}, amount {number}){engine}",
            "INSERT INTO orders VALUES " + pair_values(rows)]


def pair_rows(rows):
    return sorted(tuple(str(v) for v in row) for row in rows)


def duckdb_pair(rows):
    import duckdb
    con = duckdb.connect()
    for statement in pair_setup(rows):
        con.execute(statement)
    return lambda sql: pair_rows(con.execute(sql).fetchall())


def sqlite_pair(rows):
    con = sqlite3.connect(":memory:")
    for statement in pair_setup(rows):
        con.execute(statement)
    return lambda sql: pair_rows(con.execute(sql).fetchall())


def postgres_pair(rows, cluster):
    schema = f"pair{len(rows)}"

    def run(sql):
        import psycopg

        try:
            text = psql_text(cluster, f"SET search_path = {schema};\n{sql};\n", "\x1f")
        except psycopg.Error as error:
            raise AssertionError((sql, str(error))) from error
        return sorted(tuple(line.split("\x1f")) for line in text.splitlines() if line)
    run(f"DROP SCHEMA IF EXISTS {schema} CASCADE; CREATE SCHEMA {schema}; SET search_path = {schema};\n"
        + ";\n".join(pair_setup(rows)))
    return run


def clickhouse_pair(rows, session):
    database = f"pair{len(rows)}"
    session.query(f"CREATE DATABASE IF NOT EXISTS {database}")
    session.query(f"DROP TABLE IF EXISTS {database}.orders")
    for statement in pair_setup(rows, "String", "Int64", " ENGINE = MergeTree ORDER BY id"):
        session.query(statement.replace("TABLE orders", f"TABLE {database}.orders")
                      .replace("INTO orders", f"INTO {database}.orders"))

    def run(sql):
        session.query(f"USE {database}")
        text = session.query(sql, "TabSeparated").bytes().decode()
        return sorted(tuple(line.split("\t")) for line in text.splitlines())
    return run


def pair_fixture(passing_rows, failing_rows):
    """A module fixture: for an engine, the two runners over the passing rows
    and over the passing and failing rows."""
    @pytest.fixture(scope="module")
    def pairs(request):
        made = {}

        def get(engine):
            if engine not in made:
                if engine == "clickhouse":
                    pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")
                    from chdb import session
                    shared = session.Session()
                    make = lambda rows: clickhouse_pair(rows, shared)  # noqa: E731
                elif engine == "postgres":
                    make = lambda rows: postgres_pair(rows, request.getfixturevalue("cluster"))  # noqa: E731
                else:
                    make = {"duckdb": duckdb_pair, "sqlite": sqlite_pair}[engine]
                made[engine] = (make(passing_rows), make(passing_rows + failing_rows))
            return made[engine]
        return get
    return pairs
