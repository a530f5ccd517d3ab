"""Keyword categories per grammar, judged by the engines.  For every word of
the engines' own keyword lists, in each place where a plain name stands (a
column, a select alias without and after AS, a table alias without and after
AS), what our grammar reads as that name its engine reads as that name too:
DuckDB, SQLite, ClickHouse (chDB) and PostgreSQL (the throw-away cluster of
test_sql_postgres_engine).  For a few words that users write as names, the
engine and our grammar agree both ways.

A test skips when its engine is not installed."""

import json
import re
import sqlite3
import subprocess

import pytest

import sqlcheck_run

duckdb = pytest.importorskip("duckdb")

# Where a name stands; {w} is the word.  A select alias counts when the
# result column takes the word as its name, a table alias when a column
# qualified by the quoted word resolves through it.
PLACES = {
    "column": "SELECT {w} FROM kw_t",
    "alias": "SELECT 1 {w}",
    "alias_as": "SELECT 1 AS {w}",
    "table_alias": 'SELECT "{w}".x FROM kw_t {w}',
    "table_alias_as": 'SELECT "{w}".x FROM kw_t AS {w}',
}

# SQLite's keywords (sqlite.org/lang_keywords.html).
SQLITE_KEYWORDS = """abort action add after all alter always analyze and as asc attach autoincrement before begin
between by cascade case cast check collate column commit conflict constraint create cross current current_date
current_time current_timestamp database default deferrable deferred delete desc detach distinct do drop each else
end escape except exclude exclusive exists explain fail filter first following for foreign from full generated glob
group groups having if ignore immediate in index indexed initially inner insert instead intersect into is isnull
join key last left like limit match materialized natural no not nothing notnull null nulls of offset on or order
others outer over partition plan pragma preceding primary query raise range recursive references regexp reindex
release rename replace restrict returning right rollback row rows savepoint select set table temp temporary then
ties to transaction trigger unbounded union unique update using vacuum values view virtual when where window with
without""".split()

# Words the engine reads in a place where our grammar reads them too,
# although they are keywords somewhere: (place, word) pairs.
READ_AS_NAMES = {
    "duckdb": [("column", "year"), ("alias_as", "year"), ("table_alias", "year"), ("alias_as", "select")],
    "sqlite": [("column", "analyze"), ("column", "pivot"), ("alias", "window"), ("table_alias", "qualify"),
               ("column", "at"), ("column", "asof")],
    "clickhouse": [("column", "table"), ("column", "database"), ("column", "any"), ("alias_as", "any"),
                   ("table_alias_as", "semi"), ("column", "at"), ("alias", "at")],
    "postgres": [("alias", "at"), ("column", "at"), ("alias", "select"), ("alias_as", "year"),
                 ("column", "qualify"), ("table_alias", "anti"), ("column", "pivot"), ("column", "operator")],
}

# What our grammar reads and its engine refuses, with the reason it is left.
KNOWN = {
    # DEFAULT is read as the value keyword wherever an expression stands; the
    # engine takes it in VALUES and SET only and refuses the printed text alike.
    "sqlite": {("column", "default")},
    "postgres": {("column", "default")},
}


def is_word(w):
    return re.fullmatch(r"[a-z_]+", w) is not None


def our_readings(dialect, items):
    """Whether our grammar reads each (place, word, sql) with the word as the name."""
    args = [str(sqlcheck_run.sqlcheck_binary()), "--dialect", dialect, "--json", "--lines"]
    proc = subprocess.run(args, input="\n".join(sql for _, _, sql in items).encode(), capture_output=True,
                          timeout=120)
    rows = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.startswith("{")]
    assert len(rows) == len(items)
    out = []
    for (place, w, _), row in zip(items, rows):
        text = row.get("sql")
        if text is None:
            out.append(False)
        elif place.startswith("alias"):
            out.append(text.lower() in (f"select 1 as {w}", f'select 1 as "{w}"'))
        elif place.startswith("table_alias"):
            out.append(text.lower() in (f'select "{w}".x from kw_t as {w}', f'select "{w}".x from kw_t as "{w}"'))
        else:
            out.append(True)
    return out


def engine_verdict(place, w, name, syntax_error, error):
    """The engine's reading: a column is read when the text is no syntax
    error; an alias when the text runs and names the alias."""
    if syntax_error:
        return False
    if error:
        return place == "column"
    return name == w if place.startswith("alias") else True


def table_sql(ws, quote, column_type):
    return ("CREATE TABLE kw_t (x " + column_type + ", " + ", ".join(f"{quote}{w}{quote} {column_type}" for w in ws) +
            ")")


def row_sql(ws):
    return "INSERT INTO kw_t VALUES (" + ", ".join(["1"] * (len(ws) + 1)) + ")"


def probing_engine(first_column_name, is_syntax_error):
    """The verdicts of an engine that runs one text at a time and gives the
    name of its first result column."""

    def run(items):
        out = []
        for place, w, sql in items:
            name, syntax, error = None, False, False
            try:
                name = first_column_name(sql)
            except Exception as e:  # each engine raises its own error types
                syntax, error = is_syntax_error(e), True
            out.append(engine_verdict(place, w, name, syntax, error))
        return out

    return run


def dbapi_engine(con, ws, is_syntax_error):
    """An engine with a Python DB-API connection (DuckDB, SQLite)."""
    con.execute(table_sql(ws, '"', "INT"))
    con.execute(row_sql(ws))

    def first_column_name(sql):
        cur = con.execute(sql)
        cur.fetchall()
        return cur.description[0][0]

    return probing_engine(first_column_name, is_syntax_error)


def duckdb_engine(ws):
    return dbapi_engine(duckdb.connect(), ws, lambda e: isinstance(e, duckdb.ParserException))


def sqlite_engine(ws):
    return dbapi_engine(sqlite3.connect(":memory:"), ws,
                        lambda e: "syntax error" in str(e) or "incomplete input" in str(e))


def clickhouse_engine(session, ws):
    session.query(table_sql(ws, "`", "Int32") + " ENGINE = Memory")
    session.query(row_sql(ws))
    # chDB raises a bare exception with ClickHouse's message
    return probing_engine(lambda sql: json.loads(session.query(sql, "JSONCompact").bytes().decode())["meta"][0]["name"],
                          lambda e: "SYNTAX_ERROR" in str(e) or "Syntax error" in str(e))


def psql(cluster, script):
    as_user, sock = cluster
    proc = subprocess.run(as_user + ["psql", "-X", "-q", "-A", "-t", "-h", sock, "-U", "postgres", "-d", "postgres"],
                          input=script.encode(), capture_output=True, timeout=300)
    assert "ERROR" not in proc.stderr.decode(), proc.stderr.decode()[:500]
    return proc.stdout.decode().splitlines()


# Runs one text as the body of a view and gives the name of its first
# column, or the SQLSTATE of its error.
PROBE = """CREATE FUNCTION kw_probe(q text) RETURNS text LANGUAGE plpgsql AS $f$
DECLARE n text;
BEGIN
  EXECUTE 'CREATE TEMP VIEW kw_v AS ' || q;
  SELECT attname INTO n FROM pg_attribute WHERE attrelid = 'kw_v'::regclass AND attnum = 1;
  EXECUTE 'DROP VIEW kw_v';
  RETURN 'ok:' || n;
EXCEPTION WHEN OTHERS THEN RETURN 'err:' || SQLSTATE;
END $f$;"""


def postgres_engine(cluster, ws):
    def quote(s):
        return "'" + s.replace("'", "''") + "'"

    def run(items):
        out = []
        for k in range(0, len(items), 400):  # one transaction holds the locks of every view it made
            chunk = items[k:k + 400]
            script = ["BEGIN;", table_sql(ws, '"', "int") + ";", row_sql(ws) + ";", PROBE,
                      "SELECT kw_probe(q) FROM (VALUES " + ", ".join(f"({i}, {quote(sql)})" for i, (_, _, sql) in
                                                                    enumerate(chunk)) + ") AS v(i, q) ORDER BY i;",
                      "ROLLBACK;"]
            lines = psql(cluster, "\n".join(script))
            assert len(lines) == len(chunk)
            for (place, w, _), line in zip(chunk, lines):
                ok = line.startswith("ok:")
                out.append(engine_verdict(place, w, line[3:] if ok else None, line == "err:42601", not ok))
        return out

    return run


def duckdb_words():
    return [r[0] for r in duckdb.sql("SELECT keyword_name FROM duckdb_keywords()").fetchall()]


def compare(dialect, words, run):
    words = sorted({w.lower() for w in words if is_word(w.lower())})
    items = [(place, w, text.format(w=w)) for w in words for place, text in PLACES.items()]
    ours = our_readings(dialect, items)
    engine = run(items)
    verdicts = {(place, w): (o, e) for (place, w, _), o, e in zip(items, ours, engine)}
    misread = sorted(k for k, (o, e) in verdicts.items() if o and not e and k not in KNOWN.get(dialect, set()))
    assert not misread, misread[:20]
    named = READ_AS_NAMES[dialect]
    assert all(k in verdicts for k in named)
    disagree = [k for k in named if verdicts[k] != (True, True)]
    assert not disagree, [(k, verdicts[k]) for k in disagree]


def test_duckdb_reads_what_we_read():
    words = duckdb_words() + SQLITE_KEYWORDS + ["at"]
    compare("duckdb", words, duckdb_engine(sorted({w for w in words if is_word(w)})))


def test_sqlite_reads_what_we_read():
    words = SQLITE_KEYWORDS + duckdb_words()
    compare("sqlite", words, sqlite_engine(sorted({w for w in words if is_word(w)})))


def test_clickhouse_reads_what_we_read():
    chdb_session = pytest.importorskip("chdb.session", reason="chdb (ClickHouse in process) is not installed")
    session = chdb_session.Session()
    own = session.query("SELECT keyword FROM system.keywords", "TabSeparated").bytes().decode().lower().split("\n")
    words = sorted({w for w in own + duckdb_words() + SQLITE_KEYWORDS if is_word(w)})
    compare("clickhouse", words, clickhouse_engine(session, words))


def test_postgres_reads_what_we_read(cluster):  # noqa: F811
    own = psql(cluster, "SELECT word FROM pg_get_keywords();")
    words = sorted({w for w in own + duckdb_words() + SQLITE_KEYWORDS + ["operator"] if is_word(w)})
    compare("postgres", words, postgres_engine(cluster, words))
