"""The real pose detectors as halvo runs them (a child process speaking the request/answer
protocol on its standard input and output): detector/pose_detector.py on MediaPipe 1.x
(.venv, with its model bundle) and detector/legacy_pose_detector.py on MediaPipe 0.10
(.venv-legacy), on the photograph of a standing person and its variants (shifted, cut,
scaled, mirrored) and on pictures with nobody. Both find the same person in the same
pictures, their landmarks agree within a pixel or two, and their answers have the same
shape, field for field."""
import os
import random
import struct
import subprocess

import pytest

from kiosk import ROOT, SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="the detectors are Python: the ordinary build's suite runs them")

NEW = (ROOT / ".venv/bin/python", ROOT / "detector/pose_detector.py")
LEGACY = (ROOT / ".venv-legacy/bin/python", ROOT / "detector/legacy_pose_detector.py")
PHOTO = ROOT / "detector/testdata/standing_person.jpg"
# Mean distance between the two detectors' landmarks, as a share of the picture's width and
# height: measured up to 0.0011 on these pictures (about a pixel of a 400 x 400 picture).
MEAN_TOLERANCE = 0.003
LANDMARK = 22  # bytes of one landmark in the answer: a tag, a length, four tagged floats


def rgba(vf, w, h):
    """The photograph through FFmpeg's filters vf: (w, h, RGBA rows)."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(PHOTO), "-vf", vf, "-pix_fmt", "rgba",
                          "-f", "rawvideo", "-"], capture_output=True, check=True, timeout=60).stdout
    assert len(raw) == w * h * 4
    return w, h, raw


def variants():
    """Pictures by name: a person in each but the last two."""
    return {"photo": rgba("scale=400:400", 400, 400),
            "shifted": rgba("scale=400:400,pad=640:480:180:40:black", 640, 480),
            "cut": rgba("scale=400:400,crop=300:380:50:10", 300, 380),
            "scaled": rgba("scale=256:256", 256, 256),
            "larger": rgba("scale=640:640", 640, 640),
            "mirrored": rgba("scale=400:400,hflip", 400, 400),
            "black": (400, 400, bytes(400 * 400 * 4)),
            "noise": (400, 400, random.Random(7).randbytes(400 * 400 * 4))}


class Detector:
    def __init__(self, python, script):
        if not python.exists():
            pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
        self.process = subprocess.Popen([str(python), str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.sequence = 0

    def ask(self, picture, top=0, left=0):
        """found, the answer's header fields and its payload."""
        w, h, rows = picture
        self.sequence += 1
        self.process.stdin.write(struct.pack("<6I", self.sequence, h * w * 4, w * 4, w, top, left) + rows)
        self.process.stdin.flush()
        found = struct.unpack("<I", self.read(4))[0]
        if not found:
            return None
        fields = struct.unpack("<6I", self.read(24))
        return fields, self.read(fields[5])

    def read(self, n):
        data = self.process.stdout.read(n)
        assert len(data) == n, f"the detector ended (exit status {self.process.poll()})"
        return data

    def stop(self):
        self.process.stdin.close()
        assert self.process.wait(60) == 0


def landmarks(payload):
    """(x, y, z, visibility) of each landmark, checking the answer's shape field for field."""
    assert len(payload) == 33 * LANDMARK
    points = []
    for i in range(33):
        item = payload[i * LANDMARK:(i + 1) * LANDMARK]
        assert item[:2] == b"\x0a\x14", item[:2]
        tags = item[2::5]
        assert tags == b"\x0d\x15\x1d\x25", tags  # x, y, z, visibility: 32-bit floats
        points.append(tuple(struct.unpack("<f", item[3 + 5 * k:7 + 5 * k])[0] for k in range(4)))
    return points


@pytest.fixture(scope="module")
def answers():
    """Each detector's answers to each picture, shown five times as a short video (the answer
    to the fifth, when the tracking has settled)."""
    pictures = variants()
    found = {}
    for name, (python, script) in (("new", NEW), ("legacy", LEGACY)):
        d = Detector(python, script)
        for picture_name, picture in pictures.items():
            for _ in range(5):
                answer = d.ask(picture, top=279, left=560)
            found[name, picture_name] = answer
        d.stop()
    return pictures, found


def test_both_detectors_find_the_same_person_in_the_same_pictures(answers):
    pictures, found = answers
    table = []
    for name, picture in pictures.items():
        new, legacy = found["new", name], found["legacy", name]
        assert (new is None) == (legacy is None), name
        assert (new is None) == (name in ("black", "noise")), name
        if new is None:
            table.append(f"{name:9} nobody")
            continue
        w, h, _ = picture
        assert new[0] == legacy[0] == (0, 279, 560, w, h, 33 * LANDMARK), name
        a, b = landmarks(new[1]), landmarks(legacy[1])
        dx = sum(abs(p[0] - q[0]) for p, q in zip(a, b)) / 33
        dy = sum(abs(p[1] - q[1]) for p, q in zip(a, b)) / 33
        worst = max(max(abs(p[0] - q[0]) * w, abs(p[1] - q[1]) * h) for p, q in zip(a, b))
        table.append(f"{name:9} {w}x{h}  mean |dx| {dx:.4f}  mean |dy| {dy:.4f}  worst {worst:.1f} px")
        assert dx <= MEAN_TOLERANCE and dy <= MEAN_TOLERANCE, table[-1]
    print("\n" + "\n".join(table))


def test_the_new_detector_says_what_keeps_it_from_running(tmp_path):
    python, script = NEW
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
    ok = subprocess.run([str(python), str(script), "--check"], capture_output=True, text=True, timeout=60)
    assert ok.returncode == 0 and "ready to run here" in ok.stdout, ok.stdout + ok.stderr
    # A bundle that is not there: named at --check, and at start, where the detector ends
    # instead of serving.
    env = dict(os.environ, HALVO_POSE_BUNDLE=str(tmp_path / "none.task"))
    for args in (["--check"], []):
        r = subprocess.run([str(python), str(script), *args], capture_output=True, text=True, timeout=60, env=env,
                           input="")
        assert r.returncode != 0
        assert f"no model bundle: {tmp_path / 'none.task'} is missing" in r.stdout + r.stderr, r.stdout + r.stderr


def test_the_new_detector_refuses_a_request_over_its_limit():
    """A request of more than 64 MiB of rows ends the detector with a line that says so,
    before it reads (or waits for) the rows."""
    python, script = NEW
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
    header = struct.pack("<6I", 1, (64 << 20) + 4, 4 * 4096, 4096, 0, 0)
    r = subprocess.run([str(python), str(script)], input=header, capture_output=True, timeout=120)
    assert r.returncode == 4 and r.stdout == b"", r
    assert b"a request of 67108868 bytes is over the limit of 67108864" in r.stderr, r.stderr[-2000:]
