#!/usr/bin/env bash
# Builds the framework, the simulator, the support module and the IOC
# executable against a traditional EPICS Base layout (EPICS_BASE) made from
# the venv's EPICS Base, and checks that the IOC loads its database
# definitions and registers everything.
#   tools/check-traditional-base.sh <source dir> <venv python> <work dir>
set -euo pipefail
SRC=$1
PY=$2
WORK=$3
base=$("$SRC/tools/make-traditional-base.sh" "$PY" "$WORK/epics-base")
cmake -S "$SRC" -B "$WORK/build" -DEPICS_BASE="$base" -DQUARN_PYTHON="$PY" \
      -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >"$WORK/configure.log"
grep -q "EPICS Base (install)" "$WORK/configure.log" || { cat "$WORK/configure.log"; echo "discovery did not use EPICS_BASE"; exit 1; }
cmake --build "$WORK/build" -j 4 --target marloIoc >"$WORK/build.log" 2>&1 || { tail -40 "$WORK/build.log"; exit 1; }
# The IOC must find base.dbd through the install's dbd/ and register all.
out=$(echo "dbl" | "$WORK/build/bin/marloIoc" 2>&1)
echo "$out" | tail -5
if echo "$out" | grep -qiE "cannot load|registration .* failed|can't find"; then
    echo "IOC built against EPICS_BASE failed to start"; exit 1
fi
echo "traditional EPICS Base layout: build and start OK"
