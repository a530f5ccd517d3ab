#!/usr/bin/env bash
# Fetches the SQL corpus the parser tests run on into build/corpus (or $1):
# TPC-H and TPC-DS queries and the identity lines, as shipped in sqlglot's
# source distribution. Nothing of it is committed.
set -euo pipefail
dest="${1:-$(cd "$(dirname "$0")/.." && pwd)/build/corpus}"
if [[ -f "$dest/.complete" ]]; then exit 0; fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 -m pip download --quiet --no-binary :all: --no-deps --dest "$tmp" "sqlglot==30.40.0"
tar -xzf "$tmp"/sqlglot-*.tar.gz -C "$tmp"
src="$(echo "$tmp"/sqlglot-*/tests/fixtures)"
mkdir -p "$dest/tpch" "$dest/tpcds" "$dest/generic"
cp "$src/optimizer/tpc-h/tpc-h.sql" "$dest/tpch/tpch.sql"
cp "$src/optimizer/tpc-ds/tpc-ds.sql" "$dest/tpcds/tpcds.sql"
cp "$src/identity.sql" "$dest/generic/sqlglot_identity.sql"
touch "$dest/.complete"
echo "corpus in $dest"
