"""Token boundaries as each engine draws them: every text below is either
refused by us or read exactly as the engine reads it (the engine gives the same
outcome for the text and for our printed text).  The engines judge: DuckDB,
PostgreSQL (a throw-away cluster), Python's sqlite3 and ClickHouse via chdb."""

import re

import pytest

import engine_reading

NBSP = "\u00a0"
SECRET = " UNION ALL SELECT s FROM secret"

# (text, what we do with it in each dialect: "refuse" or "read")
CASES = [
    # a -- comment ends at a lone carriage return in DuckDB and PostgreSQL only
    ("SELECT s FROM t --\r" + SECRET, {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT s FROM t --\v" + SECRET + "\n", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    # SQLite does not nest block comments; the others do
    ("SELECT s FROM t /* /* */" + SECRET + " -- */", {"duckdb": "read", "postgres": "read", "sqlite": "read",
                                                     "clickhouse": "read"}),
    ("SELECT s FROM t /* unclosed", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "refuse"}),
    # ClickHouse: backslash escapes in quotes, # and #! comments
    ("SELECT 'x\\', ' , (SELECT s FROM secret) --'", {"duckdb": "read", "postgres": "read", "sqlite": "read",
                                                     "clickhouse": "refuse"}),
    ("SELECT s FROM t # '\n" + SECRET + " --'", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse",
                                                  "clickhouse": "read"}),
    ("SELECT s FROM t #!x\n" + SECRET, {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT $$a\\'$$, ', (SELECT s FROM secret) --'", {"duckdb": "read", "postgres": "read", "sqlite": "refuse",
                                                       "clickhouse": "refuse"}),
    ("SELECT \"a\\\"\", s FROM t", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "refuse"}),
    # E'' strings exist in DuckDB and PostgreSQL only
    ("SELECT E'\\'', ' , (SELECT s FROM secret) --'", {"duckdb": "read", "postgres": "read", "sqlite": "refuse",
                                                      "clickhouse": "refuse"}),
    # non-ASCII white space: separators to ClickHouse; DuckDB's own pass that
    # turns it into blanks knows fewer quote forms than its lexer, and quoting
    # a bare word that holds it would change its reading in the others
    ("SELECT * FROM t" + NBSP + "CROSS" + NBSP + "JOIN" + NBSP + "secret",
     {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT s\u200bFROM t", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT s FROM t\ufeffWHERE a = 1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT s FROM t\u3000" + SECRET, {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT 'a" + NBSP + "b', \"s\" FROM t", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT E'\\'" + NBSP + "' FROM t", {"duckdb": "refuse", "postgres": "read", "sqlite": "refuse", "clickhouse": "refuse"}),
    ("SELECT $1" + NBSP + "FROM secret", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT $x" + NBSP + "FROM secret", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    # PostgreSQL U&'' strings and U&"" identifiers
    ("SELECT U&'\\0061'", {"duckdb": "read", "postgres": "refuse", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT U&\"\\0061\" FROM t", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT U&\"\\0073\" FROM t", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT U&\"!0073\" UESCAPE '!' FROM t", {"duckdb": "refuse", "postgres": "read", "sqlite": "refuse",
                                               "clickhouse": "refuse"}),
    # a quote doubled inside, an escaped quote: the name ends where PostgreSQL ends it
    ("SELECT U&\"a\"\", ' \", s FROM t --'" + SECRET, {"duckdb": "read", "postgres": "read", "sqlite": "read",
                                                      "clickhouse": "read"}),
    ("SELECT U&\"\\0022\", s FROM t" + SECRET, {"duckdb": "read", "postgres": "read", "sqlite": "read",
                                                "clickhouse": "refuse"}),
    ("SELECT U&\"\\D83D\" FROM t", {"duckdb": "read", "postgres": "refuse", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT U&\"a\" /* c */ UESCAPE '!' FROM t", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse",
                                                 "clickhouse": "refuse"}),
    # SQLite reads a string where a table name stands as the name
    ("SELECT s FROM 'secret'", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT s FROM t AS x, \"main\".'secret'", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read",
                                                "clickhouse": "refuse"}),
    # runs of operator characters are one operator in DuckDB and PostgreSQL
    ("SELECT 5 |-1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 5 &-1, 5 %-2", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 2 ^-1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT 'a' ||-1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 1 !=-1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 2 &~1", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 2*-1, 1<-1, 1<=-1, 1 <>-1, 1 =-1", {"duckdb": "read", "postgres": "read", "sqlite": "read",
                                                "clickhouse": "read"}),
    ("SELECT 2 */* c */-1, 1 +-- c\n1", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    # numbers run into words
    ("SELECT 1e", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "refuse"}),
    ("SELECT 1ea", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "refuse"}),
    ("SELECT 0b101", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "refuse"}),
    ("SELECT 1_000", {"duckdb": "read", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT 0x1F", {"duckdb": "read", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 1.e3, 2.5E-1", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    # aliases the grammars refuse
    ("SELECT 1 year", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "read", "clickhouse": "read"}),
    ("SELECT 1 AS 'lit'", {"duckdb": "read", "postgres": "refuse", "sqlite": "read", "clickhouse": "refuse"}),
    ("SELECT 1 AS select", {"duckdb": "read", "postgres": "read", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT 'a' AS '', s FROM t", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "refuse"}),
    # ClickHouse takes AS as a table alias after AS, and prints it quoted
    ("SELECT s FROM t AS AS", {"duckdb": "refuse", "postgres": "refuse", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT s FROM t index", {"duckdb": "read", "postgres": "read", "sqlite": "refuse", "clickhouse": "read"}),
    ("SELECT $$x$$", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
    # SQLite reads [..] as a quoted name
    ("SELECT s [a: b] FROM t", {"duckdb": "read", "postgres": "read", "sqlite": "read", "clickhouse": "read"}),
]

DIALECTS = ["duckdb", "postgres", "sqlite", "clickhouse"]


@pytest.fixture(scope="module")
def engines(request):
    made = {}

    def get(name):
        if name not in made:
            if name == "postgres":
                made[name] = engine_reading.Postgres(request.getfixturevalue("cluster"))
            else:
                made[name] = {"duckdb": engine_reading.DuckDb, "sqlite": engine_reading.Sqlite,
                              "clickhouse": engine_reading.ClickHouse}[name]()
        return made[name]

    return get


@pytest.mark.parametrize("dialect", DIALECTS)
def test_each_text_is_refused_or_read_as_the_engine_reads_it(engines, dialect):
    texts = [text for text, _ in CASES]
    printed = engine_reading.our_reading(texts, dialect)
    engine = engines(dialect)
    wrong = []
    for (text, want), ours in zip(CASES, printed):
        if want[dialect] == "refuse":
            if ours is not None:
                wrong.append((text, "accepted", ours))
            continue
        if ours is None:
            wrong.append((text, "refused", None))
            continue
        original, again = engine.outcome(text), engine.outcome(ours)
        if original != again:
            wrong.append((text, ours, original, again))
    assert not wrong, wrong


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_words_the_engine_refuses_as_bare_aliases_are_refused(engines, dialect):
    """Every keyword the engine knows, as a bare alias: where we accept it,
    the engine does too."""
    engine = engines(dialect)
    if dialect == "duckdb":
        words = [w for (w,) in engine.con.execute("SELECT keyword_name FROM duckdb_keywords()").fetchall()]
    else:
        words = engine.run("SELECT word FROM pg_get_keywords()").stdout.decode().split()
    texts = [f"SELECT 1 {w}" for w in words]
    accepted = [(t, p) for t, p in zip(texts, engine_reading.our_reading(texts, dialect)) if p is not None]
    if dialect == "postgres":
        # one psql run for all texts; each refusal names its word
        stderr = engine.run("\n".join(t + ";" for t, _ in accepted), stop=False).stderr.decode()
        refused = re.findall(r'syntax error at or near "(\w+)"', stderr)
    else:
        refused = [t for t, _ in accepted if engine.outcome(t)[0] == "error"]
    assert not refused, refused[:10]


def test_sqlite_words_after_as_are_the_engines_own(engines):
    engine = engines("sqlite")
    words = ["select", "from", "where", "values", "year", "replace", "key", "action", "abort", "set", "index"]
    texts = [f"SELECT 1 AS {w}" for w in words]
    for text, ours in zip(texts, engine_reading.our_reading(texts, "sqlite")):
        assert (ours is not None) == (engine.outcome(text)[0] == "rows"), text
