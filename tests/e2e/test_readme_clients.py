"""The README's one-line client commands, run as a user runs them against
the example IOC: each prints its result and nothing else. CA clients find
the caRepeater of the venv on PATH instead of warning that none runs.
"""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import MARLO_TOP, SESSION_PORTS, client_env

P = "MARLO:B0:"
SECTION = "### Reading and writing with the venv's clients"
WATCH_SECTION = "### Watching the waveforms and integrals"
# What a client prints when it is not quiet.
NOISE = re.compile(r"warning|error|\*\*\*\*|repeater|exception|traceback", re.I)
# A number, after the time stamp p4p prints before a scalar's value.
RESULT = re.compile(r"^(\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4} )?-?\d+(\.\d+)?$")


def readme_section(title):
    text = (MARLO_TOP / "README.md").read_text()
    assert title in text, "README has no section %r" % title
    return text.split(title, 1)[1].split("\n### ", 1)[0]


def readme_shell_setup():
    """The export lines of the README's client section, for this build's
    venv wherever it is (the README names build/venv)."""
    venv_bin = str(Path(sys.executable).parent)
    lines = [line.replace("$PWD/build/venv/bin", venv_bin)
             for line in readme_section(SECTION).splitlines() if line.startswith("export ")]
    assert any(venv_bin in line and "PATH=" in line for line in lines), (
        "the README's client section does not put the venv's bin on PATH: %s" % lines)
    return "\n".join(lines) + "\n"


def readme_commands():
    """The single-line `$PY -c '...'` commands of the README's client section."""
    commands = [line for line in readme_section(SECTION).splitlines()
                if line.startswith("$PY -c '") and line.endswith("'")]
    assert commands, "no one-line $PY commands in %r" % SECTION
    return commands


def readme_monitor_commands():
    """The multi-line `$PY -c '...'` monitors of the README's watching section."""
    commands, current = [], None
    for line in readme_section(WATCH_SECTION).splitlines():
        if current is None and line == "$PY -c '":
            current = [line]
        elif current is not None:
            current.append(line)
            if line.endswith("'"):
                commands.append("\n".join(current))
                current = None
    assert commands, "no multi-line $PY commands in %r" % WATCH_SECTION
    return commands


def run_as_user(command, env, out_path, err_path):
    """(rc, stdout, stderr) of one README command run by bash. Output goes
    into files: the repeater a client starts inherits its descriptors and
    outlives it, so a pipe would never see its end."""
    with open(out_path, "w") as out, open(err_path, "w") as err:
        rc = subprocess.run(["bash", "-c", readme_shell_setup() + command], env=env, cwd=MARLO_TOP,
                            stdout=out, stderr=err, timeout=120).returncode
    return rc, out_path.read_text(), err_path.read_text()


def repeaters_on(port):
    """Process ids of this user's caRepeater processes serving `port`."""
    found = []
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if (proc / "comm").read_text().strip() != "caRepeater":
                continue
            env = (proc / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if ("EPICS_CA_REPEATER_PORT=%s" % port).encode() in env:
            found.append(int(proc.name))
    return found


@pytest.fixture
def user_env():
    """The README's second terminal before its export lines: this session's
    ports and the client settings (no server-side EPICS_CAS_*/EPICS_PVAS_*
    ones), PY the venv's python. A caRepeater the clients start is stopped
    afterwards."""
    env = {k: v for k, v in client_env().items()
           if not k.startswith(("EPICS_CAS_", "EPICS_PVAS_"))}
    env["PY"] = sys.executable
    yield env
    for pid in repeaters_on(SESSION_PORTS["EPICS_CA_REPEATER_PORT"]):
        os.kill(pid, signal.SIGTERM)


def test_readme_client_commands_print_only_their_result(marlo_ioc, user_env, tmp_path):
    assert (Path(sys.executable).parent / "caRepeater").exists(), "no caRepeater beside the venv's python"
    marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")
    for i, command in enumerate(readme_commands()):
        rc, stdout, stderr = run_as_user(command, user_env, tmp_path / ("out%d" % i), tmp_path / ("err%d" % i))
        lines = stdout.splitlines()
        assert rc == 0 and stderr == "" and len(lines) == 1 and RESULT.match(lines[0]), (
            "%s\nrc %d\nstdout:\n%s\nstderr:\n%s" % (command, rc, stdout, stderr))


def test_readme_monitors_print_only_updates(marlo_ioc, user_env, tmp_path):
    marlo_ioc(wait_pv=P + "Wf0")
    for i, command in enumerate(readme_monitor_commands()):
        rc, stdout, stderr = run_as_user(command, user_env, tmp_path / ("out%d" % i), tmp_path / ("err%d" % i))
        noisy = [line for line in stdout.splitlines() if NOISE.search(line)]
        assert rc == 0 and stderr == "" and stdout.strip() and not noisy, (
            "%s\nrc %d\nstdout:\n%s\nstderr:\n%s" % (command, rc, stdout[-3000:], stderr))
