#!/usr/bin/env bash
# Runs every benchmark binary (build/bin/bench_*) and every benchmark script
# (bench/*.py) and prints their reports.
set -euo pipefail
BUILD_DIR=${1:-build}
status=0
for b in "$BUILD_DIR"/bin/bench_*; do
    [ -x "$b" ] || continue
    echo "=== $(basename "$b")"
    "$b" || status=1
done
for s in bench/*.py; do
    [ -f "$s" ] || continue
    echo "=== $s"
    "$BUILD_DIR/venv/bin/python" "$s" --build "$BUILD_DIR" || status=1
done
exit $status
