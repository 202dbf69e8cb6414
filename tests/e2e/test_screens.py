"""The operator screens in real PyDM windows under Xvfb, and the waveform
plot tool, against the example IOC.

The display stack (Xvfb, Qt's xcb libraries, ImageMagick, and PyDM with
its Qt binding in build/venv-screens) is installed by
tools/bootstrap-screens.sh; the tests skip, saying why, only when that
cannot be done. Screenshots are kept in <build>/screenshots for a person to
look at.
"""
import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import MARLO_IOC, MARLO_TOP, client_env, pva_context

HERE = Path(__file__).resolve().parent
BUILD = MARLO_IOC.parent.parent
SCREENS_PYTHON = BUILD / "venv-screens" / "bin" / "python"
SHOTS = BUILD / "screenshots"
PROBE = HERE / "screen_probe.py"
P = "MARLO:B0:"
WRONG_P = "MARLO:NOBOARD:"
FIRMWARE_VERSION = 0x01020300   # what the simulated card and board report
SAMPLES = 4096                  # samples per waveform of the example IOC

# PVs that a screen shows but the example IOC does not serve; the test
# does not wait for them. (None now: every PV on the screens is served.)
NOT_YET_SERVED = []

# Plots and images that must draw data, per screen.
NEED_DATA = {
    "marlo_acquisition.py": ["Wf%d" % ch for ch in range(8)],
    "marlo_calibration.py": ["AdcCalPassMap", "AdcCalDelays", "AdcCalWidths"],
}

# The acquisition screen's curve colours, one per channel.
CURVE_COLOURS = ["1f77b4", "ff7f0e", "2ca02c", "d62728", "9467bd", "8c564b", "e377c2", "17becf"]
PLOT_TOOL_COLOUR = "1f77b4"


@pytest.fixture(scope="module")
def display_stack():
    result = subprocess.run([str(MARLO_TOP / "tools" / "bootstrap-screens.sh"), str(BUILD)],
                            capture_output=True, text=True, timeout=1200)
    if result.returncode != 0 or not SCREENS_PYTHON.exists():
        pytest.skip("the display stack could not be installed (tools/bootstrap-screens.sh, "
                    "rc %d): %s" % (result.returncode, (result.stderr or result.stdout)[-2000:]))
    SHOTS.mkdir(parents=True, exist_ok=True)
    return SCREENS_PYTHON


@pytest.fixture(scope="module")
def xserver(display_stack):
    """An Xvfb of its own; the display number comes back on a pipe."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        pytest.fail("Xvfb did not start: %s" % xvfb.communicate(timeout=10)[1].decode()[-2000:])
    yield ":" + number
    xvfb.terminate()
    xvfb.wait(10)


@pytest.fixture
def gui_env(xserver, tmp_path):
    runtime = tmp_path / "xdg-runtime"
    runtime.mkdir(mode=0o700)
    env = client_env()
    env.update({"DISPLAY": xserver, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": str(runtime)})
    return env


def probe_args(screen, shot, prefix=P, *extra):
    return [str(SCREENS_PYTHON), str(PROBE), "open", str(MARLO_TOP / "screens" / screen),
            "--macros", "P=%s,BOARD=0" % prefix, "--shot", str(shot),
            "--ignore", *NOT_YET_SERVED, *extra]


def reports(proc):
    """The probe's JSON lines, one at a time, as they come."""
    for line in proc.stdout:
        if line.startswith("{"):
            yield json.loads(line)


def colour_cells(image, grid, colours, env):
    out = subprocess.run([str(SCREENS_PYTHON), str(PROBE), "stats", str(image), "--grid", grid,
                          "--colour", *colours], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report["stats"]["valid"], "%s is not an image PyDM/Qt can read" % image
    return report


def assert_not_blank(stats, what):
    assert stats["valid"], what
    assert stats["colours"] > 50 and stats["foreground"] > 0.05, (
        "%s looks blank: %d colours, %.1f%% foreground" % (what, stats["colours"],
                                                           100 * stats["foreground"]))


@pytest.mark.parametrize("screen, labels", [
    ("marlo_overview.py", {"FpgaVersion": "0x%x" % FIRMWARE_VERSION, "RxLinkUp": "Up",
                           "Acquire_RBV": "Acquiring",
                           # settings agree with the board from boot on
                           "TrigEnable_choice": "Enabled", "TrigEnable_RBV": "Enabled",
                           "EvtBlowoff_choice": "Pass", "EvtBlowoff_RBV": "Pass"}),
    ("marlo_acquisition.py", {}),
    ("marlo_calibration.py", {}),
])
def test_screen_connects_and_shows_data(marlo_ioc, gui_env, screen, labels):
    marlo_ioc(wait_pv=P + "FpgaVersion")
    shot = SHOTS / screen.replace(".py", ".png")
    need_data = ["--need-data"] + [pv for pv in NEED_DATA.get(screen, []) if pv not in NOT_YET_SERVED]
    out = subprocess.run(probe_args(screen, shot, P, *need_data), env=gui_env,
                         capture_output=True, text=True, timeout=180)
    report = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    assert out.returncode == 0 and report and report[-1]["event"] == "connected", (
        "%s: rc %d, reports %s\n%s" % (screen, out.returncode, report, out.stderr[-3000:]))
    report = report[-1]
    assert report["channels"] > 0 and report["widgets"] > 0, report
    assert_not_blank(report["stats"], shot)
    if screen == "marlo_overview.py":
        ctx = pva_context()
        try:
            labels = dict(labels, FdSerial=hex(int(ctx.get(P + "FdSerial", timeout=5))),
                          BuildStamp=ctx.get(P + "BuildStamp", timeout=5).raw.value)
        finally:
            ctx.close()
        # The whole build text, not the 39 characters of a CA string.
        assert len(labels["BuildStamp"]) > 40, labels["BuildStamp"]
    for name, text in labels.items():
        shown = report["texts"].get(name)
        assert shown, "%s: label %s shows nothing (%r)" % (screen, name, shown)
        assert shown == text, "%s: %s shows %r, expected %r" % (screen, name, shown, text)
    if screen == "marlo_acquisition.py":
        assert report["plots"] == {"pva://%sWf%d" % (P, ch): SAMPLES for ch in range(8)}
        # Every channel's curve is drawn: its colour is on the screen.
        drawn = colour_cells(shot, "1x1", CURVE_COLOURS, gui_env)["cells"]
        assert all(drawn[c][0] > 200 for c in CURVE_COLOURS), "curve pixels per colour: %s" % drawn


def test_screen_without_ioc_shows_disconnected_then_connects(marlo_ioc, gui_env):
    shot = SHOTS / "marlo_overview-no-ioc.png"
    probe = subprocess.Popen(probe_args("marlo_overview.py", shot, P, "--expect-disconnected",
                                        "--then-connected", "--timeout", "120"),
                             env=gui_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        events = reports(probe)
        first = next(events, None)
        assert first and first["event"] == "disconnected", (first, probe.stderr.read()[-3000:])
        assert first["connected"] == [] and first["widgets_connected"] == [], first
        assert first["widgets"] > 20, first
        assert len(first["missing"]) > 20, first
        assert first["stats"]["valid"], first
        # The same window picks the IOC up once it serves.
        marlo_ioc(wait_pv=P + "FpgaVersion")
        second = next(events, None)
        assert second and second["event"] == "connected", (second, probe.stderr.read()[-3000:])
        assert probe.wait(60) == 0, probe.stderr.read()[-3000:]
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait(10)


def test_marlo_screens_names_the_pv_that_does_not_connect(marlo_ioc, gui_env):
    marlo_ioc(wait_pv=P + "FpgaVersion")
    tool = subprocess.Popen([str(SCREENS_PYTHON), str(MARLO_TOP / "tools" / "marlo-screens"),
                             "overview", "--prefix", WRONG_P, "--timeout", "2"],
                            env=gui_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in tool.stderr:
            lines.append(line)
            if "did not connect" in line:
                break
        assert any(WRONG_P + "FpgaVersion did not connect" in l for l in lines), "".join(lines)
        assert tool.poll() is None, "the screen did not open: rc %s\n%s" % (tool.poll(), "".join(lines))
    finally:
        tool.kill()
        tool.wait(10)


def test_waveform_plot_tool(marlo_ioc, display_stack, gui_env, tmp_path):
    marlo_ioc(wait_pv=P + "Wf0")
    tool = str(MARLO_TOP / "tools" / "marlo-plot-waveforms")
    # From the per-event PV, and from the waveform records (IOCs without it).
    for source in ("event", "waveforms"):
        png = SHOTS / ("waveforms-%s.png" % source)
        out = subprocess.run([str(SCREENS_PYTHON), tool, "--prefix", P, "--source", source,
                              "-o", str(png)], env=gui_env, capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, (source, out.stdout + out.stderr)
        assert "pulse id 0x" in out.stdout, (source, out.stdout)
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", source
        # Eight panels, four rows of two: each holds a drawn curve.
        report = colour_cells(png, "4x2", [PLOT_TOOL_COLOUR], gui_env)
        cells = report["cells"][PLOT_TOOL_COLOUR]
        assert len(cells) == 8 and min(cells) > 200, "%s: curve pixels per panel: %s" % (source, cells)

    wrong = subprocess.run([str(SCREENS_PYTHON), tool, "--prefix", WRONG_P, "--timeout", "2",
                            "-o", str(tmp_path / "none.png")],
                           env=gui_env, capture_output=True, text=True, timeout=60)
    assert wrong.returncode != 0, wrong.stdout
    for pv in ["Event"] + ["Wf%d" % ch for ch in range(8)]:
        assert WRONG_P + pv in wrong.stderr, wrong.stderr
    assert not (tmp_path / "none.png").exists()
