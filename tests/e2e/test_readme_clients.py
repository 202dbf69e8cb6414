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
# A number, after the time stamp p4p prints before a scalar's value.
RESULT = re.compile(r"^(\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4} )?-?\d+(\.\d+)?$")


def readme_commands():
    """The single-line `$PY -c '...'` commands of the README's client section."""
    text = (MARLO_TOP / "README.md").read_text()
    assert SECTION in text, "README has no section %r" % SECTION
    section = text.split(SECTION, 1)[1].split("\n### ", 1)[0]
    commands = [line for line in section.splitlines()
                if line.startswith("$PY -c '") and line.endswith("'")]
    assert commands, "no one-line $PY commands in %r" % SECTION
    return commands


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
    """The README's second terminal: the client settings it exports (no
    server-side EPICS_CAS_*/EPICS_PVAS_* ones), this session's ports, the
    venv's bin first on PATH. A caRepeater the clients start is stopped
    afterwards."""
    env = {k: v for k, v in client_env().items()
           if not k.startswith(("EPICS_CAS_", "EPICS_PVAS_"))}
    venv_bin = str(Path(sys.executable).parent)
    env["PATH"] = venv_bin + os.pathsep + env.get("PATH", "")
    env["PY"] = sys.executable
    yield env
    for pid in repeaters_on(SESSION_PORTS["EPICS_CA_REPEATER_PORT"]):
        os.kill(pid, signal.SIGTERM)


def test_readme_client_commands_print_only_their_result(marlo_ioc, user_env, tmp_path):
    assert (Path(sys.executable).parent / "caRepeater").exists(), "no caRepeater beside the venv's python"
    marlo_ioc(macros={"REG_SCAN": "Passive"}, wait_pv=P + "FpgaVersion")
    # Output into files: the repeater a client starts inherits its
    # descriptors and outlives it, so a pipe would never see its end.
    for i, command in enumerate(readme_commands()):
        out_path, err_path = tmp_path / ("out%d" % i), tmp_path / ("err%d" % i)
        with open(out_path, "w") as out, open(err_path, "w") as err:
            rc = subprocess.run(["bash", "-c", command], env=user_env, cwd=MARLO_TOP,
                                stdout=out, stderr=err, timeout=60).returncode
        stdout, stderr = out_path.read_text(), err_path.read_text()
        lines = stdout.splitlines()
        assert rc == 0 and stderr == "" and len(lines) == 1 and RESULT.match(lines[0]), (
            "%s\nrc %d\nstdout:\n%s\nstderr:\n%s" % (command, rc, stdout, stderr))
