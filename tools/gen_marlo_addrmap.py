#!/usr/bin/env python3
"""Write the exported address map of the marlo digitizer board.

    tools/gen_marlo_addrmap.py [output]   (default iocBoot/iocMarloSim/marloAddrMap.txt)

The output is deterministic: the same script always writes the same bytes.

Format: one tab-separated header record naming the columns, then one record
per register variable, records separated by newlines. Flags are "True" or
"False"; Address is hexadecimal; BitOffset/BitSize are lists such as "[0]"
or "[0, 16]"; Minimum/Maximum are "None" unless the register has bounds.
Verify is "False" everywhere (the IOC verifies each write by reading back).

Layout choices:
- Every device of the board has its own address window on the register
  interface "Unnamed_5" (byte addresses, 32-bit words): AxiVersion at 0x0,
  TimingFrameRx at 0x20000, the ADC readout blocks at 0x60000 + n * 0x1000,
  and so on (see DEVICE BASES below).
- One block per register word: every record of a block shares the block's
  Address, the block is named after its device and word address
  ("Top.AxiVersion@0x00000004") and its BlockSize covers the whole word
  (4 bytes; 8 for 64-bit registers, 20 for the 160-bit git hash, 256 for
  build-stamp strings). Fields that share a word (for example the
  TimingFrameRx control/status word) share its block and differ by BitOffset.
- A few records of the PCIe core's own PHY sit on another interface
  ("Unnamed_2") that the board's register channel does not serve.
- No text contains a tab or a '|' (a '|' would make readers split records
  at '|').
"""

import os
import sys

COLUMNS = [
    "Path", "Mode", "MemBaseName", "BlockName", "OverlapEn", "Verify", "BulkEn",
    "UpdateNotify", "ByteReverse", "BitReverse", "Address", "ModelId", "BinPoint",
    "BlockSize", "NumValues", "ValueBits", "ValueStride", "RetryCount", "Minimum",
    "Maximum", "BitOffset", "BitSize", "Description",
]

# Value-model numbers of the framework.
UINT, INT, BOOL, STRING, FLOAT, DOUBLE, FIXED = 2, 3, 4, 5, 6, 7, 8

BOARD_IF = "Unnamed_5"
PCIE_PHY_IF = "Unnamed_2"


class AddressMap:
    def __init__(self):
        self.records = []
        self.paths = set()

    def reg(self, path, mode, model, address, description, bit_offset=(0,),
            bit_size=(32,), block_size=None, minimum=None, maximum=None,
            byte_reverse=False, bin_point=0, mem_base=BOARD_IF, device=None):
        assert mode in ("RO", "RW", "WO"), path
        assert path not in self.paths, "duplicate path " + path
        assert "\t" not in description and "|" not in description, path
        self.paths.add(path)
        total_bits = max(o + s for o, s in zip(bit_offset, bit_size))
        if block_size is None:
            block_size = max(4, ((total_bits + 31) // 32) * 4)
        if device is None:
            device = path.rsplit(".", 1)[0]
        self.records.append({
            "Path": path,
            "Mode": mode,
            "MemBaseName": mem_base,
            "BlockName": "%s@0x%08X" % (device, address),
            "OverlapEn": "False",
            "Verify": "False",
            "BulkEn": "True",
            "UpdateNotify": "True",
            "ByteReverse": "True" if byte_reverse else "False",
            "BitReverse": "False",
            "Address": "0x%08X" % address,
            "ModelId": str(model),
            "BinPoint": str(bin_point),
            "BlockSize": str(block_size),
            "NumValues": "0",
            "ValueBits": "0",
            "ValueStride": "0",
            "RetryCount": "0",
            "Minimum": "None" if minimum is None else repr(minimum),
            "Maximum": "None" if maximum is None else repr(maximum),
            "BitOffset": "[" + ", ".join(str(b) for b in bit_offset) + "]",
            "BitSize": "[" + ", ".join(str(b) for b in bit_size) + "]",
            "Description": description,
        })

    def check(self):
        """Blocks of one interface never overlap; every record lies in its block."""
        blocks = {}
        for r in self.records:
            addr, size = int(r["Address"], 16), int(r["BlockSize"])
            first = blocks.setdefault(r["BlockName"], (r["MemBaseName"], addr, size))
            assert first[0] == r["MemBaseName"] and first[1] <= addr and addr + size <= first[1] + first[2], r["Path"]
        spans = sorted(blocks.values())
        for a, b in zip(spans, spans[1:]):
            assert a[0] != b[0] or a[1] + a[2] <= b[1], "blocks overlap at 0x%X" % b[1]

    def text(self):
        lines = ["\t".join(COLUMNS)]
        for r in self.records:
            lines.append("\t".join(r[c] for c in COLUMNS))
        return "\n".join(lines) + "\n"


# DEVICE BASES (byte addresses on Unnamed_5)
AXI_VERSION = 0x00000000
SYSMON = 0x00001000
PCIE_VERSION = 0x00002000
PCIE_PHY = 0x00003000
VEX_MON = 0x00010000          # + n * 0x1000, n = 0..3
TIMING_RX = 0x00020000
TRIGGER_MGR = 0x00030000
BATCHER = 0x00040000
SYSTEM_REGS = 0x00050000
ADC_READOUT = 0x00060000      # + n * 0x1000, n = 0..3
ADC_CONFIG = 0x00070000       # + n * 0x1000, n = 0..3
PATTERN_TESTER = 0x00080000
INTEGRATORS = 0x00090000
POWER_MON = 0x000A0000        # + n * 0x100, n = 0..3
WAVEFORMS = 0x000B0000        # + n * 0x100, n = 0..7
PLL = 0x00100000
PROM = 0x00200000
DAC = 0x00300000              # + n * 0x100, n = 0..1
STREAM_MON = 0x00400000       # + n * 0x1000, n = 0..1


def axi_version(m, root, base):
    m.reg(root + ".FpgaVersion", "RO", UINT, base + 0x000, "Firmware version")
    m.reg(root + ".ScratchPad", "RW", UINT, base + 0x004, "Register to test reads and writes")
    m.reg(root + ".UpTimeCnt", "RO", UINT, base + 0x008, "Seconds since the last reset")
    m.reg(root + ".FpgaReloadHalt", "RW", BOOL, base + 0x100, "Inhibits an FPGA reload", bit_size=(1,))
    m.reg(root + ".FpgaReload", "WO", BOOL, base + 0x104, "Writing 1 reloads the FPGA from PROM", bit_size=(1,))
    m.reg(root + ".FpgaReloadAddress", "RW", UINT, base + 0x108, "PROM address of the reload image")
    m.reg(root + ".UserReset", "RW", BOOL, base + 0x10C, "Resets the user logic", bit_size=(1,))
    m.reg(root + ".FdSerial", "RO", UINT, base + 0x300, "Board ID from the one-wire serial chip (big-endian)",
          bit_size=(64,), byte_reverse=True)
    for i in range(8 if root != "Top.AxiVersion" else 64):
        m.reg(root + ".UserConstants[%u]" % i, "RO", UINT, base + 0x400 + 4 * i, "Build-time user constant %u" % i)
    m.reg(root + ".DeviceId", "RO", UINT, base + 0x500, "Device identifier")
    m.reg(root + ".GitHash", "RO", UINT, base + 0x600, "Git hash of the firmware source", bit_size=(160,))
    m.reg(root + ".DeviceDna", "RO", UINT, base + 0x708, "Xilinx device DNA", bit_size=(64,))
    m.reg(root + ".BuildStamp", "RO", STRING, base + 0x800, "Firmware build text", bit_size=(2048,),
          block_size=256)


def sysmon(m):
    root = "Top.AxiSysMonUltraScale"
    names = ["Temperature", "VccInt", "VccAux", "VpVn", "VrefP", "VrefN", "VccBram",
             "SupplyOffsetA", "OffsetA", "GainErrorA", "VccpsintLp", "VccpsintFp", "VccpsAux"]
    for i, n in enumerate(names):
        m.reg("%s.%s" % (root, n), "RO", UINT, SYSMON + 0x400 + 4 * i, "ADC code of %s" % n,
              bit_offset=(6,), bit_size=(10,))
    for i, n in enumerate(["MaxTemperature", "MaxVccInt", "MaxVccAux", "MaxVccBram"]):
        m.reg("%s.%s" % (root, n), "RO", UINT, SYSMON + 0x480 + 4 * i, "Highest %s seen" % n[3:],
              bit_offset=(6,), bit_size=(10,))
    for i, n in enumerate(["MinTemperature", "MinVccInt", "MinVccAux", "MinVccBram"]):
        m.reg("%s.%s" % (root, n), "RO", UINT, SYSMON + 0x490 + 4 * i, "Lowest %s seen" % n[3:],
              bit_offset=(6,), bit_size=(10,))
    for i, n in enumerate(["OtUpper", "OtLower", "TempAlarmUpper", "TempAlarmLower",
                           "VccIntUpper", "VccIntLower", "VccAuxUpper", "VccAuxLower"]):
        m.reg("%s.%s" % (root, n), "RW", UINT, SYSMON + 0x500 + 4 * i, "Alarm threshold %s" % n,
              bit_size=(16,))
    m.reg(root + ".AlarmFlags", "RO", UINT, SYSMON + 0x5FC, "Alarm flags", bit_size=(16,))


def pcie_core(m):
    axi_version(m, "Top.AxiPcieCore.AxiVersion", PCIE_VERSION)
    # The PHY of the PCIe core sits on the card's own interface, not on the
    # board's register channel.
    for i, n in enumerate(["LinkStatus", "LinkWidth", "LinkSpeed", "LtssmState",
                           "PhyStatus", "PhyReset", "LinkTrainCount", "AerStatus"]):
        m.reg("Top.AxiPcieCore.AxiPciePhy.%s" % n, "RW" if n == "PhyReset" else "RO", UINT,
              PCIE_PHY + 4 * i, "PCIe PHY %s" % n, mem_base=PCIE_PHY_IF)


def vex_mon(m):
    for n in range(4):
        base = VEX_MON + n * 0x1000
        ctrl = "Top.VexMon[%u].Ctrl" % n
        status = "Top.VexMon[%u].Status" % n
        m.reg(ctrl + ".CountReset", "RW", BOOL, base + 0x000, "Holds the link counters at 0 while 1", bit_size=(1,))
        m.reg(ctrl + ".RollOverEn", "RW", UINT, base + 0x004, "Counters roll over instead of saturating",
              bit_size=(8,))
        m.reg(ctrl + ".Enable", "RW", BOOL, base + 0x008, "Enables the link monitor", bit_size=(1,))
        for i, s in enumerate(["RxFrameCnt", "TxFrameCnt", "RxErrCnt", "TxErrCnt", "RxFrameRate", "TxFrameRate"]):
            m.reg("%s.%s" % (status, s), "RO", UINT, base + 0x100 + 4 * i, "Link monitor %s" % s)
        m.reg(status + ".LinkUp", "RO", BOOL, base + 0x118, "Link is up", bit_size=(1,))


def timing_rx(m):
    root = "Top.TimingFrameRx"
    for i, s in enumerate(["sofCount", "eofCount", "FidCount", "CrcErrCount", "RxClkCount",
                           "RxRstCount", "RxDecErrCount", "RxDspErrCount"]):
        m.reg("%s.%s" % (root, s), "RO", UINT, TIMING_RX + 4 * i, "Timing receiver %s" % s)
    # The control/status word: mixed RW and RO fields in one block.
    csr = TIMING_RX + 0x20
    m.reg(root + ".ClearRxCounters", "RW", BOOL, csr, "Holds the receiver counters at 0 while 1",
          bit_offset=(0,), bit_size=(1,))
    m.reg(root + ".RxLinkUp", "RO", BOOL, csr, "Timing link is up", bit_offset=(1,), bit_size=(1,))
    m.reg(root + ".RxPolarity", "RW", BOOL, csr, "Inverts the receive polarity", bit_offset=(2,), bit_size=(1,))
    m.reg(root + ".C_RxReset", "RW", BOOL, csr, "Resets the receiver", bit_offset=(3,), bit_size=(1,))
    m.reg(root + ".ModeSel", "RW", BOOL, csr, "Timing mode select", bit_offset=(4,), bit_size=(1,))
    m.reg(root + ".ModeSelEn", "RW", BOOL, csr, "Use ModeSel instead of the detected mode",
          bit_offset=(5,), bit_size=(1,))
    m.reg(root + ".RxDown", "RO", BOOL, csr, "Latched: the link went down since the last clear",
          bit_offset=(6,), bit_size=(1,))
    m.reg(root + ".BypassRst", "RW", BOOL, csr, "Resets the bypass delay", bit_offset=(7,), bit_size=(1,))
    m.reg(root + ".MsgDelay", "RW", UINT, TIMING_RX + 0x24, "Message delay in clock cycles", bit_size=(20,))
    m.reg(root + ".TxDelay", "RW", UINT, TIMING_RX + 0x28, "Transmit delay in clock cycles", bit_size=(20,))
    m.reg(root + ".RxLinkDownCnt", "RO", UINT, TIMING_RX + 0x2C, "Times the link went down")
    m.reg(root + ".ClkSel", "RW", BOOL, TIMING_RX + 0x30, "Clock select", bit_size=(1,))
    m.reg(root + ".RxPllReset", "RW", BOOL, TIMING_RX + 0x34, "Resets the receive PLL", bit_size=(1,))
    m.reg(root + ".MsgNoDelay", "RW", BOOL, TIMING_RX + 0x38, "Disables the message delay", bit_size=(1,))
    m.reg(root + ".TimestampOffset", "RW", INT, TIMING_RX + 0x3C, "Signed time stamp offset in ns")


def trigger_manager(m):
    root = "Top.TriggerEventManager"
    m.reg(root + ".XpmMessageAligner.TxId", "RW", UINT, TRIGGER_MGR + 0x000, "Identifier sent upstream")
    m.reg(root + ".XpmMessageAligner.RxId", "RO", UINT, TRIGGER_MGR + 0x004, "Identifier of the upstream XPM")
    for p in range(8):
        m.reg(root + ".XpmMessageAligner.PartitionDelay[%u]" % p, "RO", UINT, TRIGGER_MGR + 0x010 + 4 * p,
              "Message delay of partition %u" % p, bit_size=(7,))
    for n in range(8):
        base = TRIGGER_MGR + 0x100 + n * 0x100
        buf = "%s.TriggerEventBuffer[%u]" % (root, n)
        m.reg(buf + ".MasterEnable", "RW", BOOL, base + 0x00, "Enables the trigger source", bit_size=(1,))
        m.reg(buf + ".TriggerSource", "RW", UINT, base + 0x04, "0 XPM, 1 EVR", bit_size=(1,))
        m.reg(buf + ".Partition", "RW", UINT, base + 0x08, "Readout partition", bit_size=(3,))
        m.reg(buf + ".PauseThreshold", "RW", UINT, base + 0x0C, "FIFO level that asserts pause", bit_size=(5,))
        m.reg(buf + ".TriggerDelay", "RW", UINT, base + 0x10, "Trigger delay in clock cycles")
        m.reg(buf + ".FifoOverflow", "RO", BOOL, base + 0x14, "The event FIFO overflowed", bit_offset=(0,),
              bit_size=(1,))
        m.reg(buf + ".FifoPause", "RO", BOOL, base + 0x14, "Pause is asserted", bit_offset=(1,), bit_size=(1,))
        m.reg(buf + ".FifoWrCnt", "RO", UINT, base + 0x14, "Events in the FIFO", bit_offset=(4,), bit_size=(5,))
        for i, s in enumerate(["L0Count", "L1AcceptCount", "L1RejectCount", "TransitionCount",
                               "ValidCount", "TriggerCount"]):
            m.reg("%s.%s" % (buf, s), "RO", UINT, base + 0x20 + 4 * i, "Counter of %s" % s[:-5])
        m.reg(buf + ".ResetCounters", "RW", BOOL, base + 0x40, "Holds the counters at 0 while 1", bit_size=(1,))
        m.reg(buf + ".FifoReset", "RW", BOOL, base + 0x44, "Resets the event FIFO", bit_size=(1,))
        m.reg(buf + ".LastPartitionAddr", "RO", UINT, base + 0x48, "Last partition address")
        m.reg(buf + ".LastPartitionWord0", "RO", UINT, base + 0x50, "Last partition word 0", bit_size=(64,))


def batcher(m):
    root = "Top.BatcherEventBuilder"
    for i in range(4):
        m.reg("%s.DataCnt[%u]" % (root, i), "RO", UINT, BATCHER + 0x000 + 4 * i, "Events sent on input %u" % i)
        m.reg("%s.NullCnt[%u]" % (root, i), "RO", UINT, BATCHER + 0x040 + 4 * i, "Null frames on input %u" % i)
        m.reg("%s.TimeoutDropCnt[%u]" % (root, i), "RO", UINT, BATCHER + 0x080 + 4 * i,
              "Events dropped on input %u (DMA not ready)" % i)
    m.reg(root + ".TransactionCnt", "RO", UINT, BATCHER + 0xFC0, "Batches sent")
    m.reg(root + ".NUM_SLAVES_G", "RO", UINT, BATCHER + 0xFC4, "Number of inputs", bit_size=(8,))
    m.reg(root + ".Timeout", "RW", UINT, BATCHER + 0xFF0, "Event assembly timeout in clock cycles")
    m.reg(root + ".Bypass", "RW", UINT, BATCHER + 0xFF4, "Inputs bypassed", bit_size=(4,))
    m.reg(root + ".Blowoff", "RW", BOOL, BATCHER + 0xFF8, "Discards all events while 1", bit_size=(1,))
    m.reg(root + ".CntRst", "RW", BOOL, BATCHER + 0xFFC, "Holds the counters at 0 while 1", bit_size=(1,))
    m.reg(root + ".SoftRst", "RW", BOOL, BATCHER + 0xFE8, "Holds the event builder in reset while 1",
          bit_size=(1,))


def system_regs(m):
    root = "Top.SystemRegs"
    for i, s in enumerate(["AvccEn0", "AvccEn1", "A0p3V3En", "A1p3V3En", "Ap1V8En"]):
        m.reg("%s.%s" % (root, s), "RW", BOOL, SYSTEM_REGS + 4 * i, "ADC power rail enable %s" % s[:-2],
              bit_size=(1,))
    m.reg(root + ".AdcCtrl1", "RW", UINT, SYSTEM_REGS + 0x14, "ADC control pin 1", bit_size=(2,))
    m.reg(root + ".AdcCtrl2", "RW", UINT, SYSTEM_REGS + 0x18, "ADC control pin 2", bit_size=(2,))
    m.reg(root + ".AdcReset", "RW", BOOL, SYSTEM_REGS + 0x1C, "Holds the ADCs in reset while 1", bit_size=(1,))
    m.reg(root + ".PwrGood", "RO", UINT, SYSTEM_REGS + 0x20, "Power good of the five ADC rails",
          bit_size=(5,))
    m.reg(root + ".AdcSpiCsb", "RW", UINT, SYSTEM_REGS + 0x24, "ADC SPI chip selects", bit_size=(4,))
    # A 16-bit value split over two bytes of one word: low byte bits 0-7,
    # high byte bits 16-23.
    m.reg(root + ".DacValue", "RW", UINT, SYSTEM_REGS + 0x40, "Trim DAC value (two byte lanes)",
          bit_offset=(0, 16), bit_size=(8, 8))
    m.reg(root + ".LedCtrl", "RW", UINT, SYSTEM_REGS + 0x44, "Front-panel LED pattern (two nibbles)",
          bit_offset=(0, 8), bit_size=(4, 4))
    m.reg(root + ".TempAlertThreshold", "RW", FIXED, SYSTEM_REGS + 0x48, "Board temperature alert in degC",
          bit_size=(16,), bin_point=8, minimum=-40.0, maximum=125.0)
    m.reg(root + ".BoardTemp", "RO", FIXED, SYSTEM_REGS + 0x4C, "Board temperature in degC", bit_size=(16,),
          bin_point=8)
    m.reg(root + ".SerialNumber", "RO", UINT, SYSTEM_REGS + 0x50, "Board serial number", bit_size=(64,))
    m.reg(root + ".FanPwm", "RW", UINT, SYSTEM_REGS + 0x60, "Fan duty cycle in percent", bit_size=(7,),
          minimum=0.0, maximum=100.0)
    m.reg(root + ".ClkSel", "RW", UINT, SYSTEM_REGS + 0x64, "ADC clock source", bit_size=(2,))
    m.reg(root + ".HardwareRev", "RO", UINT, SYSTEM_REGS + 0x68, "Board hardware revision", bit_size=(8,))


def adc_readout(m):
    for n in range(4):
        base = ADC_READOUT + n * 0x1000
        root = "Top.AdcReadout[%u]" % n
        for side, off in (("A", 0x000), ("B", 0x020)):
            for lane in range(8):
                m.reg("%s.DelayAdc%sLane[%u]" % (root, side, lane), "RW", UINT, base + off + 4 * lane,
                      "Input delay of ADC %s lane %u" % (side, lane), bit_size=(5,), minimum=0.0, maximum=31.0)
        m.reg(root + ".DelayAdcAFrame", "RW", UINT, base + 0x040, "Input delay of frame A", bit_size=(5,))
        m.reg(root + ".DelayAdcBFrame", "RW", UINT, base + 0x044, "Input delay of frame B", bit_size=(5,))
        m.reg(root + ".DMode", "RW", UINT, base + 0x080, "Data mode (3: raw lanes)", bit_size=(2,))
        m.reg(root + ".Invert", "RW", BOOL, base + 0x084, "Inverts the samples", bit_size=(1,))
        m.reg(root + ".Convert", "RW", UINT, base + 0x088, "Sample conversion (0 none, 3 offset binary)",
              bit_size=(2,))
        for side, off in (("A", 0x100), ("B", 0x110)):
            m.reg("%s.AdcFrame%s" % (root, side), "RO", UINT, base + off, "Frame pattern of %s" % side,
                  bit_size=(8,))
            m.reg("%s.Locked%s" % (root, side), "RO", BOOL, base + off + 4, "Frame %s is locked" % side,
                  bit_size=(1,))
            m.reg("%s.LockedCount%s" % (root, side), "RO", UINT, base + off + 8,
                  "Times frame %s lost lock" % side, bit_size=(16,))
            m.reg("%s.AdcCh%s" % (root, side), "RO", UINT, base + off + 12, "Last sample of %s" % side,
                  bit_size=(16,))


def adc_config(m):
    # SPI registers of each dual ADC, one per word.
    read_only = {0x0001: "Chip ID", 0x0002: "Chip grade"}
    for n in range(4):
        base = ADC_CONFIG + n * 0x1000
        for reg in range(0x100):
            desc = read_only.get(reg, "ADC SPI register 0x%04X" % reg)
            m.reg("Top.AdcConfig[%u].AdcReg_0x%04X" % (n, reg), "RO" if reg in read_only else "RW", UINT,
                  base + 4 * reg, desc, bit_size=(8,))


def pattern_tester(m):
    root = "Top.AdcPatternTester"
    m.reg(root + ".Channel", "RW", UINT, PATTERN_TESTER + 0x00, "ADC channel under test", bit_size=(4,))
    m.reg(root + ".Pattern", "RW", UINT, PATTERN_TESTER + 0x04, "Expected test word", bit_size=(16,))
    m.reg(root + ".Request", "RW", BOOL, PATTERN_TESTER + 0x08, "A rising edge starts a test", bit_size=(1,))
    m.reg(root + ".Samples", "RW", UINT, PATTERN_TESTER + 0x0C, "Samples compared per test", bit_size=(16,))
    m.reg(root + ".Mask", "RW", UINT, PATTERN_TESTER + 0x10, "Bits compared", bit_size=(16,))
    m.reg(root + ".Done", "RO", BOOL, PATTERN_TESTER + 0x14, "The last test has finished", bit_size=(1,))
    m.reg(root + ".Failed", "RO", BOOL, PATTERN_TESTER + 0x18, "The last test saw a wrong sample",
          bit_size=(1,))
    m.reg(root + ".ErrorCount", "RO", UINT, PATTERN_TESTER + 0x1C, "Wrong samples of the last test")


def integrators(m):
    root = "Top.Integrators"
    for i in range(8):
        m.reg("%s.AdcIntegral[%u]" % (root, i), "RO", INT, INTEGRATORS + 4 * i,
              "Integral of channel %u of the last event" % i)
    for i in range(8):
        m.reg("%s.Baseline[%u]" % (root, i), "RW", UINT, INTEGRATORS + 0x40 + 4 * i,
              "Baseline of channel %u" % i, bit_size=(16,))
    for i in range(8):
        m.reg("%s.Gain[%u]" % (root, i), "RW", FIXED, INTEGRATORS + 0x80 + 4 * i,
              "Gain of channel %u" % i, bit_size=(16,), bin_point=14)
    m.reg(root + ".IntegralStart", "RW", UINT, INTEGRATORS + 0xC0, "First sample integrated", bit_size=(16,))
    m.reg(root + ".IntegralLength", "RW", UINT, INTEGRATORS + 0xC4, "Samples integrated", bit_size=(16,))
    for i in range(8):
        m.reg("%s.Scale[%u]" % (root, i), "RW", DOUBLE, INTEGRATORS + 0x100 + 8 * i,
              "Calibration factor of channel %u" % i, bit_size=(64,))


def power_monitors(m):
    for n in range(4):
        base = POWER_MON + n * 0x100
        root = "Top.PowerMonitor[%u]" % n
        m.reg(root + ".Vin", "RO", FLOAT, base + 0x00, "Input voltage in V")
        m.reg(root + ".Iin", "RO", FLOAT, base + 0x04, "Input current in A")
        m.reg(root + ".Pin", "RO", FLOAT, base + 0x08, "Input power in W")
        m.reg(root + ".Energy", "RO", DOUBLE, base + 0x10, "Energy since reset in J", bit_size=(64,))
        m.reg(root + ".AlertThreshold", "RW", FLOAT, base + 0x18, "Power alert threshold in W")
        m.reg(root + ".Config", "RW", UINT, base + 0x1C, "Monitor configuration", bit_size=(16,))
        m.reg(root + ".Offset", "RW", INT, base + 0x20, "Current offset in ADC codes", bit_size=(16,))


def waveforms(m):
    for n in range(8):
        base = WAVEFORMS + n * 0x100
        root = "Top.WaveformBuffer[%u]" % n
        m.reg(root + ".Enable", "RW", BOOL, base + 0x00, "Channel enabled", bit_size=(1,))
        m.reg(root + ".Samples", "RW", UINT, base + 0x04, "Samples per waveform", bit_size=(16,))
        m.reg(root + ".Decimation", "RW", UINT, base + 0x08, "Decimation factor", bit_size=(8,))
        m.reg(root + ".TriggerDelay", "RW", UINT, base + 0x0C, "Samples before the trigger", bit_size=(16,))
        m.reg(root + ".Overflow", "RO", BOOL, base + 0x10, "The buffer overflowed", bit_size=(1,))


def pll(m):
    # Clock synthesizer, one word per 8-bit device register, six pages.
    for page in range(6):
        for reg in range(0x80):
            m.reg("Top.Pll.Page[%u].Reg[%u]" % (page, reg), "RW", UINT, PLL + (page * 0x100 + reg) * 4,
                  "Synthesizer page %u register 0x%02X" % (page, reg), bit_size=(8,), device="Top.Pll")


def prom(m):
    root = "Top.AxiMicronN25Q"
    m.reg(root + ".Test", "RW", UINT, PROM + 0x00, "Scratch register")
    m.reg(root + ".Addr32BitMode", "RW", BOOL, PROM + 0x04, "32-bit addressing", bit_size=(1,))
    m.reg(root + ".Addr", "WO", UINT, PROM + 0x08, "PROM address of the next command")
    m.reg(root + ".Cmd", "WO", UINT, PROM + 0x0C, "Writing starts a PROM command")
    for i in range(64):
        m.reg("%s.Data[%u]" % (root, i), "RW", UINT, PROM + 0x200 + 4 * i, "PROM data word %u" % i)


def dacs(m):
    for n in range(2):
        for ch in range(8):
            m.reg("Top.Dac[%u].DacValue[%u]" % (n, ch), "WO", UINT, DAC + n * 0x100 + 4 * ch,
                  "Offset DAC %u channel %u (write only)" % (n, ch), bit_size=(16,))


def stream_mons(m):
    for n in range(2):
        base = STREAM_MON + n * 0x1000
        root = "Top.AxiStreamMon[%u]" % n
        m.reg(root + ".CntRst", "RW", BOOL, base + 0x000, "Resets the monitor counters", bit_size=(1,))
        for ch in range(4):
            cb = base + 0x040 + ch * 0x40
            c = "%s.Ch[%u]" % (root, ch)
            m.reg(c + ".FrameCnt", "RO", UINT, cb + 0x00, "Frames seen", bit_size=(64,))
            m.reg(c + ".FrameRate", "RO", INT, cb + 0x08, "Frames per second")
            m.reg(c + ".FrameRateMax", "RO", INT, cb + 0x0C, "Highest frame rate")
            m.reg(c + ".FrameRateMin", "RO", INT, cb + 0x10, "Lowest frame rate")
            m.reg(c + ".Bandwidth", "RO", UINT, cb + 0x18, "Bytes per second", bit_size=(64,))
            m.reg(c + ".BandwidthMax", "RO", UINT, cb + 0x20, "Highest bandwidth", bit_size=(64,))
            m.reg(c + ".BandwidthMin", "RO", UINT, cb + 0x28, "Lowest bandwidth", bit_size=(64,))
            m.reg(c + ".FrameSize", "RO", UINT, cb + 0x30, "Bytes of the last frame")


def build():
    m = AddressMap()
    axi_version(m, "Top.AxiVersion", AXI_VERSION)
    sysmon(m)
    pcie_core(m)
    vex_mon(m)
    timing_rx(m)
    trigger_manager(m)
    batcher(m)
    system_regs(m)
    adc_readout(m)
    adc_config(m)
    pattern_tester(m)
    integrators(m)
    power_monitors(m)
    waveforms(m)
    pll(m)
    prom(m)
    dacs(m)
    stream_mons(m)
    m.check()
    return m


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "iocBoot", "iocMarloSim", "marloAddrMap.txt")
    text = build().text()
    with open(out, "w", newline="\n") as f:
        f.write(text)
    print("%s: %d registers" % (out, text.count("\n") - 1))


if __name__ == "__main__":
    main()
