#!/usr/bin/env python3
"""halvo's legacy pose detector: MediaPipe Pose (legacy Solutions API, model complexity 1),
for CPUs that MediaPipe 1.x does not run on (arm64 boards below ARMv8.2 with the dot
product, such as the Raspberry Pi 4) on Debian 12's Python 3.11; its packages are in
requirements-legacy.txt. detector/pose_detector.py is the detector everywhere else.

Reads requests on standard input (little-endian u32 fields: sequence, payload size, row
size, width, top, left, then the H x W RGBA rows) and writes exactly one answer per
request on standard output: found 0 when no pose is seen, otherwise found 1, 0, then the
request's top, left, W and H, the payload length and a serialised NormalizedLandmarkList.
Nothing else goes to standard output; diagnostics go to standard error. The model ships
inside the mediapipe wheel, so nothing is downloaded at run time.
"""
import os
import struct
import sys


def read_exact(stream, n):
    """Exactly n bytes read straight into one buffer, or None at end of input."""
    data = bytearray(n)
    view = memoryview(data)
    got = 0
    while got < n:
        k = stream.readinto(view[got:])
        if not k:
            return None
        got += k
    return data


def main():
    # MediaPipe and TensorFlow Lite write their diagnostics on file descriptor 1 or 2 from
    # native code; keep the answer channel clean by moving our output to a private copy
    # and pointing descriptor 1 at standard error.
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    import numpy as np
    import mediapipe as mp

    pose = mp.solutions.pose.Pose(static_image_mode=False, model_complexity=1, smooth_landmarks=True,
                                  min_detection_confidence=0.5, min_tracking_confidence=0.5)
    stdin = sys.stdin.buffer
    print("pose detector ready", file=sys.stderr, flush=True)
    while True:
        header = read_exact(stdin, 24)
        if header is None:
            return 0
        _seq, size, row, width, top, left = struct.unpack("<6I", header)
        pixels = read_exact(stdin, size) if size else b""
        if pixels is None:
            return 0
        height = size // row if row else 0
        landmarks = None
        if width and height:
            rgba = np.frombuffer(pixels, dtype=np.uint8).reshape(height, width, 4)
            result = pose.process(np.ascontiguousarray(rgba[:, :, :3]))
            landmarks = result.pose_landmarks
        if landmarks is None:
            out.write(struct.pack("<I", 0))
        else:
            payload = landmarks.SerializeToString()
            out.write(struct.pack("<7I", 1, 0, top, left, width, height, len(payload)) + payload)


if __name__ == "__main__":
    sys.exit(main())
