#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan, libFuzzer) and runs each for
# a set time, a few at once, starting from its seed corpus in the repo.
#
#   tests/fuzz/run-fuzzers.sh [seconds] [build dir] [python]
#     FUZZ_JOBS     targets run at once (default: half the CPUs, at least 1)
#     FUZZ_WORKERS  processes per target, sharing its corpus (default 1);
#                   the table sums their executions
#     FUZZ_TARGETS  names to run (default: all, e.g. "address_map kap_response")
#     FUZZ_RUNS     a worker ends after this many executions, if that comes
#                   before the time is up (default: no limit): a long run of
#                   several targets lets the fast ones end early and the
#                   slow ones have their cores
#     FUZZ_MAX_LEN  largest input of the map and config targets (default
#                   1048576: whole maps and long lines); the other targets
#                   keep libFuzzer's default
#
# The map and config targets also start from large seeds made here (the
# board's whole map, a config file of every register, one 600 KB line), so
# that large inputs are tried from the first second.
#
# New inputs go to <build dir>/corpus/<target> (never into the repo's seed
# corpus); a crash, leak, timeout or out-of-memory input is written to
# <build dir>/artifacts/ and makes the script fail. Ends with a table of the
# executions per target.
set -euo pipefail

SECONDS_PER_TARGET=${1:-60}
BUILD_DIR=${2:-build-fuzz}
PYTHON=${3:-build/venv/bin/python}
HERE="$(cd "$(dirname "$0")" && pwd)"
TOP="$(cd "$HERE/../.." && pwd)"
cd "$TOP"

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: installing Debian's clang (libFuzzer, sanitizers)"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang
fi

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DQUARN_FUZZ=ON -DQUARN_BUILD_BENCH=OFF \
        -DQUARN_PYTHON="$(cd "$(dirname "$PYTHON")" && pwd)/$(basename "$PYTHON")" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzz_targets >/dev/null

# Anything a target starts stays on loopback.
export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1
export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1
export EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
export EPICS_PVA_AUTO_ADDR_LIST=NO EPICS_PVA_ADDR_LIST=127.0.0.1
export EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1
export EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1
# Every finding ends the run of its target. libFuzzer checks for leaks per
# input, so what the targets set up once (an IOC's records among it) never
# counts; the suppressions are there for the same allocations as the tests.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$TOP/tests/sanitizers/lsan.supp:print_suppressions=0"

targets=${FUZZ_TARGETS:-$(cd "$HERE/corpus" && ls)}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
mkdir -p "$BUILD_DIR/artifacts" "$BUILD_DIR/logs"

# Large seeds, outside the repository's corpus.
large="$BUILD_DIR/large-seeds"
rm -rf "$large"
mkdir -p "$large/address_map" "$large/sim_address_map" "$large/config_loader"
cp iocBoot/iocMarloSim/marloAddrMap.txt "$large/address_map/board-whole"
cp iocBoot/iocMarloSim/marloAddrMap.txt "$large/sim_address_map/board-whole"
awk 'NR > 1 { split($0, f, "\t"); print f[1] " = " NR % 7 }' iocBoot/iocMarloSim/marloAddrMap.txt \
    >"$large/config_loader/every-register"
awk 'BEGIN { printf "Top.Regs.Word = "; for (i = 0; i < 60000; ++i) printf "1234567890"; print "" }' \
    >"$large/config_loader/long-line"

run_one() {
    local t=$1 work="$BUILD_DIR/corpus/$1" w pids=() result=ok extra=()
    mkdir -p "$work"
    case $t in
        address_map|sim_address_map|config_loader)
            extra=(-max_len="$MAX_LEN" "$BUILD_DIR/large-seeds/$t") ;;
    esac
    for ((w = 0; w < WORKERS; ++w)); do
        # Standard output is closed (-close_fd_mask=1): the module's trace
        # lines would only slow the run; findings are reported on stderr.
        "$BUILD_DIR/bin/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -runs="$RUNS" -print_final_stats=1 \
            -close_fd_mask=1 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
            -artifact_prefix="$BUILD_DIR/artifacts/$t-" "${extra[@]:0:1}" "$work" "$HERE/corpus/$t" \
            "${extra[@]:1}" >"$BUILD_DIR/logs/$t.$w.log" 2>&1 &
        pids+=($!)
    done
    for w in "${pids[@]}"; do
        wait "$w" || result=FAILED
    done
    echo "$result" >"$BUILD_DIR/logs/$t.result"
}
export -f run_one
export BUILD_DIR HERE SECONDS_PER_TARGET WORKERS=${FUZZ_WORKERS:-1} RUNS=${FUZZ_RUNS:--1} \
    MAX_LEN=${FUZZ_MAX_LEN:-1048576}

for t in $targets; do rm -f "$BUILD_DIR/logs/$t".*; done
echo "fuzz: $(echo $targets | wc -w) targets, ${SECONDS_PER_TARGET} s each, $jobs at once," \
     "${FUZZ_WORKERS:-1} process(es) each"
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-18s %14s %10s %8s  %s\n' target executions "exec/s" corpus result
for t in $targets; do
    result=$(cat "$BUILD_DIR/logs/$t.result" 2>/dev/null || echo "FAILED")
    runs=$(cat "$BUILD_DIR/logs/$t".*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
           awk '{ n += $1 } END { print n + 0 }')
    rate=$(cat "$BUILD_DIR/logs/$t".*.log | sed -n 's/^stat::average_exec_per_sec: *//p' |
           awk '{ n += $1 } END { print n + 0 }')
    size=$(find "$BUILD_DIR/corpus/$t" -type f | wc -l)
    printf '%-18s %14s %10s %8s  %s\n' "$t" "$runs" "$rate" "$size" "$result"
    if [ "$result" != ok ]; then
        status=1
        for log in "$BUILD_DIR/logs/$t".*.log; do
            echo "--- $t: $log"
            grep -E "ERROR|SUMMARY|runtime error|Test unit written|^    #[0-9]" "$log" | head -30 || true
        done
    fi
done
exit $status
