#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine and creates the
# Python venv (EPICS Base 7 from epicscorelibs, the CA/PVA clients, pytest)
# inside the build tree.  Safe to run again: it only does what is missing.
# A venv that is incomplete (an interrupted install) or made from other
# requirements is removed and made again from scratch.
#   tools/bootstrap.sh [build dir] [pins]
# pins: "oldest" takes EPICS Base, pvxs and p4p at the oldest versions the
# module supports (python-constraints-oldest.txt) in place of the usual ones.
set -euo pipefail

BUILD_DIR=${1:-build}
PINS=${2:-}
VENV="$BUILD_DIR/venv"
TOOLS="$(cd "$(dirname "$0")" && pwd)"
PY_REQ="$TOOLS/python-requirements.txt"
PY_CON="$TOOLS/python-constraints.txt"
case "$PINS" in
    "") ;;
    oldest)
        # The requirements and constraints with the oldest pins put in place
        # of theirs: each package keeps one exact version.
        mkdir -p "$BUILD_DIR"
        override="$TOOLS/python-constraints-$PINS.txt"
        names=$(grep -v '^#' "$override" | sed -n 's/^\([A-Za-z0-9_.-]*\)==.*/\1/p' | tr '\n' '|')
        for f in "$PY_REQ" "$PY_CON"; do
            { grep -viE "^(${names%|})==" "$f"; grep -v '^#' "$override"; } >"$BUILD_DIR/$PINS-$(basename "$f")"
        done
        PY_REQ="$BUILD_DIR/$PINS-python-requirements.txt"
        PY_CON="$BUILD_DIR/$PINS-python-constraints.txt"
        ;;
    *) echo "bootstrap: unknown pins '$PINS' (known: oldest)" >&2; exit 2 ;;
esac

need_pkgs=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake   || need_pkgs+=(cmake)
have g++     || need_pkgs+=(g++)
have make    || need_pkgs+=(make)
have python3 || need_pkgs+=(python3 python3-venv)
have readelf || need_pkgs+=(binutils)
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

# The venv records what it was made from only once everything is installed.
stamp="$VENV/.bootstrap-stamp"
wanted=$(cat "$PY_REQ" "$PY_CON" | sha256sum | cut -d' ' -f1)
venv_ready() {
    [ -x "$VENV/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] &&
        "$VENV/bin/python" -c 'import epicscorelibs.path' >/dev/null 2>&1
}
venv_ready && exit 0

mkdir -p "$BUILD_DIR"
if [ -e "$VENV" ]; then
    echo "bootstrap: $VENV is incomplete or from other requirements: making it again"
    rm -rf "$VENV"
fi
pip_install() {
    "$VENV/bin/python" -m pip install --disable-pip-version-check --no-input -c "$PY_CON" "$@"
}
echo "bootstrap: [1/3] creating the Python venv in $VENV"
python3 -m venv "$VENV"
echo "bootstrap: [2/3] pip, at the version of $(basename "$PY_CON")"
pip_install --upgrade pip
echo "bootstrap: [3/3] the packages of $(basename "$PY_REQ") (pinned by $(basename "$PY_CON"))"
pip_install -r "$PY_REQ"

# Anything pip chose a version for by itself is worth pinning.
unpinned=$("$VENV/bin/python" -m pip freeze --all --disable-pip-version-check |
           "$VENV/bin/python" -c '
import re, sys
pinned = {re.split(r"[=<>!~ ;]", l.strip(), maxsplit=1)[0].lower().replace("_", "-")
          for l in open(sys.argv[1]) if l.strip() and not l.startswith("#")}
for line in sys.stdin:
    name = line.split("==")[0].strip().lower().replace("_", "-")
    if name and name not in pinned:
        print("  " + line.strip())
' "$PY_CON")
if [ -n "$unpinned" ]; then
    echo "bootstrap: not pinned in $(basename "$PY_CON") yet (add these lines):"
    echo "$unpinned"
fi
echo "$wanted" > "$stamp"
echo "bootstrap: venv ready"
