#!/usr/bin/env bash
# Runs in-process IOC test binaries the ways their order could hide a
# dependency: every case alone (--gtest_filter=Suite.Case), then the whole
# binary shuffled once per seed (--gtest_shuffle).
#   tests/ioc/run-standalone.sh [-j JOBS] [-s "SEED..."] BINARY...
# Seeds default to one random seed, printed so that a failure can be
# replayed with -s. Prints each failing run's output and the command that
# replays it; exits non-zero when any run failed.
set -uo pipefail

jobs=4
seeds=""
while getopts "j:s:" opt; do
    case $opt in
    j) jobs=$OPTARG ;;
    s) seeds=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS] [-s \"SEED...\"] BINARY..." >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
    echo "usage: $0 [-j JOBS] [-s \"SEED...\"] BINARY..." >&2
    exit 2
fi
[ -n "$seeds" ] || seeds=$((RANDOM % 99999 + 1))
echo "shuffle seeds: $seeds"

log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# One run: its output kept; on failure printed with the command to replay it.
run_one() {
    local out
    out=$(mktemp -p "$log")
    if ! "$@" >"$out" 2>&1; then
        echo "FAILED: $*"
        tail -60 "$out"
        return 1
    fi
}
export -f run_one
export log

failed=0
for binary in "$@"; do
    # --gtest_list_tests: suite lines end in '.', case lines are indented.
    cases=$("$binary" --gtest_list_tests | awk '
        /^[^ ]/ { suite = $1; next }
        /^  /   { print suite $1 }')
    count=$(echo "$cases" | grep -c .)
    if ! echo "$cases" | xargs -P "$jobs" -I{} bash -c 'run_one "$0" --gtest_filter={}' "$binary"; then
        failed=1
    fi
    for seed in $seeds; do
        run_one "$binary" --gtest_shuffle --gtest_random_seed="$seed" || failed=1
    done
    echo "$(basename "$binary"): $count cases alone, shuffled with seeds $seeds"
done
exit $failed
