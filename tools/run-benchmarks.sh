#!/usr/bin/env bash
# Runs every benchmark binary (build/bin/bench_*) and every benchmark script
# (bench/*.py), prints their reports, and ends with one table of every
# summary figure: the figure, its value beside the baseline measured in the
# same run, the ratio, the goal, and the command that reproduces it.
#   tools/run-benchmarks.sh [build-dir] [quick]
# "quick" shortens the IOC runs (one 8 s window instead of three of 60 s at
# the fast rates): its loss figures are labelled short-run smoke, never the
# 60 s goal. The IOC rate runs give the data thread a CPU of its own
# (vexQuarnDataCpu, the last of the IOC's CPUs), as the goals ask.
set -uo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)   # absolute: scripts start IOCs from other directories
MODE=${2:-full}
# The venv's bin first: CA clients the benchmarks start find its caRepeater.
export PATH="$BUILD_DIR/venv/bin:$PATH"
status=0
summary=$(mktemp)
output=$(mktemp)
bench_pid=
trap 'rm -f "$summary" "$output"' EXIT
# A background command ignores the terminal's interrupt: pass it on.
trap '[ -n "$bench_pid" ] && kill "$bench_pid" 2>/dev/null; exit 130' INT TERM

run() {
    local label=$1
    shift
    echo "=== $label"
    # Shown as it comes, through a file rather than a pipe: the caRepeater a
    # CA client starts keeps the client's output open long after the
    # benchmark has ended, and a pipe's reader would wait for it.
    "$@" >"$output" 2>&1 &
    bench_pid=$!
    tail -n +1 -f --pid="$bench_pid" "$output"
    if ! wait "$bench_pid"; then
        status=1
        echo "=== $label FAILED"
    fi
    grep '^SUMMARY' "$output" | sed "s|^SUMMARY|$label|" >>"$summary"
}

for b in "$BUILD_DIR"/bin/bench_*; do
    [ -x "$b" ] || continue
    # Labelled as the scripts are: the command run from the source tree.
    run "build/bin/$(basename "$b")" "$b"
done
for s in bench/*.py; do
    [ -f "$s" ] || continue
    args=()
    if [ "$(basename "$s")" = ioc_rate.py ]; then
        args=(--data-cpu auto)
        [ "$MODE" = quick ] && args+=(--fast-seconds 8 --fast-runs 1)
    fi
    # The label is the command that gives the figures alone.
    run "build/venv/bin/python $s --build build${args[*]:+ ${args[*]}}" \
        "$BUILD_DIR/venv/bin/python" "$s" --build "$BUILD_DIR" "${args[@]}"
done

echo
echo "=== Summary ($(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%F))"
awk -F'\t' '
    BEGIN { printf "| %s | %s | %s | %s | %s | %s |\n| --- | ---: | --- | ---: | --- | --- |\n",
                   "figure", "value", "baseline (same run)", "ratio", "goal", "command" }
    { printf "| %s | %s %s | %s: %s %s | %sx | %s | `%s` |\n", $2, $3, $4, $5, $6, $4, $7, $8, $1 }
' "$summary"
echo
echo "=== Goals (each figure beside its baseline of the same run; the command gives it alone)"
awk -F'\t' '
    BEGIN { printf "| goal | figure | value | baseline (same run) | ratio | command |\n| --- | --- | ---: | --- | ---: | --- |\n" }
    $8 != "-" && $8 !~ /^- / { printf "| %s | %s | %s %s | %s: %s %s | %sx | `%s` |\n", $8, $2, $3, $4, $5, $6, $4, $7, $1 }
' "$summary"
exit $status
