"""`cmake --install` as a site uses it: the module top's layout, run paths
that hold no path into a build tree, and a CMake IOC application built
against the install alone that serves two boards on two simulated cards
over CA (and PV Access).

Two installs are made, and the site application runs against each:
  * of this build (EPICS Base and pvxs from its venv, which lies in the
    build tree: the install may use the venv, nothing else of the build);
  * of a fresh build of the module against an EPICS Base outside every build
    tree (copies of the venv's Base in a traditional layout, no pvxs beside
    it, so the IOC serves PV Access with Base's own server), whose build
    tree (with the venv it was configured with) is removed before anything
    uses the install; its IOCs run with this build tree, build/venv
    included, hidden from them.

The EPICS-make lines of docs/using-marlo.md are checked against both.
"""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from conftest import IocProcess, LOOPBACK_ENV, SESSION_PORTS, pva_context  # noqa: E402

import epics  # noqa: E402  (after conftest: libca reads the loopback settings once)

MARLO_TOP = Path(os.environ["MARLO_TOP"]).resolve()
BUILD_DIR = Path(os.environ["MARLO_BUILD_DIR"]).resolve()
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
APP_SRC = Path(__file__).resolve().parent / "app"
ARCH = "linux-x86_64"
RELEASE = (MARLO_TOP / "VERSION").read_text().split()[0]
FIRMWARE = {"SITE:A:": 0x01020300, "SITE:B:": 0x01020301}


def run(cmd, log, **kw):
    """Runs a command with its output in `log`; fails with the log's end."""
    with open(log, "w") as out:
        rc = subprocess.run([str(c) for c in cmd], stdout=out, stderr=subprocess.STDOUT, **kw).returncode
    if rc != 0:
        pytest.fail("%s failed (rc %d):\n%s" % (" ".join(map(str, cmd)), rc, Path(log).read_text()[-6000:]))


def epics_paths():
    """include, lib and dbd directories of the venv's EPICS Base."""
    out = subprocess.run([sys.executable, "-c",
                          "import os, epicscorelibs.path as p; print(p.include_path); print(p.lib_path);"
                          " print(os.path.join(p.base_path, 'dbd'))"],
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return out[0], out[1], out[2]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("install")


@pytest.fixture(scope="module")
def venv_install(work):
    """This build, installed."""
    prefix = work / "venv-prefix"
    run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], work / "venv-install.log")
    return prefix


@pytest.fixture(scope="module")
def outside_base(work):
    """An EPICS Base install outside every build tree: copies of the venv's."""
    base = work / "epics-base"
    inc, lib, dbd = epics_paths()
    for sub in ("include/os/Linux", "include/compiler/gcc", "lib/" + ARCH, "dbd"):
        (base / sub).mkdir(parents=True)
    for f in Path(inc).iterdir():
        if f.name.startswith("osd") or f.name in ("epicsMath.h", "epicsAtomicOSD.h", "osiFileName.h", "osiUnistd.h"):
            dest = base / "include/os/Linux"
        elif f.name in ("compilerSpecific.h", "epicsAtomicCD.h"):
            dest = base / "include/compiler/gcc"
        else:
            dest = base / "include"
        (shutil.copytree if f.is_dir() else shutil.copy2)(f, dest / f.name)
    for f in Path(lib).glob("lib*.so*"):
        shutil.copy2(f, base / "lib" / ARCH / f.name, follow_symlinks=False)
    for f in Path(dbd).glob("*.dbd"):
        shutil.copy2(f, base / "dbd" / f.name)
    return base


@pytest.fixture(scope="module")
def site_install(work, outside_base):
    """The module built against the outside Base and installed; its build
    tree, and the venv it was configured with (build/venv of that tree),
    are gone before anything uses the install."""
    build = work / "module-build"
    prefix = work / "prefix"
    venv = build / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", venv], work / "module-venv.log")
    run([CMAKE, "-S", MARLO_TOP, "-B", build, "-DEPICS_BASE=%s" % outside_base,
         "-DQUARN_PYTHON=%s" % (venv / "bin" / "python"), "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=OFF"],
        work / "module-configure.log")
    run([CMAKE, "--build", build, "-j", "4"], work / "module-build.log")
    run([CMAKE, "--install", build, "--prefix", prefix], work / "module-install.log")
    shutil.rmtree(build)
    return prefix, build


def without_build_trees(cmd):
    """`cmd` run where this build tree (and its venv) cannot be seen: an
    empty file system mounted over it in a mount namespace of its own, as
    if build/ and build/venv were deleted. The module build of the
    site install is deleted already."""
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare[1:1] = ["--user", "--map-root-user"]
    hide = 'mount -t tmpfs marlo-hidden "$1" && shift && exec "$@"'
    return unshare + ["sh", "-c", hide, "sh", str(BUILD_DIR)] + [str(c) for c in cmd]


def test_build_tree_is_hidden_from_the_site_install_runs(site_install):
    out = subprocess.run(without_build_trees(["ls", "-A", BUILD_DIR]), capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout == "", "rc %d: %s%s" % (out.returncode, out.stdout[:500], out.stderr)


def expected_files():
    db = MARLO_TOP / "quarnApp" / "Db"
    files = ["lib/%s/lib%s.so" % (ARCH, name) for name in ("quarn", "marloQuarn", "marloSim")]
    files += ["bin/%s/marloIoc" % ARCH, "dbd/marloQuarn.dbd", "dbd/marloSim.dbd", "dbd/marloIoc.dbd",
              "include/marloQuarnVersion.h", "include/vexQuarnDev.h", "include/quarn/Version.h",
              "include/quarn/hardware/driver/CardBackend.h", "iocsh/marloBoard.iocsh", "iocsh/marloSim.iocsh",
              "addrmap/marloAddrMap.txt", "lib/cmake/marloQuarn/marloQuarnConfig.cmake",
              "lib/cmake/marloQuarn/marloQuarnConfigVersion.cmake", "LICENSE", "RELEASE_NOTES.md",
              "screens/requirements.txt"]
    files += ["screens/" + f.name for f in (MARLO_TOP / "screens").glob("*.py")]
    files += ["db/" + f.name for pattern in ("*.template", "*.substitutions", "*.req") for f in db.glob(pattern)]
    return files


# Internals of the module and the framework that a site never includes.
INTERNAL_HEADERS = ["include/quarnRecords.h", "include/wfQuarnRecord.h", "include/liQuarnRecord.h",
                    "include/Recycler.h", "include/quarn/Recycler.h", "include/MarloSim.h"]


@pytest.mark.parametrize("which", ["venv_install", "site_install"])
def test_layout_of_an_epics_module_top(request, which):
    prefix = request.getfixturevalue(which)
    prefix = prefix[0] if isinstance(prefix, tuple) else prefix
    missing = [f for f in expected_files() if not (prefix / f).exists()]
    internal = [f for f in INTERNAL_HEADERS if (prefix / f).exists()]
    assert not missing and not internal, "%s: missing %s; internal headers installed %s" % (
        prefix, missing, internal)


def elf_files(prefix):
    return [p for d in ("lib/" + ARCH, "bin/" + ARCH) for p in sorted((prefix / d).iterdir())
            if p.is_file() and not p.is_symlink() and p.read_bytes()[:4] == b"\x7fELF"]


def run_paths(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    paths = []
    for m in re.finditer(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out):
        paths += m.group(1).split(":")
    return paths


def test_installed_run_paths_hold_no_build_tree(site_install, outside_base):
    prefix, module_build = site_install
    trees = [str(module_build), str(BUILD_DIR), str(MARLO_TOP)]
    seen = {}
    for elf in elf_files(prefix):
        paths = run_paths(elf)
        seen[elf.name] = paths
        own = "$ORIGIN" if elf.parent.name == ARCH and elf.parent.parent.name == "lib" else "$ORIGIN/../../lib/" + ARCH
        into_tree = [p for p in paths if any(p.startswith(t) for t in trees)]
        assert own in paths and not into_tree, (
            "%s: run path %s (needs %s, none under %s)" % (elf, paths, own, trees))
        assert str(outside_base / "lib" / ARCH) in paths, "%s: run path %s lacks EPICS Base" % (elf, paths)
    assert len(seen) == 4, "ELF files installed: %s" % seen


def test_venv_install_takes_nothing_from_the_module_build(venv_install):
    """Built against the venv's Base, the install still finds the module's
    own libraries beside itself, never in the build's lib/."""
    for elf in elf_files(venv_install):
        paths = run_paths(elf)
        bad = [p for p in paths if p.startswith(str(BUILD_DIR / "lib")) or p.startswith(str(MARLO_TOP / "quarn"))]
        assert not bad, "%s: run path %s" % (elf, paths)


class SiteIoc(IocProcess):
    """An IOC executable other than marloIoc, run like the e2e tests run it
    (with the build tree hidden: `hidden`)."""

    def __init__(self, exe, st_cmd, cwd, env, log_path, hidden):
        super().__init__(st_cmd, cwd, {}, log_path)
        self.exe = exe
        self.hidden = hidden
        self.env.update(env)

    def start(self):
        self._forget_earlier_iocs()
        self._log = open(self.log_path, "wb")
        cmd = [str(self.exe), self.st_cmd]
        if self.hidden:
            cmd = without_build_trees(cmd)
        self.proc = subprocess.Popen(cmd, cwd=self.cwd, env=self.env,
                                     stdin=subprocess.PIPE, stdout=self._log, stderr=subprocess.STDOUT)
        return self


@pytest.fixture
def start_ioc(tmp_path):
    started = []

    def start(exe, st_cmd, cwd, env, hidden=False):
        ioc = SiteIoc(exe, st_cmd, cwd, env, tmp_path / ("ioc%d.log" % len(started)), hidden)
        started.append(ioc)
        return ioc.start()

    yield start
    for ioc in started:
        if ioc.returncode is None:
            ioc.stop()
        ioc.check_clean_exit()


def ca_get(name):
    # A fresh read: the value a monitor last brought may predate a put
    # whose completion has just arrived.
    value = epics.caget(name, timeout=10, use_monitor=False)
    assert value is not None, "CA: no value from %s" % name
    return value


def ca_put_and_read_back(name, value):
    assert epics.caput(name, value, wait=True, timeout=10) == 1, name
    assert epics.caput(name + "_RBV.PROC", 1, wait=True, timeout=10) == 1, name
    return ca_get(name + "_RBV")


def install_of(request, which):
    """(prefix, paths the install must not use) of one of the two installs."""
    if which == "venv_install":
        prefix = request.getfixturevalue("venv_install")
        return prefix, [str(BUILD_DIR / "lib"), str(BUILD_DIR / "dbd"), str(BUILD_DIR / "bin")]
    prefix, module_build = request.getfixturevalue("site_install")
    return prefix, [str(BUILD_DIR), str(module_build)]


@pytest.fixture(scope="module", params=["venv_install", "site_install"])
def site_app(request, work):
    """The site application, configured and built against one install only."""
    prefix, forbidden = install_of(request, request.param)
    build = work / ("site-app-" + request.param)
    configure = [CMAKE, "-S", APP_SRC, "-B", build, "-DCMAKE_PREFIX_PATH=%s" % prefix]
    sanitize = os.environ.get("MARLO_BUILD_SANITIZE", "")
    if sanitize and request.param == "venv_install":
        configure += ["-DCMAKE_CXX_FLAGS=%s" % sanitize, "-DCMAKE_EXE_LINKER_FLAGS=%s" % sanitize]
    run(configure, work / ("app-configure-%s.log" % request.param))
    run([CMAKE, "--build", build, "-j", "4"], work / ("app-build-%s.log" % request.param))
    return build, prefix, forbidden + [str(MARLO_TOP / d) for d in ("quarnApp", "quarn", "sim")], \
        request.param == "site_install"


def test_site_application_builds_from_the_install_only(site_app):
    build, prefix, forbidden, _ = site_app
    commands = json.loads((build / "compile_commands.json").read_text())
    link = (build / "CMakeFiles" / "siteIoc.dir" / "link.txt").read_text()
    texts = [c["command"] for c in commands] + [link]
    bad = [(f, t) for t in texts for f in forbidden if f in t]
    assert not bad, "site application reaches outside the install: %s" % bad[:3]
    assert str(prefix / "include") in " ".join(texts) and str(prefix / "lib" / ARCH) in link


def test_site_ioc_serves_two_boards_on_two_cards(site_app, start_ioc):
    build, prefix, _, hidden = site_app
    ioc = start_ioc(build / "siteIoc", APP_SRC / "st.cmd", APP_SRC, {"MARLO": str(prefix)}, hidden)
    ioc.wait_for_pv("SITE:B:FpgaVersion")
    assert "siteIoc: board 0 configured, board 1 configured" in ioc.log()
    firmware = {p: int(ca_get(p + "FpgaVersion")) for p in FIRMWARE}
    assert firmware == FIRMWARE, "FpgaVersion per board: %s (expected %s)" % (firmware, FIRMWARE)
    scratch = {p: int(ca_put_and_read_back(p + "ScratchPad", value)) for p, value in (("SITE:A:", 11), ("SITE:B:", 22))}
    assert scratch == {"SITE:A:": 11, "SITE:B:": 22}, "ScratchPad_RBV per board: %s" % scratch
    versions = {p: (ca_get(p + "DriverVersion"), ca_get(p + "FrameworkVersion")) for p in FIRMWARE}
    assert all(v == (RELEASE, "quarn v" + RELEASE) for v in versions.values()), versions
    # The same records over PV Access, from the server the install links.
    ctx = pva_context()
    try:
        pva = {p: int(ctx.get(p + "FpgaVersion", timeout=10)) for p in FIRMWARE}
    finally:
        ctx.close()
    assert pva == FIRMWARE, "FpgaVersion over PVA: %s (expected %s)" % (pva, FIRMWARE)


def test_snippets_configure_a_board_and_load_its_records(site_app, start_ioc):
    build, prefix, _, hidden = site_app
    ioc = start_ioc(build / "siteIoc", APP_SRC / "stSnippet.cmd", APP_SRC, {"MARLO": str(prefix)}, hidden)
    ioc.wait_for_pv("MARLO:B1:FpgaVersion")
    assert int(ca_get("MARLO:B1:FpgaVersion")) == FIRMWARE["SITE:A:"]
    assert int(ca_put_and_read_back("MARLO:B1:ScratchPad", 33)) == 33
    assert ca_get("MARLO:B1:DriverVersion") == RELEASE


@pytest.mark.parametrize("which", ["venv_install", "site_install"])
def test_installed_marloIoc_starts_with_its_own_dbd(request, which, tmp_path):
    prefix = request.getfixturevalue(which)
    prefix = prefix[0] if isinstance(prefix, tuple) else prefix
    env = dict(os.environ, **LOOPBACK_ENV, **SESSION_PORTS)
    cmd = [prefix / "bin" / ARCH / "marloIoc"]
    if which == "site_install":
        cmd = without_build_trees(cmd)
    out = subprocess.run([str(c) for c in cmd], input="dbla\nexit\n", env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.startswith("marloIoc: marlo support %s, quarn v%s," % (RELEASE, RELEASE)) \
        and "cannot load" not in out.stderr, "rc %d\nstdout:\n%s\nstderr:\n%s" % (out.returncode, out.stdout, out.stderr)


# ---- the EPICS-make lines of docs/using-marlo.md, checked against an install

def doc_epics_make_section():
    text = (MARLO_TOP / "docs" / "using-marlo.md").read_text()
    return text.split("## From an EPICS build-system application", 1)[1].split("\n## ", 1)[0]


def doc_blocks(section, kind):
    """The fenced blocks of one kind ("make", "" for plain) in order."""
    blocks, current, open_kind = [], None, None
    for line in section.splitlines():
        if line.startswith("```"):
            if current is None:
                current, open_kind = [], line[3:].strip()
            else:
                if open_kind == kind:
                    blocks.append("\n".join(current))
                current = None
        elif current is not None:
            current.append(line)
    return blocks


def venv_pvxs_dirs():
    out = subprocess.run([sys.executable, "-c",
                          "import os, pvxslibs.path as p; print(os.path.join(os.path.dirname(p.include_path), 'lib'));"
                          " print(p.dbd_path)"], capture_output=True, text=True)
    return [Path(d) for d in out.stdout.split()] if out.returncode == 0 else []


def make_assignments(block):
    """(line, name, operator, value) of each assignment; comments must be
    lines of their own (make keeps the blanks before a trailing `#` in the
    value: a path with them is not found)."""
    found = []
    for line in block.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.match(r"^\s*([A-Za-z_][A-Za-z0-9_]*)\s*(\+?=)\s*(.*)$", line)
        assert m, "not a make assignment: %r" % line
        assert "#" not in m.group(3), "a comment after the value: %r" % line
        found.append((line, m.group(1), m.group(2), m.group(3).strip()))
    return found


@pytest.mark.parametrize("which", ["venv_install", "site_install"])
def test_epics_make_lines_of_the_docs_name_only_what_the_install_has(request, which):
    """configure/RELEASE and src/Makefile as the docs show them: every dbd
    file and library they name is in the install, in EPICS Base, or in
    pvxs (the pvxs lines), and no line carries a comment after its value."""
    prefix = request.getfixturevalue(which)
    prefix = prefix[0] if isinstance(prefix, tuple) else prefix
    if which == "site_install":
        base = request.getfixturevalue("outside_base")
        base_lib, base_dbd = base / "lib" / ARCH, base / "dbd"
    else:
        _, lib, dbd = epics_paths()
        base_lib, base_dbd = Path(lib), Path(dbd)
    pvxs = venv_pvxs_dirs()
    lib_dirs = [prefix / "lib" / ARCH, base_lib] + pvxs[:1]
    dbd_dirs = [prefix / "dbd", base_dbd] + pvxs[1:]

    section = doc_epics_make_section()
    release, makefile = doc_blocks(section, "make")
    release_names = {name: value for _, name, _, value in make_assignments(release)}
    assert set(release_names) == {"MARLO", "PVXS", "EPICS_BASE"}, release_names
    assert all(os.path.isabs(v) for v in release_names.values()), release_names

    dbds, libs = [], []
    for line, name, _, value in make_assignments(makefile):
        if name.endswith("_DBD") or name == "DBD":
            dbds += [(line, d) for d in value.split()]
        elif name.endswith("_LIBS"):
            libs += [(line, l) for l in value.split() if not l.startswith("$(")]
    # The libraries and dbd files of Base's own server, for a module built
    # without pvxs, as the text names them.
    m = re.search(r"`((?:\w+\.dbd ?)+)` and `((?:\w+ ?)+)`", section)
    assert m, "the dbd files and libraries of Base's PVA server are not named"
    dbds += [("Base's server", d) for d in m.group(1).split()]
    libs += [("Base's server", l) for l in m.group(2).split()]

    app_dbd = "siteIoc.dbd"   # the application's own, made by its build
    missing = [(line, d) for line, d in dbds if d != app_dbd and not any((dd / d).exists() for dd in dbd_dirs)]
    missing += [(line, l) for line, l in libs
                if not any((ld / ("lib%s.so" % l)).exists() for ld in lib_dirs)]
    assert not missing, "named in the docs, not in the install, Base or pvxs: %s" % missing

    # The st.cmd lines name files of the module top.
    st_cmd = "\n".join(doc_blocks(section, ""))
    module_files = re.findall(r"\$\(MARLO\)/([\w./-]+)", st_cmd)
    assert module_files, "no $(MARLO) file in the st.cmd of the docs"
    absent = [f for f in module_files if not (prefix / f).exists()]
    assert not absent, "the st.cmd of the docs names files the install lacks: %s" % absent
