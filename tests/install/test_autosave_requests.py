"""The autosave request files shipped in quarnApp/Db list exactly the fields
the templates mark with info(autosaveFields...), so that a site's autosave
restores every setting and nothing else; marloBoard_settings.req takes in
the request file of each template the board's substitutions load.
"""
import os
import re
from pathlib import Path

import pytest

DB = Path(os.environ.get("MARLO_TOP", Path(__file__).resolve().parents[2])) / "quarnApp" / "Db"

RECORD = re.compile(r'record\(\s*\w+\s*,\s*"([^"]+)"\s*\)\s*\{(.*?)\n\}', re.S)
AUTOSAVE = re.compile(r'info\(\s*autosaveFields(?:_pass[01])?\s*,\s*"([^"]*)"\s*\)')
FILE_LINE = re.compile(r'^file\s+"?([^"\s]+)"?\s*(.*)$')


def autosave_fields(template):
    """{"$(P)Name.FIELD", ...} of one template."""
    fields = set()
    for name, body in RECORD.findall(template.read_text()):
        for info in AUTOSAVE.findall(body):
            fields.update("%s.%s" % (name, field) for field in info.split())
    return fields


def request_lines(req):
    """(channels, included files) of one request file."""
    channels, files = set(), []
    for line in req.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = FILE_LINE.match(line)
        if m:
            files.append((m.group(1), m.group(2)))
        else:
            channels.add(line)
    return channels, files


def templates_with_settings():
    return sorted(t for t in DB.glob("*.template") if autosave_fields(t))


def test_some_template_has_settings():
    assert templates_with_settings(), "no template in %s carries info(autosaveFields)" % DB


@pytest.mark.parametrize("template", templates_with_settings(), ids=lambda t: t.name)
def test_request_file_lists_the_templates_settings(template):
    req = DB / (template.stem + "_settings.req")
    assert req.exists(), "%s has autosave fields but no %s" % (template.name, req.name)
    channels, files = request_lines(req)
    wanted = autosave_fields(template)
    assert not files and channels == wanted, (
        "%s differs from %s:\n  missing %s\n  extra   %s"
        % (req.name, template.name, sorted(wanted - channels), sorted(channels - wanted)))


def test_board_request_file_takes_in_every_loaded_template():
    loaded = set(re.findall(r'^file\s+"([^"]+)"', (DB / "marloBoard.substitutions").read_text(), re.M))
    wanted = {Path(t).stem + "_settings.req" for t in loaded if autosave_fields(DB / t)}
    channels, files = request_lines(DB / "marloBoard_settings.req")
    included = {name for name, _ in files}
    assert not channels and included == wanted, (
        "marloBoard_settings.req: missing %s, extra %s, stray channels %s"
        % (sorted(wanted - included), sorted(included - wanted), sorted(channels)))
    for name, macros in files:
        assert (DB / name).exists(), "marloBoard_settings.req names %s, which does not exist" % name
        assert macros == "P=$(P)", "%s is taken in with %r, not P=$(P)" % (name, macros)
