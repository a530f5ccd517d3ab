"""Running the sqlcheck driver of the build under test on statements."""

import json
import os
import pathlib
import subprocess

import pytest


def sqlcheck_binary():
    build = os.environ.get("VELTRANE_BUILD_DIR")
    if not build:
        pytest.skip("VELTRANE_BUILD_DIR is not set")
    path = pathlib.Path(build) / "tools" / "sqlcheck" / "sqlcheck"
    assert path.exists(), f"sqlcheck binary missing: {path}"
    return path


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
