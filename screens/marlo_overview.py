"""Board overview: identity, timing link and power with alarm colours, the
event counters, the acquisition controls and the board monitors.

    pydm -m "P=MARLO:B0:,BOARD=0" screens/marlo_overview.py
"""
from pydm.widgets.display_format import DisplayFormat
from qtpy import QtWidgets

from marlo_display import MarloDisplay


class OverviewDisplay(MarloDisplay):
    title = "marlo overview"

    def __init__(self, parent=None, args=None, macros=None):
        super().__init__(parent=parent, args=args, macros=macros)
        columns = QtWidgets.QHBoxLayout()
        left, right = QtWidgets.QVBoxLayout(), QtWidgets.QVBoxLayout()
        columns.addLayout(left)
        columns.addLayout(right)
        self.root.addLayout(columns)

        self.group("Identity", [
            ("Firmware version", self.hex_value("FpgaVersion")),
            # Longer than a CA string holds: PVA serves the whole text.
            ("Firmware build", self.text_value("BuildStamp", address=self.pva("BuildStamp"))),
            # 64 bits wide: over CA as a double (exact to 53 bits); PyDM's
            # PVA channel would hand it on as a 32-bit int.
            ("Serial number", self.hex_value("FdSerial")),
            ("Device ID", self.hex_value("DeviceId")),
            ("Uptime", self.value("UpTimeCnt")),
            ("Driver version", self.value("DriverVersion")),
            ("Framework version", self.value("FrameworkVersion")),
        ], left)

        self.group("Timing link and power", [
            ("Timing link", self.value("RxLinkUp")),
            ("Link losses", self.value("RxLinkDownCnt")),
            ("Power good (5 rails)", self.value("PwrGood", fmt=DisplayFormat.Binary)),
            ("ADC rail", self.choice("AvccEn0"), self.value("AvccEn0_RBV")),
            ("ADC reset", self.choice("AdcReset"), self.value("AdcReset_RBV")),
            ("ADC clock", self.choice("AdcClkSel"), self.value("AdcClkSel_RBV")),
        ], left)

        self.group("Monitors", [
            ("Board temperature", self.value("BoardTemp")),
            ("Temperature alert", self.entry("TempAlert"), self.value("TempAlert_RBV")),
            ("Input voltage", self.value("InputVoltage")),
            ("Energy", self.value("Energy")),
            ("Fan", self.entry("FanPwm"), self.value("FanPwm_RBV")),
        ], left)

        self.group("Acquisition", [
            ("Acquisition", self.button("Acquire", "Acquire", 1),
             self.button("Stop", "Acquire", 0), self.value("Acquire_RBV")),
            ("Trigger 0", self.choice("TrigEnable"), self.value("TrigEnable_RBV")),
            ("Event builder", self.choice("EvtBlowoff"), self.value("EvtBlowoff_RBV")),
            ("Event builder reset", self.choice("EvtSoftRst"), self.value("EvtSoftRst_RBV")),
            ("Trigger delay", self.entry("TrigDelay"), self.value("TrigDelay_RBV")),
            ("Event timeout", self.entry("EvtTimeout"), self.value("EvtTimeout_RBV")),
        ], right)

        self.group("Counters", [
            ("Events sent", self.value("DataCnt")),
            ("Batches sent", self.value("TransactionCnt")),
            ("Triggers", self.value("TriggerCnt")),
            ("L1 accepts", self.value("L1AcceptCnt")),
            ("Counter reset", self.choice("CntRst"), self.value("CntRst_RBV")),
        ], right)

        screens = QtWidgets.QHBoxLayout()
        screens.addWidget(self.related("Acquisition...", "marlo_acquisition.py"))
        screens.addWidget(self.related("Calibration...", "marlo_calibration.py"))
        right.addLayout(screens)
        right.addStretch(1)


intelclass = OverviewDisplay
