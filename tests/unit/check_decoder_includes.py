#!/usr/bin/env python3
"""The frame decoder knows no record type: no source of the module that
decodes data frames includes, directly or through the module's own headers,
a record header (an EPICS `<type>Record.h`, or the header of a source that
exports device support).

    check_decoder_includes.py <quarnApp/src>

Prints each offending include chain and exits 1; exits 2 when it finds no
decoder at all (the check would then pass for nothing)."""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
# What marks a file that takes data frames apart: the sub-frame channel,
# the decoder's entry points.
DECODES = re.compile(r"\bgetChannel\s*\(|\bProcessData\s*\(|\bProcessFrameError\s*\(")
EPICS_RECORD_HEADER = re.compile(r"^\w+Record\.h$")
EXPORTS_DSET = re.compile(r"epicsExportAddress\s*\(\s*dset\b")
# Sources that must be found as decoders.
EXPECTED_DECODERS = {"vexQuarnDev.cpp", "DataStream.cpp"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def main(src):
    files = {p.name: strip_comments(p.read_text(errors="replace"))
             for p in sorted(src.iterdir()) if p.suffix in (".cpp", ".h")}
    record_headers = {name for name in files if EPICS_RECORD_HEADER.match(name)}
    for name, text in files.items():
        if name.endswith(".cpp") and EXPORTS_DSET.search(text):
            header = name[:-4] + ".h"
            if header in files:
                record_headers.add(header)

    def record_chain(name, seen):
        """The include chain from `name` to a record header, or None."""
        for included in INCLUDE.findall(files.get(name, "")):
            base = Path(included).name
            if EPICS_RECORD_HEADER.match(base) or base in record_headers:
                return [base]
            if base in files and base not in seen:
                seen.add(base)
                rest = record_chain(base, seen)
                if rest:
                    return [base] + rest
        return None

    decoders = sorted(n for n, t in files.items() if DECODES.search(t))
    missing = EXPECTED_DECODERS - set(decoders)
    if missing:
        print("no decoder found in %s (looked for %s); the check would prove nothing"
              % (src, ", ".join(sorted(missing))))
        return 2
    failures = []
    for name in decoders:
        chain = record_chain(name, {name})
        if chain:
            failures.append("%s includes a record header: %s" % (name, " -> ".join([name] + chain)))
    for line in failures:
        print(line)
    if not failures:
        print("%d decoding sources, none includes a record header: %s"
              % (len(decoders), ", ".join(decoders)))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(Path(sys.argv[1])))
