#!/usr/bin/env bash
# Lays out the EPICS Base of the venv's epicscorelibs as a traditional EPICS
# install (include/, include/os/Linux, include/compiler/gcc,
# lib/linux-x86_64, dbd/) under DEST, with symbolic links, so that the
# EPICS_BASE discovery can be checked without a second EPICS Base.
#   tools/make-traditional-base.sh <venv python> <DEST>
set -euo pipefail
PY=$1
DEST=$2
read -r INC LIB DBD < <("$PY" -c 'import os, epicscorelibs.path as p; print(p.include_path, p.lib_path, os.path.join(p.base_path, "dbd"))')

rm -rf "$DEST"
mkdir -p "$DEST/include/os/Linux" "$DEST/include/compiler/gcc" "$DEST/lib/linux-x86_64" "$DEST/dbd"
for f in "$INC"/*; do
    name=$(basename "$f")
    case "$name" in
        osd*.h|epicsMath.h|epicsAtomicOSD.h|osiFileName.h|osiUnistd.h) dir=os/Linux ;;
        compilerSpecific.h|epicsAtomicCD.h) dir=compiler/gcc ;;
        *) dir= ;;
    esac
    ln -s "$f" "$DEST/include/${dir:+$dir/}$name"
done
for f in "$LIB"/lib*.so*; do ln -s "$f" "$DEST/lib/linux-x86_64/"; done
for f in "$DBD"/*.dbd; do ln -s "$f" "$DEST/dbd/"; done
echo "$DEST"
