"""The C++ tools of the build under test (VELTRANE_BUILD_DIR)."""

import os
import pathlib
import subprocess

import pytest


def tool_binary(name):
    """The path of tools/<name>/<name> in the build; skips when no build is
    given, fails when the build lacks the tool."""
    build = os.environ.get("VELTRANE_BUILD_DIR")
    if not build:
        pytest.skip("VELTRANE_BUILD_DIR is not set")
    path = pathlib.Path(build) / "tools" / name / name
    assert path.exists(), f"{name} binary missing: {path}"
    return path


def tab_answers(name, requests):
    """Sends one tab-separated request a line to the tool and returns the text
    after "ok\\t" of each answer line, one per request."""
    text = "".join("\t".join(r) + "\n" for r in requests)
    proc = subprocess.run([str(tool_binary(name))], input=text.encode(), capture_output=True, timeout=60, check=True)
    answers = []
    for line in proc.stdout.decode().splitlines():
        status, _, rest = line.partition("\t")
        assert status == "ok", line
        answers.append(rest)
    assert len(answers) == len(requests)
    return answers
