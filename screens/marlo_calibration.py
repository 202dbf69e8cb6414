"""ADC lane calibration: start and abort, state and progress, and the result
per lane: the delay chosen, the width of the passing window, and the pass
map of all 64 lanes over their 32 delays as an image (one row per lane,
lane = adc * 8 + channel; bright where a delay passes).

    pydm -m "P=MARLO:B0:,BOARD=0" screens/marlo_calibration.py

Start puts 1 to the calibration record's PROC field without waiting for
completion: a run takes more than 40 s.
"""
from pydm.widgets import PyDMImageView, PyDMScaleIndicator, PyDMWaveformPlot
from qtpy import QtWidgets
from qtpy.QtGui import QColor

from marlo_display import MarloDisplay

LANES = 64
DELAYS = 32


class CalibrationDisplay(MarloDisplay):
    title = "marlo calibration"

    def __init__(self, parent=None, args=None, macros=None):
        super().__init__(parent=parent, args=args, macros=macros)
        body = QtWidgets.QHBoxLayout()
        self.root.addLayout(body)
        left = QtWidgets.QVBoxLayout()
        body.addLayout(left, 1)

        progress = PyDMScaleIndicator(init_channel=self.ca("AdcCalProgress"))
        progress.setObjectName("AdcCalProgress_bar")
        progress.showValue = True
        progress.showLimits = True
        progress.limitsFromChannel = True
        progress.barIndicator = True
        # A visible track, so that an idle run (0 %) still shows a bar.
        progress.backgroundColor = QColor("#c8c8c8")
        progress.indicatorColor = QColor("#1f77b4")
        progress.showTicks = False
        progress.scaleHeight = 18
        progress.setMinimumSize(240, 60)

        self.group("Run", [
            ("Calibration", self.button("Start", "AdcCal.PROC", 1),
             self.button("Abort", "AdcCalAbort", 1)),
            ("State", self.value("AdcCalState")),
            ("Status", self.value("AdcCalStatus")),
            ("Progress", progress),
            ("Lanes done", self.value("AdcCalLanesDone")),
            ("Failed lanes", self.value("AdcCalFailedLanes")),
            ("Elapsed", self.value("AdcCalElapsed")),
            ("Remaining", self.value("AdcCalRemaining")),
            ("Last run", self.value("AdcCalLastRun")),
        ], left)
        left.addStretch(1)

        right = QtWidgets.QVBoxLayout()
        body.addLayout(right, 2)
        for name, what, colour in (("AdcCalDelays", "chosen delay", "#1f77b4"),
                                   ("AdcCalWidths", "passing window width", "#2ca02c")):
            plot = PyDMWaveformPlot()
            plot.setObjectName(name + "_plot")
            plot.addChannel(y_channel=self.ca(name), name=name, color=colour,
                            lineStyle=0, symbol="o", symbolSize=6)
            plot.setPlotTitle("%s per lane" % what)
            plot.setShowYGrid(True)
            # Lanes 0-63 and delays 0-31 whatever the data: a board that
            # was never calibrated shows its zeros on the axis, not a
            # range around them.
            plot.setAutoRangeX(False)
            plot.setMinXRange(-1)
            plot.setMaxXRange(LANES)
            plot.setAutoRangeY(False)
            plot.setMinYRange(-1)
            plot.setMaxYRange(DELAYS + 1)
            plot.plotItem.setLabel("bottom", text="lane")
            plot.setMinimumSize(480, 160)
            right.addWidget(plot)

        passmap = PyDMImageView(image_channel=self.ca("AdcCalPassMap"))
        passmap.setObjectName("AdcCalPassMap_image")
        passmap.imageWidth = DELAYS
        passmap.readingOrder = PyDMImageView.ReadingOrder.Clike   # element lane * 32 + delay
        passmap.normalizeData = False
        passmap.colorMapMin, passmap.colorMapMax = 0, 1
        passmap.setMinimumSize(480, 320)
        box = QtWidgets.QGroupBox("Pass map: lane (rows 0-63) by delay (columns 0-31)")
        QtWidgets.QVBoxLayout(box).addWidget(passmap)
        right.addWidget(box)


intelclass = CalibrationDisplay
