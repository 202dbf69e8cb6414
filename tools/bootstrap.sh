#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine and creates the
# Python venv (EPICS Base 7 from epicscorelibs, the CA/PVA clients, pytest)
# inside the build tree.  Safe to run again: it only does what is missing.
set -euo pipefail

BUILD_DIR=${1:-build}
VENV="$BUILD_DIR/venv"
PY_REQ="$(dirname "$0")/python-requirements.txt"

need_pkgs=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake   || need_pkgs+=(cmake)
have g++     || need_pkgs+=(g++)
have make    || need_pkgs+=(make)
have python3 || need_pkgs+=(python3 python3-venv)
[ -e /usr/include/gtest/gtest.h ]          || need_pkgs+=(libgtest-dev)
[ -e /usr/include/benchmark/benchmark.h ]  || need_pkgs+=(libbenchmark-dev)
if have python3 && ! python3 -c 'import venv, ensurepip' >/dev/null 2>&1; then
    need_pkgs+=(python3-venv)
fi

if [ ${#need_pkgs[@]} -gt 0 ]; then
    echo "bootstrap: installing Debian packages: ${need_pkgs[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}"
fi

mkdir -p "$BUILD_DIR"
stamp="$VENV/.requirements"
if [ ! -x "$VENV/bin/python" ] || ! cmp -s "$PY_REQ" "$stamp"; then
    echo "bootstrap: creating Python venv in $VENV"
    python3 -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r "$PY_REQ"
    cp "$PY_REQ" "$stamp"
fi
