"""Runs pytest under valgrind's memcheck and fails when any error or
definite leak has a frame in the extension modules of this build.

Errors and leaks wholly inside the interpreter or third-party modules are
counted and listed as ignored: CPython and NumPy report some of their own.

usage: python valgrind_check.py PYTEST_ARGS...
"""

import glob
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

OURS = ("_quorvel", "vpy::", "quorvel::")


def frames(error):
    for frame in error.iter("frame"):
        yield " ".join((frame.findtext("obj") or "", frame.findtext("fn") or "", frame.findtext("file") or ""))


def main(argv):
    with tempfile.TemporaryDirectory() as tmp:
        # One file per process: forked children write to the parent's file
        # otherwise. A child that execs another program leaves a document
        # without its end; only whole documents are read.
        xml_path = os.path.join(tmp, "memcheck.%p.xml")
        # VELTRANE_VALGRIND: the tests that repeat a call thousands of times
        # to count the objects it leaves make it a few times here.
        env = dict(os.environ, PYTHONMALLOC="malloc", VELTRANE_VALGRIND="1")
        command = [
            "valgrind", "--tool=memcheck", "--xml=yes", f"--xml-file={xml_path}",
            "--leak-check=full", "--show-leak-kinds=definite", "--num-callers=40",
            sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *argv,
        ]
        tests = subprocess.run(command, env=env)
        roots = []
        for path in sorted(glob.glob(os.path.join(tmp, "memcheck.*.xml"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            if "</valgrindoutput>" in text:
                roots.append(ET.fromstring(text))
    ours, ignored = [], 0
    for error in (e for root in roots for e in root.iter("error")):
        kind = error.findtext("kind") or ""
        if kind.startswith("Leak_") and kind != "Leak_DefinitelyLost":
            continue
        stack = list(frames(error))
        if any(marker in line for line in stack for marker in OURS):
            what = error.find("what")
            text = what.text if what is not None else (error.findtext("xwhat/text") or kind)
            ours.append(f"{kind}: {text}\n    " + "\n    ".join(stack[:20]))
        else:
            ignored += 1
    print(f"valgrind: {len(ours)} errors or definite leaks in our code, {ignored} elsewhere ignored")
    for entry in ours:
        print(entry)
    if tests.returncode != 0:
        return tests.returncode
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
