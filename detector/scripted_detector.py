#!/usr/bin/env python3
"""A pose detector without a model: answers halvo's requests from a script of poses.

It speaks the detector protocol on standard input and output (little-endian u32 fields):
  request: sequence, payload size, row size, width, top, left, then the RGBA rows
  answer:  found (0: nothing follows), unused, top, left, width, height, length, payload
The payload is a MediaPipe NormalizedLandmarkList in Protocol Buffers encoding, placed
on the request's region. Standard library only.

The pose for each request is chosen, first match wins, by:
  --control FILE     the pose named in FILE (read again for every request)
  --by-colour        the colour of the region's centre pixel (see COLOURS)
  --timeline LIST    a timeline "pose:seconds,pose:seconds,...,pose"; the last entry
                     holds (add --loop to start over)
and otherwise the pose "facing".

Poses: nobody, facing, away, left_up, right_up, both_up, body25, upper_left_up (25
points, no legs: never a present person), twenty, nan,
garbage (undecodable payload), truncated (payload cut short, then exit),
short_header (answer header cut short, then exit), exit (exit without answering),
hang (read the request, then never answer nor exit: a detector that went silent).

--record FILE appends one JSON line per request: its header fields and whether every
pixel byte was zero (the reset picture). --delay SECONDS waits that long before each
answer; --rate N answers at most N times a second, each answer telling the pose as it was
when the request came (a slower board: a Raspberry Pi 5 runs MediaPipe's pose model at
about 6 answers a second).
"""
import argparse
import json
import math
import os
import struct
import sys
import time

# Normalised positions (x, y) of MediaPipe's 33 body landmarks for a person standing and
# facing the camera with both arms down. The person's left side appears on the right.
FACING = [
    (0.50, 0.12), (0.52, 0.10), (0.53, 0.10), (0.54, 0.10), (0.48, 0.10), (0.47, 0.10),
    (0.46, 0.10), (0.56, 0.12), (0.44, 0.12), (0.52, 0.15), (0.48, 0.15),
    (0.60, 0.25), (0.40, 0.25),  # 11, 12 shoulders
    (0.63, 0.40), (0.37, 0.40),  # 13, 14 elbows
    (0.64, 0.52), (0.36, 0.52),  # 15, 16 wrists
    (0.65, 0.55), (0.35, 0.55), (0.64, 0.56), (0.36, 0.56), (0.63, 0.54), (0.37, 0.54),
    (0.56, 0.55), (0.44, 0.55),  # 23, 24 hips
    (0.56, 0.72), (0.44, 0.72),  # 25, 26 knees
    (0.56, 0.90), (0.44, 0.90),  # 27, 28 ankles
    (0.57, 0.93), (0.43, 0.93), (0.58, 0.95), (0.42, 0.95),
]


def raised(points, side):
    """The pose with the person's left (side=0) or right (side=1) forearm pointing up."""
    p = list(points)
    elbow, wrist = (13, 15) if side == 0 else (14, 16)
    sx = p[11][0] if side == 0 else p[12][0]
    out = 0.06 if side == 0 else -0.06
    p[elbow] = (sx + out, 0.20)
    p[wrist] = (sx + out + (0.01 if side == 0 else -0.01), 0.08)
    for i in ((17, 19, 21) if side == 0 else (18, 20, 22)):
        p[i] = (p[wrist][0], 0.06)
    return p


def mirrored(points):
    """The same body seen from behind: left and right swap places in the picture."""
    return [(1.0 - x, y) for x, y in points]


def landmark_list(points, z=0.0):
    out = bytearray()
    for x, y in points:
        body = struct.pack("<BfBfBfBf", 0x0D, x, 0x15, y, 0x1D, z, 0x25, 0.99)
        out += bytes([0x0A, len(body)]) + body
    return bytes(out)


POSES = {
    "facing": FACING,
    "away": mirrored(FACING),
    "left_up": raised(FACING, 0),
    "right_up": raised(FACING, 1),
    "both_up": raised(raised(FACING, 0), 1),
    "body25": FACING[:25],
    "upper_left_up": raised(FACING, 0)[:25],
    "twenty": FACING[:20],
    "nan": [(math.nan, math.nan)] * 33,
}

COLOURS = {  # centre pixel (R, G, B) -> pose, matched to the nearest within 60 per channel
    (0, 0, 0): "nobody",
    (255, 255, 255): "facing",
    (255, 0, 0): "left_up",
    (0, 0, 255): "right_up",
    (0, 255, 0): "both_up",
    (255, 255, 0): "away",
}


_buffer = bytearray(0)


def read_exact(stream, n):
    """Exactly n bytes read straight into a reused buffer (valid until the next call), or
    None at end of input."""
    global _buffer
    if len(_buffer) < n:
        _buffer = bytearray(n)
    view = memoryview(_buffer)[:n]
    got = 0
    while got < n:
        k = stream.readinto(view[got:])
        if not k:
            return None
        got += k
    return view


class Chooser:
    def __init__(self, args):
        self.args = args
        self.start = time.monotonic()
        self.timeline = []
        if args.timeline:
            for part in args.timeline.split(","):
                name, _, seconds = part.strip().partition(":")
                self.timeline.append((name, float(seconds) if seconds else math.inf))

    def choose(self, centre):
        if self.args.control:
            try:
                with open(self.args.control) as f:
                    name = f.read().strip()
                if name:
                    return name
            except OSError:
                pass
        if self.args.by_colour and centre is not None:
            for colour, name in COLOURS.items():
                if all(abs(a - b) <= 60 for a, b in zip(colour, centre)):
                    return name
        if self.timeline:
            t = time.monotonic() - self.start
            total = sum(s for _, s in self.timeline)
            if self.args.loop and math.isfinite(total) and total > 0:
                t %= total
            for name, seconds in self.timeline:
                if t < seconds:
                    return name
                t -= seconds
            return self.timeline[-1][0]
        return "facing"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control")
    parser.add_argument("--by-colour", action="store_true")
    parser.add_argument("--timeline")
    parser.add_argument("--loop", action="store_true")
    parser.add_argument("--record")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before each answer")
    parser.add_argument("--rate", type=float, default=0.0, help="answers a second at most")
    args = parser.parse_args()
    next_answer = time.monotonic()
    chooser = Chooser(args)
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = read_exact(stdin, 24)
        if header is None:
            return 0
        seq, size, row, width, top, left = struct.unpack("<6I", header)
        pixels = read_exact(stdin, size) if size else memoryview(b"")
        if pixels is None:
            return 0
        height = size // row if row else 0
        centre = None
        if width and height:
            at = (height // 2) * row + (width // 2) * 4
            centre = tuple(pixels[at:at + 3].tolist())
        if args.record:
            with open(args.record, "a") as f:
                f.write(json.dumps({"sequence": seq, "size": size, "row": row, "width": width, "top": top,
                                    "left": left, "zero": _buffer.count(0, 0, size) == size}) + "\n")
        name = chooser.choose(centre)
        if args.delay:
            time.sleep(args.delay)
        if args.rate:
            time.sleep(max(0.0, next_answer - time.monotonic()))
            next_answer = max(next_answer, time.monotonic() - 1 / args.rate) + 1 / args.rate
        if name == "exit":
            return 0
        if name == "hang":
            while True:
                time.sleep(3600)
        if name == "nobody":
            stdout.write(struct.pack("<I", 0))
        elif name == "short_header":
            stdout.write(struct.pack("<III", 1, 0, top))
            stdout.flush()
            return 0
        else:
            if name == "garbage":
                payload = b"\x0a\xff\xff\xff\xff\x0f"
            elif name in POSES:
                payload = landmark_list(POSES[name])
            else:
                payload = landmark_list(FACING)
            length = len(payload)
            if name == "truncated":
                stdout.write(struct.pack("<7I", 1, 0, top, left, width, height, length) + payload[:10])
                stdout.flush()
                return 0
            stdout.write(struct.pack("<7I", 1, 0, top, left, width, height, length) + payload)
        stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
