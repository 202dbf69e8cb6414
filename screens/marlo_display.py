"""Building blocks shared by the marlo operator screens.

Every screen takes the macros P (PV prefix of one board, e.g. MARLO:B0:) and
BOARD (its number), so one screen file serves every board. Widgets are laid
out in titled groups of label/value rows; values follow their records'
alarm severity (PyDM's alarm border and colour), and a widget whose channel
is not connected shows PyDM's disconnected border.
"""
from pydm import Display
from pydm.widgets import (PyDMEnumComboBox, PyDMLabel, PyDMLineEdit,
                          PyDMPushButton, PyDMRelatedDisplayButton)
from pydm.widgets.display_format import DisplayFormat
from qtpy import QtWidgets

DEFAULT_PREFIX = "MARLO:B0:"

# PyDM writes a MINOR value in the yellow of its border, which cannot be
# read on the light window background: the text takes a dark amber, the
# border keeps the yellow.
READABLE_ALARM_TEXT = """
PyDMLabel[alarmSensitiveContent="true"][alarmSeverity="1"],
PyDMLineEdit[alarmSensitiveContent="true"][alarmSeverity="1"] { color: #8a6d00; }
"""


class MarloDisplay(Display):
    """A screen of one board: macros, channel addresses, group builders."""

    title = "marlo"

    def __init__(self, parent=None, args=None, macros=None):
        super().__init__(parent=parent, args=args, macros=macros)
        macros = dict(macros or {})
        self.prefix = macros.get("P", DEFAULT_PREFIX)
        self.board = macros.get("BOARD", "0")
        self.macros_text = "P=%s,BOARD=%s" % (self.prefix, self.board)
        self.setWindowTitle("%s %s" % (self.title, self.prefix))
        self.setStyleSheet(READABLE_ALARM_TEXT)
        self.root = QtWidgets.QVBoxLayout(self)
        heading = QtWidgets.QLabel("%s  board %s  (%s)" % (self.title, self.board, self.prefix))
        font = heading.font()
        font.setPointSize(font.pointSize() + 4)
        font.setBold(True)
        heading.setFont(font)
        self.root.addWidget(heading)

    # ---- channel addresses -------------------------------------------------
    def ca(self, name):
        return "ca://%s%s" % (self.prefix, name)

    def pva(self, name):
        return "pva://%s%s" % (self.prefix, name)

    # ---- widgets -----------------------------------------------------------
    def value(self, name, fmt=None, units=True, address=None):
        label = PyDMLabel(init_channel=address or self.ca(name))
        label.setObjectName(name)
        label.showUnits = units
        label.alarmSensitiveBorder = True
        label.alarmSensitiveContent = True
        label.setMinimumWidth(110)
        if fmt is not None:
            label.displayFormat = fmt
        return label

    def text_value(self, name, address=None, lines=3):
        """A label for a long text: it wraps instead of widening its column."""
        label = self.value(name, units=False, address=address)
        label.setWordWrap(True)
        label.setMinimumWidth(lines * 100)
        # A grid row does not grow with a wrapped label by itself.
        label.setMinimumHeight(lines * label.fontMetrics().lineSpacing() + 6)
        return label

    def hex_value(self, name):
        return self.value(name, fmt=DisplayFormat.Hex, units=False)

    def entry(self, name):
        edit = PyDMLineEdit(init_channel=self.ca(name))
        edit.setObjectName(name + "_entry")
        edit.showUnits = True
        edit.alarmSensitiveBorder = False   # its read-back shows the board's state
        edit.setMaximumWidth(140)
        return edit

    def choice(self, name):
        box = PyDMEnumComboBox(init_channel=self.ca(name))
        box.setObjectName(name + "_choice")
        box.alarmSensitiveBorder = False
        box.setMinimumWidth(110)
        return box

    def button(self, text, name, value):
        button = PyDMPushButton(label=text, pressValue=value, init_channel=self.ca(name))
        button.setObjectName("%s_%s" % (name, text.replace(" ", "")))
        button.alarmSensitiveBorder = False
        return button

    def related(self, text, screen_file):
        button = PyDMRelatedDisplayButton(filename=screen_file)
        button.setText(text)
        button.macros = [self.macros_text]
        button.openInNewWindow = True
        return button

    # ---- layout ------------------------------------------------------------
    def group(self, title, rows, parent_layout=None):
        """A titled box of rows: (caption, widget, widget, ...)."""
        box = QtWidgets.QGroupBox(title)
        grid = QtWidgets.QGridLayout(box)
        for r, row in enumerate(rows):
            grid.addWidget(QtWidgets.QLabel(row[0]), r, 0)
            for c, widget in enumerate(row[1:], start=1):
                grid.addWidget(widget, r, c)
        grid.setColumnStretch(len(max(rows, key=len)), 1)
        (parent_layout if parent_layout is not None else self.root).addWidget(box)
        return box
