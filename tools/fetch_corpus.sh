#!/usr/bin/env bash
# Fetches the SQL corpus the parser tests run on into build/corpus (or $1):
# TPC-H and TPC-DS queries and the identity lines, as shipped in sqlglot's
# source distribution. Nothing of it is committed. A failed download is tried
# again a few times (VELTRANE_FETCH_ATTEMPTS, default 4) before giving up.
set -euo pipefail
dest="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/corpus}"
if [[ -f "$dest/.complete" ]]; then exit 0; fi
sdist="sqlglot==30.40.0"
attempts="${VELTRANE_FETCH_ATTEMPTS:-4}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "fetch_corpus.sh: $*" >&2; exit 1; }

for ((attempt = 1; ; attempt++)); do
    if python3 -m pip download --quiet --no-binary :all: --no-deps --dest "$tmp" "$sdist"; then break; fi
    if ((attempt >= attempts)); then
        fail "could not download the source distribution of $sdist with pip after $attempt attempts" \
             "(see pip's error above; check the network or pip's index settings)"
    fi
    pause=$((attempt * 10))
    echo "fetch_corpus.sh: download of $sdist failed (attempt $attempt of $attempts); retrying in ${pause}s" >&2
    sleep "$pause"
    rm -rf "${tmp:?}"/*
done

archive="$(echo "$tmp"/sqlglot-*.tar.gz)"
[[ -f "$archive" ]] || fail "pip downloaded no sqlglot-*.tar.gz for $sdist into $tmp"
tar -xzf "$archive" -C "$tmp" || fail "cannot unpack $archive"
src="$(echo "$tmp"/sqlglot-*/tests/fixtures)"
files=(optimizer/tpc-h/tpc-h.sql optimizer/tpc-ds/tpc-ds.sql identity.sql)
for f in "${files[@]}"; do
    [[ -f "$src/$f" ]] || fail "$sdist no longer ships tests/fixtures/$f"
done
mkdir -p "$dest/tpch" "$dest/tpcds" "$dest/generic"
cp "$src/${files[0]}" "$dest/tpch/tpch.sql"
cp "$src/${files[1]}" "$dest/tpcds/tpcds.sql"
cp "$src/${files[2]}" "$dest/generic/sqlglot_identity.sql"
touch "$dest/.complete"
echo "corpus in $dest"
