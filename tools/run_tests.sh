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

./tools/fetch_corpus.sh

echo "== C++ tests (ASan + UBSan)"
cmake -S . -B build/test-asan "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
    -DVELTRANE_SANITIZE=ON -DVELTRANE_BUILD_PYTHON=OFF -DVELTRANE_BUILD_TESTS=ON
cmake --build build/test-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/test-asan --output-on-failure -j "$jobs"

echo "== tools and test modules (release build)"
cmake -S . -B build/test "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRANE_BUILD_PYTHON=ON -DVELTRANE_BUILD_TESTS=ON
cmake --build build/test -j "$jobs"

echo "== Python package and tests"
python3 -m pip install --quiet --force-reinstall --no-deps .
VELTRANE_BUILD_DIR="$root/build/test" VELTRANE_CORPUS_DIR="$root/build/corpus" \
    python3 -m pytest -q tests/python

echo "== module tests under valgrind"
VELTRANE_BUILD_DIR="$root/build/test" python3 py/testing/valgrind_check.py -q \
    tests/python/test_module.py tests/python/test_module_binding.py tests/python/test_module_functions.py
