"""Acquisition: the eight waveforms as live plots (one per ADC channel), the
eight integrals, the event rate and the data accounting of the data path.

    pydm -m "P=MARLO:B0:,BOARD=0" screens/marlo_acquisition.py

The waveforms come over PV Access, so that long waveforms are not cut by
Channel Access's array size limit.
"""
from pydm.widgets import PyDMWaveformPlot
from qtpy import QtWidgets

from marlo_display import MarloDisplay

CHANNELS = 8
CURVE_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                 "#9467bd", "#8c564b", "#e377c2", "#17becf"]


class AcquisitionDisplay(MarloDisplay):
    title = "marlo acquisition"

    def __init__(self, parent=None, args=None, macros=None):
        super().__init__(parent=parent, args=args, macros=macros)
        body = QtWidgets.QHBoxLayout()
        self.root.addLayout(body)

        plots = QtWidgets.QGridLayout()
        body.addLayout(plots, 4)
        for ch in range(CHANNELS):
            plot = PyDMWaveformPlot()
            plot.setObjectName("Wf%d_plot" % ch)
            plot.addChannel(y_channel=self.pva("Wf%d" % ch), name="Wf%d" % ch,
                            color=CURVE_COLOURS[ch], lineWidth=2)
            plot.setShowXGrid(True)
            plot.setShowYGrid(True)
            plot.setMinimumSize(320, 170)
            if ch >= CHANNELS - 2:   # the bottom row names the axis for all
                plot.plotItem.setLabel("bottom", text="sample")
            plots.addWidget(plot, ch // 2, ch % 2)

        side = QtWidgets.QVBoxLayout()
        body.addLayout(side, 1)
        self.group("Integrals", [("channel %d" % ch, self.value("Integral%d" % ch))
                                 for ch in range(CHANNELS)], side)
        self.group("Event data", [
            ("Data", self.value("DataOk")),
            ("Reason", self.text_value("DataOkReason", lines=2)),
            ("Event rate", self.value("EventRate")),
            ("Data rate", self.value("DataRate")),
            ("Events received", self.value("EventsReceived")),
            ("Events published", self.value("EventsPublished")),
            ("Pulse id gaps", self.value("PulseIdGaps")),
            ("Board drops", self.value("BoardDropCnt")),
        ], side)
        self.group("Frames dropped", [
            ("error code", self.value("DropErrorCode")),
            ("bad header", self.value("DropBadHeader")),
            ("bad batch", self.value("DropBadBatch")),
            ("unknown channel", self.value("DropUnknownChannel")),
        ], side)
        side.addStretch(1)


intelclass = AcquisitionDisplay
