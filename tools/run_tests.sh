#!/usr/bin/env bash
# Runs every test: the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Python tests against the installed
# package (with the C++ tools of a normal build on VELTRANE_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${VELTRANE_JOBS:-$(nproc)}"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

# Everything the run needs, checked before any build: one line for each thing
# missing, with how to install it (the README's apt-get line and
# pip install '.[test]' install them all).
missing=()
need() { missing+=("missing: $1"); }
cxx="${CXX:-c++}"
has_header() { printf '#include <%s>\n' "$1" | "$cxx" -std=c++20 -E -x c++ - >/dev/null 2>&1; }
if command -v "$cxx" >/dev/null 2>&1; then
    has_header gtest/gtest.h || need "GoogleTest (gtest/gtest.h): apt-get install libgtest-dev libgmock-dev"
    has_header benchmark/benchmark.h || need "Google Benchmark (benchmark/benchmark.h): apt-get install libbenchmark-dev"
else
    need "a C++ compiler ($cxx): apt-get install build-essential"
fi
command -v valgrind >/dev/null 2>&1 || need "valgrind: apt-get install valgrind"
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || need "PostgreSQL's server programs (initdb): apt-get install postgresql"
if command -v cmake >/dev/null 2>&1; then
    cmake_version="$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')"
    if [[ "$(printf '%s\n' 3.24 "$cmake_version" | sort -V | head -1)" != 3.24 ]]; then
        need "CMake 3.24 or newer (found $cmake_version): pip install '.[test]'"
    fi
else
    need "CMake: pip install '.[test]'"
fi
if ! command -v python3 >/dev/null 2>&1; then
    need "python3 (3.11 or newer): apt-get install python3 python3-venv python3-dev"
elif ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    need "Python 3.11 or newer (python3 is $(python3 -c 'import sys; print(sys.version.split()[0])'))"
else
    # The test packages are those the package declares as its "test" extra;
    # CMake and Ninja are checked above as programs, wherever they come from.
    while IFS= read -r line; do missing+=("$line"); done < <(python3 - <<'PY'
import importlib, os, re, sys, sysconfig, tomllib

venv = "" if os.environ.get("VIRTUAL_ENV") else " (in the README's virtual environment: . .venv/bin/activate)"
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    print(f"missing: Python's headers (Python.h) for {sys.executable}: apt-get install python3-dev")
try:
    import pip  # noqa: F401
except ImportError:
    print(f"missing: pip for {sys.executable}: python3 -m venv .venv && . .venv/bin/activate")
with open("pyproject.toml", "rb") as f:
    wanted = tomllib.load(f)["project"]["optional-dependencies"]["test"]
for requirement in wanted:
    name = re.match(r"[A-Za-z0-9._-]+", requirement).group(0)
    if name in ("cmake", "ninja"):
        continue
    # A distribution whose module has another name: pytest-xdist is xdist.
    module = {"pytest-xdist": "xdist"}.get(name, name.replace("-", "_"))
    try:
        importlib.import_module(module)
        continue
    except ModuleNotFoundError as error:
        why = "not installed" if error.name == module else f"import fails: {error}"
    except Exception as error:
        why = f"import fails: {error}"
    print(f"missing: Python package {name} for {sys.executable} ({why}): pip install '.[test]'{venv}")
PY
)
fi
if (( ${#missing[@]} )); then
    printf '%s\n' "${missing[@]}" >&2
    echo "run_tests.sh: stopped before building: ${#missing[@]} missing (see above)" >&2
    exit 1
fi

./tools/fetch_corpus.sh

echo "== C++ tests (ASan + UBSan)"
# At -O1 (line tables only, from VELTRANE_SANITIZE) the tests run several
# times faster than at -O0 (the test programs' own code is built at -O0, see
# vt_gtest); only the test programs are built, with the syntax tree's headers
# precompiled, each folder's test files compiled as one unit (half the
# test programs' compile time) and the libraries' files in batches of a
# folder's files (VELTRANE_UNITY_BUILD).
cmake -S . -B build/test-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 \
    -DVELTRANE_SANITIZE=ON -DVELTRANE_BUILD_PYTHON=OFF -DVELTRANE_BUILD_TESTS=ON -DVELTRANE_BUILD_TOOLS=OFF \
    -DVELTRANE_PRECOMPILE_HEADERS=ON -DVELTRANE_MERGE_TEST_SOURCES=ON -DVELTRANE_UNITY_BUILD=ON
cmake --build build/test-asan -j "$jobs" --target cpp_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/test-asan --output-on-failure -j "$jobs"

echo "== tools and test modules (release build)"
# The release build is pip's own build tree (pyproject.toml's build-dir,
# build/{wheel_tag}) with the tests turned on: same configuration, same
# objects, so the code pip install compiled is not compiled again, and only
# the tools and the test module are added. A pip install after this turns the
# tests off again in the tree's configuration and builds nothing new.
release="$(python3 - <<'PY'
import sysconfig, tomllib

with open("pyproject.toml", "rb") as f:
    settings = tomllib.load(f)["tool"]["scikit-build"]
platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
print(settings["build-dir"].replace("{wheel_tag}", f"{settings['wheel']['py-api']}-abi3-{platform}"))
PY
)"
if [[ ! -f "$release/CMakeCache.txt" ]] || ! python3 -c 'import veltrane' >/dev/null 2>&1; then
    python3 -m pip install --quiet --no-deps .
fi
if [[ ! -f "$release/CMakeCache.txt" ]]; then
    echo "run_tests.sh: pip install . left no build tree in $release (see pyproject.toml's build-dir)" >&2
    exit 1
fi
# pip's build may have run CMake and Ninja from its temporary build
# environment: this configure takes the active ones.
make_program=()
if grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$release/CMakeCache.txt"; then
    make_program=(-DCMAKE_MAKE_PROGRAM="$(command -v ninja)")
fi
cmake -S . -B "$release" "${make_program[@]}" -DVELTRANE_BUILD_TESTS=ON -DVELTRANE_BUILD_TOOLS=ON
cmake --build "$release" -j "$jobs" --target python_test_programs
# build/test: the release build under the name the README and the
# benchmarks use.
if [[ -d build/test && ! -L build/test ]]; then
    echo "run_tests.sh: build/test (a former separate release build) is replaced by a link to $release"
    rm -rf build/test
fi
ln -sfn "$(basename "$release")" build/test

echo "== Python package and tests"
# The package under test is the release build's module with the sources'
# Python files, installed over the installed package (the same module when
# nothing changed since pip install).
package_dir="$(python3 -c 'import os, veltrane; print(os.path.dirname(veltrane.__file__))')"
cmake --install "$release" --prefix "$(dirname "$package_dir")" >/dev/null
cp python/veltrane/*.py python/veltrane/*.pyi python/veltrane/py.typed "$package_dir/"
# One worker a core (pytest-xdist), each test module on one worker, so that a
# module's engines are started once (the PostgreSQL cluster once a worker),
# the longest modules first (tests/python/conftest.py).
VELTRANE_BUILD_DIR="$root/$release" VELTRANE_CORPUS_DIR="$root/build/corpus" \
    python3 -m pytest -q -n "$jobs" --dist loadfile tests/python

echo "== module tests under valgrind"
VELTRANE_BUILD_DIR="$root/$release" python3 py/testing/valgrind_check.py -q \
    tests/python/test_module.py tests/python/test_module_binding.py tests/python/test_module_functions.py \
    tests/python/test_module_planner.py tests/python/test_module_planner_slots.py
