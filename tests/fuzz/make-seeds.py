#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>).

The seeds are small valid inputs of each target's format plus the malformed
inputs that once broke a reader; they are kept in the repository, and this
script documents how the binary ones are laid out. Run it again after a
format changes: it rewrites only the seeds it names (regression inputs that
a fuzz run found are kept beside them under their own names).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
MAP = os.path.join(TOP, "iocBoot", "iocMarloSim", "marloAddrMap.txt")


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def address_maps():
    with open(MAP) as f:
        lines = f.read().split("\n")
    header, records = lines[0], [l for l in lines[1:] if l][:6]
    cols = header.split("\t")
    head = "\n".join([header] + records) + "\n"

    def with_field(column, value, row=0):
        fields = records[row].split("\t")
        fields[cols.index(column)] = value
        return header + "\n" + "\t".join(fields) + "\n"

    seeds = {
        "board-head": head,
        "board-head-pipes": "|".join([header] + records),
        "bitoffset-negative": with_field("BitOffset", "[-1]"),
        "blocksize-minus-one": with_field("BlockSize", "-1"),
        "blocksize-huge": with_field("BlockSize", "2147483647"),
        "address-negative": with_field("Address", "-1"),
        "bitsize-cut-off-list": with_field("BitSize", "[8, 8"),
        "nul-bytes": with_field("Path", "Top.A\0B"),
        "cr-line-ends": head.replace("\n", "\r"),
        "crlf-line-ends": head.replace("\n", "\r\n"),
        "two-pieces": with_field("BitOffset", "[0, 16]") .replace("\t[32]\t", "\t[8, 8]\t"),
        # Read, bounded or cut, with a warning.
        "blocksize-none": with_field("BlockSize", "None"),
        "blocksize-zero": header + "\n" + "\n".join(
            "\t".join(r.split("\t")[:cols.index("BlockSize")] + ["0"] +
                      r.split("\t")[cols.index("BlockSize") + 1:]) for r in records) + "\n",
        "retrycount-huge": with_field("RetryCount", "1000000000"),
        "address-trailing-text": with_field("Address", "0x4junk"),
        "stray-cr": head.replace("\n", "\r", 2).replace("\r", "\n", 1),
        "surplus-values": head.replace("\n", "\tsurplus\tvalues\n"),
    }
    for name, text in seeds.items():
        write("address_map", name, text)
        write("sim_address_map", name, text)


def config_files():
    seeds = {
        "every-model": "# one value per register\n"
                       "Top.Regs.Word = 17\nTop.Regs.Signed = -3\nTop.Regs.Flag = 1\n"
                       "Top.Regs.Single = 2.5e1\nTop.Regs.Wide = 0x1f\nTop.Regs.Fixed = 1.25\n"
                       "Top.Regs.Text = 4\nTop.Regs.Status = 1\nTop.Regs.Strobe = 1\n"
                       "Top.Regs.Split = 0xffff\nTop.Regs.Odd = 3\n",
        "parse-errors": "Top.Regs.Word=1\nTop.Regs.Word = x1\nTop.Regs.Word\n= 2\nNo.Such = 3\n",
        "odd-numbers": "Top.Regs.Word = inf\nTop.Regs.Signed = nan\nTop.Regs.Wide = 1e300\n"
                       "Top.Regs.Word = -0x1p3   # trailing comment\n",
        "long-token": "#" * 300 + "=\n" + "T" * 300 + " = 1\n",
    }
    for name, text in seeds.items():
        write("config_loader", name, text)


def links():
    seeds = {
        "register": "B0 L3 Top.AxiVersion.FpgaVersion",
        "register-suffix": "B0 L0 Top.BatcherEventBuilder.DataCnt[5]",
        "register-negative-suffix": "B0 L0 A[-1]",
        "signal": "B0 L0 S3",
        "signal-out-of-range": "B1 L9 S12",
        "no-path": "B0 L0",
        "long-path": "B0 L0 " + "x" * 600,
    }
    for name, text in seeds.items():
        write("record_link", name, text)


def kap_responses():
    # count-1, then per transaction: type-1, address (u32), size (u16);
    # then frames: flags, length (u16), bytes. Flag 0x01 writes the header of
    # transaction (flags >> 1) % count into the frame, 0x08 with status 0.
    def tran(kind, address, size):
        return struct.pack("<BIH", kind, address, size)

    def frame(flags, body):
        return struct.pack("<BH", flags, len(body)) + body

    read4 = bytes([0]) + tran(0, 0x104, 4)
    write("kap_response", "read-answered", read4 + frame(0x09, bytes(24) + b"\x01\x02\x03\x04"))
    write("kap_response", "read-refused", read4 + frame(0x01, bytes(20) + struct.pack("<I", 5)))
    write("kap_response", "read-short-data", read4 + frame(0x09, bytes(24) + b"\x01"))
    write("kap_response", "write-then-strays",
          bytes([1]) + tran(1, 0x200, 8) + tran(3, 0x10, 2) +
          frame(0x09, bytes(24)) + frame(0x00, bytes(24)) + frame(0x80 | 0x0b, bytes(26)))


def sim_requests():
    # frames: flags, register index (u16), length (u16), bytes. Flag 0x01
    # makes a request for that register: opcode 1 + (flags >> 1) % 4,
    # address offset (flags >> 3) % 8, read size 1 + (flags >> 6) * 4.
    def frame(flags, index, body):
        return struct.pack("<BHH", flags, index, len(body)) + body

    write("sim_registers", "read-write-verify",
          frame(0xc1, 1, bytes(20)) + frame(0x03, 1, bytes(20) + b"\x78\x56\x34\x12") +
          frame(0xc7, 1, bytes(20)))
    write("sim_registers", "malformed", frame(0x00, 0, bytes(3)) + frame(0x00, 0, bytes(20)) +
          frame(0x00, 0, b"\x01\x00\x00\x00\x03\x09" + bytes(14)))


def batch(records):
    out = struct.pack("<BBHI", 1, 8, len(records), 7)
    for dest, payload, error in records:
        out += struct.pack("<IBBH", len(payload), dest, error, 0) + payload
        out += bytes((8 - len(out) % 8) % 8)
    return out


def data_frames():
    # first the debug level (byte % 7), then frames: flags, [channel when
    # flags & 1], length (u16), bytes. Without flag 0x01 the bytes are a
    # batch for the splitter; with it, one sub-frame for the receiver.
    samples = 16
    header = struct.pack("<iiII", samples, 5, 5 | (123 << 17), 1_000_000_000) + bytes(16)
    waves = [struct.pack("<%dH" % samples, *[(1000 + c * 7 + i) for i in range(samples)])
             for c in range(8)]
    integrals = struct.pack("<Q8i", 5, *[100 * c - 350 for c in range(8)])
    event = batch([(0, header, 0)] + [(2 + c, waves[c], 0) for c in range(8)] + [(10, integrals, 0)])

    def frame(flags, body, channel=None):
        lead = struct.pack("<B", flags) + (struct.pack("<B", channel) if channel is not None else b"")
        return lead + struct.pack("<H", len(body)) + body

    seeds = {
        "event": bytes([0]) + frame(0x00, event),
        "event-traced": bytes([6]) + frame(0x00, event),
        "sub-frames": bytes([5]) + frame(0x01, header, 0) + frame(0x01, waves[0], 2) +
                      frame(0x01, integrals[:20], 10) + frame(0x01, b"xyz", 11) +
                      frame(0x81, waves[1], 3) + frame(0x11, waves[1], 3),
        "bad-batches": bytes([3]) + frame(0x00, event[:-5]) + frame(0x00, b"\x02" + event[1:]) +
                       frame(0x20, event),
    }
    for name, data in seeds.items():
        write("data_path", name, data)
        write("data_records", name, data)


def main():
    address_maps()
    config_files()
    links()
    kap_responses()
    sim_requests()
    data_frames()
    return 0


if __name__ == "__main__":
    sys.exit(main())
