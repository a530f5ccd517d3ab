"""Does an engine read a statement we accept as we read it?

Each engine gets the same two small tables, `t(a, s)` and `secret(s)`, whose
values differ, so that reading `secret` shows in the rows.  A statement is read
alike when the engine gives the same outcome (the same rows, or an error both
times) for the original text and for our printed text.  Used by the table of
lexing cases and by the token-boundary fuzzer."""

import json
import sqlite3
import subprocess

from sqlcheck_run import sqlcheck_binary

SETUP = [
    "CREATE TABLE t (a INTEGER, s VARCHAR)",
    "INSERT INTO t VALUES (1, 'x'), (2, 'y')",
    "CREATE TABLE secret (s VARCHAR)",
    "INSERT INTO secret VALUES ('top-secret')",
]


def our_reading(texts, dialect):
    """Our printed text of each text, or None where we refuse it (a parse
    error, or not exactly one statement)."""
    proc = subprocess.run([str(sqlcheck_binary()), "--dialect", dialect, "--nul", "--json"],
                          input=b"\0".join(t.encode("utf-8", "surrogatepass") for t in texts) + b"\0",
                          capture_output=True, timeout=300)
    assert proc.returncode in (0, 1), proc.stderr.decode()
    by_input = {}
    for line in proc.stdout.decode().split("\n"):  # not splitlines: U+2028 may stand in a text
        if line.startswith("{"):
            row = json.loads(line)
            by_input.setdefault(row["input"], []).append(row)
    # sqlcheck numbers the non-empty inputs in order
    numbered = [i for i, t in enumerate(texts) if t]
    out = [None] * len(texts)
    for k, i in enumerate(numbered):
        rows = by_input.get(k, [])
        if len(rows) == 1 and "sql" in rows[0]:
            out[i] = rows[0]["sql"]
    return out


def normalised(rows):
    return sorted(tuple(str(v) for v in r) for r in rows)


class DuckDb:
    name = "duckdb"

    def __init__(self):
        import duckdb
        self.con = duckdb.connect()
        for s in SETUP:
            self.con.execute(s)

    def outcome(self, sql):
        try:
            return ("rows", normalised(self.con.execute(sql).fetchall()))
        except Exception as e:  # any engine error: parser, binder or run time
            return ("error", "")


class Sqlite:
    name = "sqlite"

    def __init__(self):
        self.con = sqlite3.connect(":memory:")
        for s in SETUP:
            self.con.execute(s)

    def outcome(self, sql):
        try:
            return ("rows", normalised(self.con.execute(sql).fetchall()))
        except sqlite3.ProgrammingError as e:
            if "one statement at a time" not in str(e):
                return ("error", "")
            return self.first_and_rest(sql)
        except Exception:
            return ("error", "")

    def first_and_rest(self, sql):
        """The driver runs one statement a call: split where SQLite's own
        completeness test ends the first one; a rest that is more than
        semicolons and comments is a second statement."""
        for k, c in enumerate(sql):
            if c == ";" and sqlite3.complete_statement(sql[:k + 1]):
                first, rest = self.outcome(sql[:k + 1]), sql[k + 1:]
                try:
                    if self.con.execute(rest).description is None and not self.con.execute(rest).fetchall():
                        return first
                except Exception:
                    pass
                return ("two statements", "")
        return ("error", "")


class ClickHouse:
    name = "clickhouse"

    def __init__(self):
        from chdb import session
        self.session = session.Session()
        self.session.query("CREATE TABLE t (a Int32, s String) ENGINE = Memory")
        self.session.query("INSERT INTO t VALUES (1, 'x'), (2, 'y')")
        self.session.query("CREATE TABLE secret (s String) ENGINE = Memory")
        self.session.query("INSERT INTO secret VALUES ('top-secret')")

    def outcome(self, sql):
        try:
            text = self.session.query(sql, "TabSeparated").bytes().decode("utf-8", "replace")
        except Exception as e:
            return ("error", "")
        return ("rows", sorted(text.splitlines()))


class Postgres:
    """A throw-away cluster's database, through psql (`cluster` comes from
    the PostgreSQL engine tests)."""
    name = "postgres"

    def __init__(self, cluster):
        self.as_user, self.sock = cluster
        self.run(";\n".join(SETUP) + ";")

    def run(self, sql, stop=True):
        script = ("\\set ON_ERROR_STOP 1\n" if stop else "") + sql + "\n;\n"
        return subprocess.run(self.as_user + ["psql", "-X", "-q", "-A", "-t", "-h", self.sock, "-U", "postgres",
                                              "-d", "postgres"],
                              input=script.encode("utf-8", "surrogatepass"), capture_output=True, timeout=60)

    def outcome(self, sql):
        proc = self.run(sql)
        if proc.returncode != 0 or "ERROR" in proc.stderr.decode("utf-8", "replace"):
            return ("error", "")
        return ("rows", sorted(proc.stdout.decode("utf-8", "replace").splitlines()))


def misreadings(engine, dialect, texts):
    """The texts we accept that the engine reads otherwise: (text, printed,
    engine outcome of the text, of the printed text)."""
    out = []
    for text, printed in zip(texts, our_reading(texts, dialect)):
        if printed is None:
            continue
        want, got = engine.outcome(text), engine.outcome(printed)
        if want != got:
            out.append((text, printed, want, got))
    return out
