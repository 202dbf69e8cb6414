"""What configure does with the EPICS Base and pvxs it is given: a Base
older than the supported range is refused in one line that names both, and
a pvxs that does not pair with the Base is left out with a message, the
IOC keeping Base's own PV Access server, rather than failing at link time.

Each case lays out a traditional EPICS Base install (links to the venv's
Base, tools/make-traditional-base.sh) and, where it needs one, a pvxs
beside it, then configures the module against them (tests and benchmarks
off: nothing is compiled)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MARLO_TOP = Path(os.environ["MARLO_TOP"]).resolve()
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
ARCH = "linux-x86_64"
BASE_RANGE = "7.0.7 to 7.0.10"


def venv_pvxs():
    """include, lib and dbd directories of the venv's pvxslibs."""
    out = subprocess.run([sys.executable, "-c",
                          "import os, pvxslibs.path as p; print(p.include_path);"
                          " print(os.path.join(os.path.dirname(p.include_path), 'lib')); print(p.dbd_path)"],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return Path(out[0]), Path(out[1]), Path(out[2])


def soname(lib):
    out = subprocess.run(["readelf", "-d", str(lib)], capture_output=True, text=True, check=True).stdout
    return re.search(r"Library soname: \[([^\]]+)\]", out).group(1)


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    dest = tmp_path_factory.mktemp("configure") / "epics-base"
    subprocess.run([str(MARLO_TOP / "tools" / "make-traditional-base.sh"), sys.executable, str(dest)],
                   check=True, capture_output=True)
    return dest


def base_with_version(base, tmp_path, modification):
    """A copy of the layout whose epicsVersion.h names another release."""
    other = tmp_path / "epics-base"
    shutil.copytree(base, other, symlinks=True)
    header = other / "include" / "epicsVersion.h"
    text = header.read_text()
    header.unlink()
    header.write_text(re.sub(r"(#define\s+EPICS_MODIFICATION\s+)\d+", r"\g<1>%d" % modification, text))
    return other


def fake_pvxs(dest, version, libcom):
    """A pvxs install whose headers say `version` and whose libraries need
    `libcom` (a path: the library it was linked against)."""
    inc, _, dbd = venv_pvxs()
    (dest / "include").mkdir(parents=True)
    shutil.copytree(inc / "pvxs", dest / "include" / "pvxs")
    major, minor, maintenance = version.split(".")
    (dest / "include" / "pvxs" / "versionNum.h").write_text(
        "#define PVXS_MAJOR_VERSION %s\n#define PVXS_MINOR_VERSION %s\n#define PVXS_MAINTENANCE_VERSION %s\n"
        % (major, minor, maintenance))
    (dest / "dbd").mkdir()
    shutil.copy2(dbd / "pvxsIoc.dbd", dest / "dbd")
    lib = dest / "lib" / ARCH
    lib.mkdir(parents=True)
    for name in ("pvxs", "pvxsIoc"):
        subprocess.run(["gcc", "-shared", "-o", str(lib / ("lib%s.so" % name)), "-x", "c", "/dev/null", "-x", "none",
                        "-Wl,--no-as-needed", str(libcom)], check=True)
    return dest


def stub_libcom(dest, name):
    """An empty shared library with the soname of another Base's libCom."""
    dest.mkdir(parents=True, exist_ok=True)
    subprocess.run(["gcc", "-shared", "-o", str(dest / name), "-Wl,-soname," + name, "-x", "c", "/dev/null"],
                   check=True)
    return dest / name


def configure(tmp_path, base, pvxs=None):
    cmd = [CMAKE, "-S", str(MARLO_TOP), "-B", str(tmp_path / "build"), "-DEPICS_BASE=%s" % base,
           "-DQUARN_PYTHON=%s" % sys.executable, "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=OFF"]
    if pvxs:
        cmd.append("-DPVXS=%s" % pvxs)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def test_base_older_than_the_range_is_refused_in_one_line(base, tmp_path):
    old = base_with_version(base, tmp_path, 6)
    out = configure(tmp_path, old)
    assert out.returncode != 0, out.stdout
    lines = [l.strip() for l in out.stderr.splitlines()
             if "EPICS Base 7.0.6" in l and "older than the supported range %s" % BASE_RANGE in l]
    assert len(lines) == 1, out.stderr


def test_base_newer_than_the_range_is_built_with_a_warning(base, tmp_path):
    newer = base_with_version(base, tmp_path, 11)
    out = configure(tmp_path, newer)
    assert out.returncode == 0, out.stderr
    assert "EPICS Base 7.0.11" in out.stderr and "newer than the supported range %s" % BASE_RANGE in out.stderr


def base_libcom(base):
    return next(p for p in (base / "lib" / ARCH).glob("libCom.so.*"))


@pytest.mark.parametrize("case", ["other base", "too old", "too new"])
def test_pvxs_that_does_not_pair_is_left_out_with_a_message(base, tmp_path, case):
    if case == "other base":
        libcom = stub_libcom(tmp_path / "other-base", "libCom.so.7.0.6")
        pvxs = fake_pvxs(tmp_path / "pvxs", "1.5.3", libcom)
        reason = "pvxs 1.5.3 was built against another EPICS Base (it needs libCom.so.7.0.6"
    else:
        version = "1.2.4" if case == "too old" else "1.6.0"
        pvxs = fake_pvxs(tmp_path / "pvxs", version, base_libcom(base))
        reason = "pvxs %s is outside the supported range 1.3 to 1.5" % version
    out = configure(tmp_path, base, pvxs)
    assert out.returncode == 0, out.stderr
    lines = [l for l in out.stderr.splitlines()
             if reason in l and "the IOC serves PV Access with EPICS Base's pvAccess server" in l]
    assert len(lines) == 1, out.stderr
    assert "pvxs (install)" not in out.stdout


def test_pvxs_built_against_the_base_found_is_used(base, tmp_path):
    """The venv's pvxs beside a layout of the venv's Base: they pair."""
    inc, lib, dbd = venv_pvxs()
    pvxs = tmp_path / "pvxs"
    (pvxs / "lib").mkdir(parents=True)
    (pvxs / "include").symlink_to(inc)
    (pvxs / "dbd").symlink_to(dbd)
    (pvxs / "lib" / ARCH).symlink_to(lib)
    out = configure(tmp_path, base, pvxs)
    assert out.returncode == 0, out.stderr
    assert re.search(r"pvxs \d+\.\d+\.\d+ \(install\).*the IOC serves PV Access with pvxs", out.stdout), \
        out.stdout + out.stderr
    assert "not used" not in out.stderr
