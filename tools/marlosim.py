#!/usr/bin/env python3
"""The formulas of the simulated marlo board, for clients that check what it sends.

Import it (tests) or run it:
    tools/marlosim.py windows [--seed N]          lane windows and expected delays
    tools/marlosim.py waveform N CH [--samples S] [--baseline B]
    tools/marlosim.py integral N [--samples S] [--baseline B]

Event n (counting from 0 since the board started) carries:
  header:   i1 = samples, i2 = low 32 bits of n, nanoseconds whose low 17 bits
            are pulse_id(n) = n & 0x1FFFF, seconds past the EPICS epoch,
            then n and the pulse id as 64-bit numbers
  waveform: sample i of channel c = expected_sample(n, c, i, samples, baseline)
  integral: expected_integral(n, c, samples, baseline) per channel
The lane windows follow from the seed exactly as the board draws them.
"""

import argparse
import sys

EPICS_EPOCH_UNIX = 631152000   # 1990-01-01 00:00:00 UTC in unix seconds
PULSE_ID_MASK = 0x1FFFF
CHANNELS = 8
LANES = 8
DELAYS = 32
DEFAULT_SAMPLES = 4096
DEFAULT_BASELINE = 1000
MASK64 = (1 << 64) - 1


def pulse_id(event_number):
    """The pulse id of event n: the low 17 bits of its number."""
    return event_number & PULSE_ID_MASK


def pulse_id_of_nanoseconds(nanoseconds):
    return nanoseconds & PULSE_ID_MASK


def shape(index, samples=DEFAULT_SAMPLES):
    d = index - samples // 8
    if d < 0:
        return 0
    if d < 8:
        return 128 * d
    return 65536 // (56 + d)


def amplitude(event_number, channel):
    return 2000 + (event_number * 97 + channel * 1031) % 4096


def expected_sample(event_number, channel, index, samples=DEFAULT_SAMPLES, baseline=DEFAULT_BASELINE):
    v = baseline + ((shape(index, samples) * amplitude(event_number, channel)) >> 10) + \
        ((index + event_number + channel) & 15)
    return min(v, 65535)


def expected_waveform(event_number, channel, samples=DEFAULT_SAMPLES, baseline=DEFAULT_BASELINE):
    amp = amplitude(event_number, channel)
    phase = (event_number + channel) & 15
    return [min(baseline + ((shape(i, samples) * amp) >> 10) + ((i + phase) & 15), 65535)
            for i in range(samples)]


def to_int32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def expected_integral(event_number, channel, samples=DEFAULT_SAMPLES, baseline=DEFAULT_BASELINE):
    """Sum of the waveform minus baseline * samples, wrapped to int32."""
    return to_int32(sum(expected_waveform(event_number, channel, samples, baseline)) - baseline * samples)


def expected_integrals(event_number, samples=DEFAULT_SAMPLES, baseline=DEFAULT_BASELINE):
    return [expected_integral(event_number, c, samples, baseline) for c in range(CHANNELS)]


def parse_header(payload):
    """Fields of a 32-byte header sub-frame (bytes)."""
    if len(payload) != 32:
        raise ValueError("a header sub-frame has 32 bytes, not %d" % len(payload))
    i1, i2, ns, sec = (int.from_bytes(payload[o:o + 4], "little", signed=s)
                       for o, s in ((0, True), (4, True), (8, False), (12, False)))
    return {
        "i1": i1, "i2": i2, "nanoseconds": ns, "seconds": sec,
        "pulse_id": ns & PULSE_ID_MASK,
        "event_number": int.from_bytes(payload[16:24], "little"),
        "full_pulse_id": int.from_bytes(payload[24:32], "little"),
        "unix_seconds": sec + EPICS_EPOCH_UNIX,
    }


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n


def _window(start, width):
    return ((1 << width) - 1) << start


def lane_windows(seed=1):
    """64 pass masks, index channel * 8 + lane; bit d set: delay d passes."""
    n = CHANNELS * LANES
    rng = SplitMix64(seed)
    order = list(range(n))
    for i in range(n - 1, 0, -1):
        j = rng.below(i + 1)
        order[i], order[j] = order[j], order[i]
    masks = []
    for _ in range(n):
        width = 8 + rng.below(13)
        start = rng.below(DELAYS - width + 1)
        masks.append(_window(start, width))
    masks[order[0]] = 0
    masks[order[1]] = _window(1 + rng.below(25), 6)
    masks[order[2]] = _window(1 + rng.below(26), 5)
    for k in (3, 4):
        masks[order[k]] = _window(0, 8 + rng.below(13))
    for k in (5, 6):
        width = 8 + rng.below(13)
        masks[order[k]] = _window(DELAYS - width, width)
    width = 6 + rng.below(3)
    gap = 2 + rng.below(4)
    start = rng.below(DELAYS - 2 * width - gap + 1)
    masks[order[7]] = _window(start, width) | _window(start + width + gap, width)
    narrow = 6 + rng.below(3)
    wide = narrow + 2 + rng.below(3)
    gap = 2 + rng.below(4)
    start = rng.below(DELAYS - narrow - wide - gap + 1)
    wide_first = rng.below(2) == 1
    first, second = (wide, narrow) if wide_first else (narrow, wide)
    masks[order[8]] = _window(start, first) | _window(start + first + gap, second)
    return masks


def expected_delay(mask):
    """The delay a calibration picks for a lane, or None (FAILED, delay stays 31)."""
    best_start, best_len = None, 0
    d = 0
    while d < DELAYS:
        if not (mask >> d) & 1:
            d += 1
            continue
        start = d
        while d < DELAYS and (mask >> d) & 1:
            d += 1
        length = d - start
        if length >= 6 and length > best_len:
            best_start, best_len = start, length
    if best_start is None:
        return None
    stop = min(best_start + best_len - 1, DELAYS - 2)
    return best_start + (stop - best_start) // 2


def expected_delays(seed=1):
    """{(channel, lane): delay or None}."""
    masks = lane_windows(seed)
    return {(c, l): expected_delay(masks[c * LANES + l]) for c in range(CHANNELS) for l in range(LANES)}


def picture(mask):
    return "".join("#" if (mask >> d) & 1 else "." for d in range(DELAYS))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="what", required=True)
    w = sub.add_parser("windows")
    w.add_argument("--seed", type=lambda s: int(s, 0), default=1)
    for name in ("waveform", "integral"):
        q = sub.add_parser(name)
        q.add_argument("event", type=int)
        if name == "waveform":
            q.add_argument("channel", type=int)
        q.add_argument("--samples", type=int, default=DEFAULT_SAMPLES)
        q.add_argument("--baseline", type=int, default=DEFAULT_BASELINE)
    a = p.parse_args(argv)
    if a.what == "windows":
        masks = lane_windows(a.seed)
        for c in range(CHANNELS):
            for l in range(LANES):
                d = expected_delay(masks[c * LANES + l])
                print("ch %u lane %u  %s  %s" % (c, l, picture(masks[c * LANES + l]),
                                                 "FAILED" if d is None else "expected %d" % d))
    elif a.what == "waveform":
        print(" ".join(str(v) for v in expected_waveform(a.event, a.channel, a.samples, a.baseline)))
    else:
        print(" ".join(str(v) for v in expected_integrals(a.event, a.samples, a.baseline)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
