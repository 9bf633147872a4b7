#!/usr/bin/env python3
"""Who is well placed: at what distance from the camera a standing adult, a standing child and
a seated adult still count as present (shoulders at least min_shoulder_distance apart in the
camera's pixels, 150 by default) on a 1080p and a 720p camera with the default region, as the
real detector (MediaPipe 1.x, .venv) sees them. Prints a table; asserts nothing.

The person is a real one: the man standing at the start of the Pose2Sim demo's throw
(trigger_bench.py's "throw" clip, picture at 0.1 s), cut out with his background and scaled
for each distance by a pinhole camera of 70 degrees across (a common webcam) at 1.4 m, looking
level; the kiosk's default region of that picture (800 x 800 at 560, 280 for 1920 x 1080;
720 x 720 at 280, 0 for 1280 x 720) goes to the detector as the kiosk sends it. A child is the
same body scaled to 1.20 m (shoulders 0.27 m apart at the joints: a child of about 7); a
seated adult the adult 0.45 m lower.

    bench/presence_bench.py [--threshold 150]
"""
import argparse
import io
import math
import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import trigger_bench  # noqa: E402
from kiosk import DETECTOR_VENV  # noqa: E402

CAMERA_HEIGHT = 1.4  # m
ACROSS = math.radians(70)
CAMERAS = {"1080p": (1920, 1080, (560, 280, 800)), "720p": (1280, 720, (280, 0, 720))}
# eye-to-heel height, metres lowered (seated)
PEOPLE = {"adult, standing (1.75 m)": (1.64, 0.0), "child, standing (1.20 m)": (1.12, 0.0),
          "adult, seated": (1.64, 0.45)}
DISTANCES = (0.8, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0)


class Detector:
    def __init__(self):
        self.p = subprocess.Popen([str(DETECTOR_VENV / "bin" / "python"), str(ROOT / "detector" / "pose_detector.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.n = 0

    def ask(self, rgba, w, h):
        """The landmarks' (x, y) in the picture's pixels, or None."""
        self.n += 1
        self.p.stdin.write(struct.pack("<6I", self.n, len(rgba), w * 4, w, 0, 0) + rgba)
        self.p.stdin.flush()
        if struct.unpack("<I", self.p.stdout.read(4))[0] == 0:
            return None
        fields = struct.unpack("<6I", self.p.stdout.read(24))
        payload = self.p.stdout.read(fields[5])
        return [(x * w, y * h) for x, y in trigger_bench.points(payload)]

    def stop(self):
        self.p.stdin.close()
        self.p.wait(60)


def picture(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", "0.1", "-i", str(path), "-frames:v", "1",
                          "-f", "image2pipe", "-vcodec", "png", "-"], capture_output=True, check=True).stdout
    from PIL import Image
    return Image.open(io.BytesIO(raw)).convert("RGBA")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threshold", type=float, default=150)
    args = parser.parse_args()
    source = picture(trigger_bench.clip("throw"))
    d = Detector()
    try:
        # The person in the source: eyes and heels, and a cut with some background round him.
        for _ in range(3):
            points = d.ask(source.tobytes(), *source.size)
        eye = (points[2][1] + points[5][1]) / 2
        heel = max(points[29][1], points[30][1])
        xs = [p[0] for p in points]
        box = (max(0, int(min(xs) - 150)), max(0, int(eye - 250)), min(source.width, int(max(xs) + 150)),
               min(source.height, int(heel + 80)))
        person = source.crop(box)
        eye_in_cut, eye_to_heel = eye - box[1], heel - eye
        print(f"{'camera':<6} {'who':<26} " + " ".join(f"{m:>5} m" for m in DISTANCES))
        for camera, (w, h, (left, top, side)) in CAMERAS.items():
            focal = (w / 2) / math.tan(ACROSS / 2)
            for who, (height, lowered) in PEOPLE.items():
                cells = []
                for distance in DISTANCES:
                    scale = focal * height / distance / eye_to_heel
                    cut = person.resize((max(1, round(person.width * scale)), max(1, round(person.height * scale))))
                    eye_row = h / 2 - focal * (height - lowered - CAMERA_HEIGHT) / distance
                    from PIL import Image
                    frame = Image.new("RGBA", (w, h), (128, 128, 128, 255))
                    frame.paste(cut, (round(w / 2 - cut.width / 2), round(eye_row - eye_in_cut * scale)))
                    region = frame.crop((left, top, left + side, top + side))
                    found = None
                    for _ in range(3):  # as a short video: the tracking settles
                        found = d.ask(region.tobytes(), side, side)
                    if found is None:
                        cells.append("   none")
                        continue
                    span = math.dist(found[11], found[12])
                    cells.append(f"{span:>5.0f}{'+' if span >= args.threshold else '-'} ")
                print(f"{camera:<6} {who:<26} " + " ".join(cells), flush=True)
        print(f"shoulder span in the camera's pixels; + present (at least {args.threshold:.0f}), - too far; "
              "none: no body found in the region")
    finally:
        d.stop()


if __name__ == "__main__":
    sys.exit(main())
