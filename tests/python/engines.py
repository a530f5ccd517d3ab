"""What the tests share about the engines they run SQL on: the host's kill
function on each engine, planners made from policy lists, and a throw-away
PostgreSQL cluster (the `cluster` fixture of conftest.py starts one per test
module) with runners that read its output as psql prints it.

The kill: every engine's quorvel_kill fails the statement with an error
whose text holds KILL_MESSAGE ("policy violated"); `is_kill_error` tells such
an error from any other. Connections and engine runners per engine are in
policy_hunt.py (`Engine`, `PgConnection`, `ChConnection`), pair_engines.py
(pairs of databases) and engine_reading.py (reading of printed text)."""

import atexit
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

KILL_MESSAGE = "policy violated"

# quorvel_kill as SQL, per engine.
DUCKDB_KILL_MACRO = "CREATE MACRO quorvel_kill() AS error('policy violated')"
POSTGRES_KILL = ("CREATE OR REPLACE FUNCTION quorvel_kill() RETURNS boolean LANGUAGE plpgsql VOLATILE PARALLEL SAFE "
                 "COST 1 AS $$ BEGIN RAISE EXCEPTION 'policy violated'; END $$")
CLICKHOUSE_KILL = "CREATE FUNCTION IF NOT EXISTS quorvel_kill AS () -> throwIf(true, 'policy violated')"


class Killed(Exception):
    """What the Python quorvel_kill of DuckDB and SQLite raises."""


def kill():
    raise Killed(KILL_MESSAGE)


def duckdb_kill(con, function=kill):
    """quorvel_kill() on a DuckDB connection, as a Python function (one with
    side effects, so that DuckDB calls it for each row); the connection."""
    con.create_function("quorvel_kill", function, [], "BOOLEAN", side_effects=True)
    return con


def sqlite_kill(con, function=kill, arguments=0):
    """quorvel_kill on a SQLite connection, taking `arguments` arguments (-1:
    any number), which it ignores; the connection."""
    con.create_function("quorvel_kill", arguments, function if arguments == 0 else lambda *_: function())
    return con


def clickhouse_kill(session):
    """quorvel_kill() in a chDB session (or anything with `query`)."""
    session.query(CLICKHOUSE_KILL)
    return session


def is_kill_error(error):
    """Whether the engine's error is the kill's: its text, as each engine
    reports a failure in a host function."""
    text = str(error)
    return KILL_MESSAGE in text or "user-defined function raised" in text


# ---- the oracles' databases

def passes(condition):
    """The condition as a filter keeps the rows it passes: a row whose
    condition is NULL fails, as a policy's."""
    return f"coalesce({condition}, false)"


def passing_copy_sql(table, source, condition):
    """CREATE TABLE table AS the rows of `source` that pass the condition:
    the filtered copy an oracle runs the statement over."""
    return f"CREATE TABLE {table} AS SELECT * FROM {source} WHERE {passes(condition)}"


def delete_failing_sql(table, condition):
    """DELETE of the table's rows that fail the condition."""
    return f"DELETE FROM {table} WHERE NOT {passes(condition)}"


# ---- planners

def policy(sources, constraint, on_fail="REMOVE", **fields):
    """One policy as register_policy_specs reads it; `sources` a table name
    or a list of them; other fields (sink, dimensions, ...) as given."""
    return {"sources": [sources] if isinstance(sources, str) else list(sources), "constraint": constraint,
            "on_fail": on_fail, **fields}


def planner(*policies, catalog=None):
    """A planner with the catalog synced (a dict, or JSON text) and then the
    policies registered in order: each a dict, a (sources, constraint[,
    on_fail]) tuple, or JSON text of a list of them."""
    import veltrane

    p = veltrane.PyPlanner()
    if catalog is not None:
        p.sync_catalog(catalog if isinstance(catalog, str) else json.dumps(catalog))
    specs = []
    for given in policies:
        if isinstance(given, str):
            p.register_policy_specs(given)
            continue
        specs.append(given if isinstance(given, dict) else policy(*given))
    if specs:
        p.register_policy_specs(json.dumps(specs))
    return p


# ---- PostgreSQL

def server_bin():
    """The directory of PostgreSQL's server programs; the test skips where
    none are installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        pytest.skip("PostgreSQL server programs are not installed")
    return pathlib.Path(found[-1]).parent


_initialised_data = {}


def _initialised_cluster(bindir, run):
    """The data directory of a cluster initdb made once in this process (a
    test worker), copied for each cluster started: initdb is most of what a
    cluster costs. Removed when the process exits."""
    if bindir not in _initialised_data:
        root = tempfile.mkdtemp(prefix="vt_pg_initdb_")
        os.chmod(root, 0o777)
        data = os.path.join(root, "data")
        run(str(bindir / "initdb"), "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
        atexit.register(shutil.rmtree, root, True)
        _initialised_data[bindir] = data
    return _initialised_data[bindir]


def postgres_cluster():
    """Starts a throw-away cluster and yields (as_user, socket directory),
    `as_user` the command prefix that runs a program as the postgres user
    (empty unless root); stops and removes it when resumed. Each cluster has
    a data directory of its own, copied from one initdb made per process."""
    bindir = server_bin()
    as_user = []
    if os.geteuid() == 0:
        as_user = ["runuser", "-u", "postgres", "--"]
    root = tempfile.mkdtemp(prefix="vt_pg_")
    os.chmod(root, 0o777)
    data, sock = os.path.join(root, "data"), os.path.join(root, "sock")
    os.mkdir(sock)
    os.chmod(sock, 0o777)

    def run(*args, check=True):
        return subprocess.run(as_user + list(args), capture_output=True, timeout=120, check=check)

    # Copied as the server's user, so that the copy is the server's own.
    run("cp", "-a", _initialised_cluster(bindir, run), data)
    run(str(bindir / "pg_ctl"), "-D", data, "-w", "-l", os.path.join(root, "log"),
        "-o", f"-k {sock} -c listen_addresses='' -c fsync=off", "start")
    try:
        yield (as_user, sock)
    finally:
        run(str(bindir / "pg_ctl"), "-D", data, "-m", "immediate", "stop", check=False)
        shutil.rmtree(root, ignore_errors=True)


def renew_postgres_database(cluster):
    """Drops the `postgres` database of `cluster` (ending the sessions still
    on it) and makes it anew from template0: what one test module left there
    is gone for the next, as if its cluster were new, for a fraction of a
    cluster's start."""
    as_user, sock = cluster
    session = _sessions.pop(sock, None)
    if session is not None:
        session.close()
    for sql in ("DROP DATABASE postgres WITH (FORCE)", "CREATE DATABASE postgres TEMPLATE template0"):
        subprocess.run(as_user + ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sock, "-U", "postgres",
                                  "-d", "template1", "-c", sql], capture_output=True, timeout=120, check=True)


ERROR = re.compile(r"ERROR:\s+([0-9A-Z]{5}):")


def sqlstate(cluster, sql):
    """The SQLSTATE of the error PostgreSQL reports for `sql` (run in a
    rolled-back transaction), or None."""
    as_user, sock = cluster
    script = "\\set VERBOSITY verbose\nSET statement_timeout = '10s';\nBEGIN;\n" + sql + ";\nROLLBACK;\n"
    proc = subprocess.run(as_user + ["psql", "-X", "-q", "-h", sock, "-U", "postgres", "-d", "postgres"],
                          input=script.encode(), capture_output=True, timeout=60)
    codes = ERROR.findall(proc.stderr.decode())
    assert "psql: error" not in proc.stderr.decode(), proc.stderr.decode()
    return codes[0] if codes else None


def sqlstates(cluster, statements):
    """sqlstate() of each statement, from one psql session: each runs in a
    rolled-back transaction of its own after a notice from the server, which
    tells its errors from the next one's (a psql command would be run at
    once, before a statement that psql still reads). Where a statement's
    text takes the next notice in, each is run alone."""
    as_user, sock = cluster
    script = ["\\set VERBOSITY verbose\nSET statement_timeout = '10s';\n"]
    for i, sql in enumerate(statements):
        script.append(f"DO $$BEGIN RAISE NOTICE 'statement-{i}'; END$$;\nBEGIN;\n{sql};\nROLLBACK;\n")
    proc = subprocess.run(as_user + ["psql", "-X", "-q", "-h", sock, "-U", "postgres", "-d", "postgres"],
                          input="".join(script).encode(), capture_output=True, timeout=60 + 10 * len(statements))
    text = proc.stderr.decode()
    assert "psql: error" not in text, text
    parts = re.split(r"^NOTICE:\s+00000:\s+statement-(\d+)$", text, flags=re.M)
    if [int(n) for n in parts[1::2]] != list(range(len(statements))):
        return [sqlstate(cluster, sql) for sql in statements]
    return [(ERROR.findall(part) or [None])[0] for part in parts[2::2]]


_sessions = {}


def session(cluster):
    """This process's psycopg connection (autocommit) to the `postgres`
    database of `cluster`, opened on first use and closed when the database is
    made anew: one server session for many statements, where a psql run
    costs a program and a server process each. Its settings are the ones the
    last script left; the runners set the search_path they read."""
    import psycopg

    _, sock = cluster
    con = _sessions.get(sock)
    if con is None or con.closed:
        con = psycopg.connect(host=sock, user="postgres", dbname="postgres", autocommit=True,
                              options="-c statement_timeout=60s")
        _sessions[sock] = con
    return con


def psql_text(cluster, script, separator="|"):
    """What `psql -A -t -F separator` prints for `script`'s rows: each row a
    line, its values as the server writes them (NULL as nothing) joined by
    the separator, the rows of every statement in order. The script is sent
    as one query, so that an error (psycopg.Error, raised) stops it and undoes
    what the script did before it."""
    lines = []
    with session(cluster).cursor() as cur:
        cur.execute(script)
        while True:
            result = cur.pgresult
            if result is not None and result.nfields:
                for row in range(result.ntuples):
                    values = (result.get_value(row, column) for column in range(result.nfields))
                    lines.append(separator.join("" if v is None else v.decode() for v in values) + "\n")
            if not cur.nextset():
                break
    return "".join(lines)


def output(cluster, sql):
    """What psql prints for `sql` (unaligned, tuples only), or its SQLSTATE:
    ("rows", text) or ("error", code). Run as one query (see psql_text): an
    error undoes the whole script."""
    import psycopg

    try:
        return ("rows", psql_text(cluster, "RESET search_path;\n" + sql))
    except psycopg.Error as error:
        return ("error", error.sqlstate)
