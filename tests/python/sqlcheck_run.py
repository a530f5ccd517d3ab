"""Running the sqlcheck driver of the build under test on statements."""

import json
import subprocess

from build_tools import tool_binary


def sqlcheck_binary():
    return tool_binary("sqlcheck")


def printed(text, dialect, lines):
    """The printed text of each statement of `text` in `dialect`; every
    statement must parse and round-trip."""
    args = [str(sqlcheck_binary()), "--dialect", dialect, "--json"] + (["--lines"] if lines else [])
    proc = subprocess.run(args, input=text.encode(), capture_output=True, timeout=120)
    rows = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.startswith("{")]
    errors = [r for r in rows if "error" in r]
    assert not errors, errors
    assert proc.returncode == 0, proc.stdout.decode()
    return [r["sql"] for r in rows]
