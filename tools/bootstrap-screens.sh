#!/usr/bin/env bash
# The display stack for the operator screens and the waveform plot tool:
# Xvfb, the libraries Qt's xcb platform plugin loads, ImageMagick for
# screenshots (Debian), and a venv of its own, build/venv-screens, holding
# tools/screens-requirements.txt. Kept apart from build/venv so that
# installing it never changes what the other tests run with.
# Safe to run again: it only does what is missing.
#   tools/bootstrap-screens.sh [build-dir]
set -euo pipefail

BUILD_DIR=${1:-build}
VENV="$BUILD_DIR/venv-screens"
TOOLS="$(cd "$(dirname "$0")" && pwd)"
REQ="$TOOLS/screens-requirements.txt"
# The same pip as the main venv (its pin lives with the main venv's constraints).
PIP_PIN=$(grep -m1 '^pip==' "$TOOLS/python-constraints.txt" 2>/dev/null || echo pip)

mkdir -p "$BUILD_DIR"
# Two callers at once (tests run side by side) install once.
exec 9>"$BUILD_DIR/.bootstrap-screens.lock"
flock 9

# Debian packages and a file each one installs.
declare -A pkg_file=(
    [xvfb]=/usr/bin/Xvfb
    [imagemagick]=/usr/bin/import
    [libxcb-xinerama0]=/usr/lib/x86_64-linux-gnu/libxcb-xinerama.so.0
    [libxkbcommon-x11-0]=/usr/lib/x86_64-linux-gnu/libxkbcommon-x11.so.0
    [libxcb-icccm4]=/usr/lib/x86_64-linux-gnu/libxcb-icccm.so.4
    [libxcb-image0]=/usr/lib/x86_64-linux-gnu/libxcb-image.so.0
    [libxcb-keysyms1]=/usr/lib/x86_64-linux-gnu/libxcb-keysyms.so.1
    [libxcb-randr0]=/usr/lib/x86_64-linux-gnu/libxcb-randr.so.0
    [libxcb-render-util0]=/usr/lib/x86_64-linux-gnu/libxcb-render-util.so.0
    [libxcb-shape0]=/usr/lib/x86_64-linux-gnu/libxcb-shape.so.0
    [libxcb-xfixes0]=/usr/lib/x86_64-linux-gnu/libxcb-xfixes.so.0
    [libxcb-cursor0]=/usr/lib/x86_64-linux-gnu/libxcb-cursor.so.0
    [libgl1]=/usr/lib/x86_64-linux-gnu/libGL.so.1
    [libegl1]=/usr/lib/x86_64-linux-gnu/libEGL.so.1
    [libfontconfig1]=/usr/lib/x86_64-linux-gnu/libfontconfig.so.1
    [libdbus-1-3]=/usr/lib/x86_64-linux-gnu/libdbus-1.so.3
    [fonts-dejavu-core]=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
)
need_pkgs=()
for pkg in "${!pkg_file[@]}"; do
    [ -e "${pkg_file[$pkg]}" ] || need_pkgs+=("$pkg")
done

if [ ${#need_pkgs[@]} -gt 0 ]; then
    echo "bootstrap-screens: installing Debian packages: ${need_pkgs[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    # Another apt-get may hold the dpkg lock for a while.
    for attempt in 1 2 3 4 5 6; do
        if $SUDO apt-get update -qq &&
           DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
               --no-install-recommends "${need_pkgs[@]}"; then
            break
        fi
        [ "$attempt" -lt 6 ] || { echo "bootstrap-screens: apt-get failed" >&2; exit 1; }
        echo "bootstrap-screens: apt-get failed (dpkg busy?), retrying in 10 s" >&2
        sleep 10
    done
fi

stamp="$VENV/.requirements"
if [ ! -x "$VENV/bin/python" ] || ! cmp -s "$REQ" "$stamp"; then
    echo "bootstrap-screens: creating Python venv in $VENV"
    python3 -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q "$PIP_PIN"
    "$VENV/bin/python" -m pip install -q -r "$REQ"
    cp "$REQ" "$stamp"
fi
