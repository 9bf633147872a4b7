"""The real pose detectors as halvo runs them (a child process speaking the request/answer
protocol on its standard input and output): detector/pose_detector.py on MediaPipe 1.x
(.venv, with its model bundle) and detector/legacy_pose_detector.py on MediaPipe 0.10
(.venv-legacy), on the photograph of a standing person and its variants (shifted, cut,
scaled, mirrored) and on pictures with nobody. Both find the same person in the same
pictures, their landmarks agree within a pixel or two, and their answers have the same
shape, field for field. Where the legacy detector cannot be installed (Debian 13: Python
3.13), the new one is compared with the legacy one's recorded answers
(detector/testdata/legacy_answers.json), which the legacy detector, where it runs, still gives."""
import base64
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from kiosk import ACT_DOWN, DETECTOR_VENV, EMULATOR, LEGACY_DETECTOR_VENV, ROOT, SANITIZED, wait_for

pytestmark = pytest.mark.skipif(SANITIZED, reason="the detectors are Python: the ordinary build's suite runs them")

# HALVO_DETECTOR_SCRIPT: the new detector as a package installed it.
NEW = (DETECTOR_VENV / "bin/python", Path(os.environ.get("HALVO_DETECTOR_SCRIPT") or ROOT / "detector/pose_detector.py"))
LEGACY = (LEGACY_DETECTOR_VENV / "bin/python", ROOT / "detector/legacy_pose_detector.py") if LEGACY_DETECTOR_VENV else None
RECORDED = ROOT / "detector/testdata/legacy_answers.json"
PHOTO = ROOT / "detector/testdata/standing_person.jpg"
GROUP, GROUP_SIZE = ROOT / "detector/testdata/group.jpg", (850, 666)
# Mean distance between the two detectors' landmarks, as a share of the picture's width and
# height: measured up to 0.0011 on these pictures (about a pixel of a 400 x 400 picture).
MEAN_TOLERANCE = 0.003
# The legacy detector against its own recorded answers: the same program on the same
# pictures, up to the rounding of the recording and another CPU's arithmetic (an AMD EPYC
# with AVX2 gives a mean of 0.0003 on the 256 x 256 picture).
RECORDED_TOLERANCE = 0.0005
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
    def __init__(self, python, script, env=None):
        if not python.exists():
            pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
        self.process = subprocess.Popen([str(python), str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=None if env is None else dict(os.environ, **env))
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
    """Each available detector's answers to each picture, shown five times as a short video
    (the answer to the fifth, when the tracking has settled): {detector: {picture: answer}}."""
    pictures = variants()
    found = {}
    for name, detector in (("new", NEW), ("legacy", LEGACY)):
        if detector is None or not detector[0].exists():
            continue
        d = Detector(*detector)
        found[name] = {}
        for picture_name, picture in pictures.items():
            for _ in range(5):
                answer = d.ask(picture, top=279, left=560)
            found[name][picture_name] = answer
        d.stop()
    return pictures, found


def recorded():
    """The legacy detector's recorded answers: {picture: None or the answer's header fields
    and its landmarks}."""
    return {name: None if a is None else (tuple(a["fields"]), [tuple(p) for p in a["landmarks"]])
            for name, a in json.loads(RECORDED.read_text()).items()}


def compare(pictures, one, other, tolerance):
    """Checks that two detectors' answers ({picture: None or (fields, landmarks)}) find the
    same person in the same pictures, with landmarks within tolerance; returns the table."""
    table = []
    for name, picture in pictures.items():
        a, b = one[name], other[name]
        assert (a is None) == (b is None), name
        assert (a is None) == (name in ("black", "noise")), name
        if a is None:
            table.append(f"{name:9} nobody")
            continue
        w, h, _ = picture
        assert a[0] == b[0] == (0, 279, 560, w, h, 33 * LANDMARK), name
        dx = sum(abs(p[0] - q[0]) for p, q in zip(a[1], b[1])) / 33
        dy = sum(abs(p[1] - q[1]) for p, q in zip(a[1], b[1])) / 33
        worst = max(max(abs(p[0] - q[0]) * w, abs(p[1] - q[1]) * h) for p, q in zip(a[1], b[1]))
        table.append(f"{name:9} {w}x{h}  mean |dx| {dx:.4f}  mean |dy| {dy:.4f}  worst {worst:.1f} px")
        assert dx <= tolerance and dy <= tolerance, table[-1]
    return table


def parsed(answers):
    return {name: None if a is None else (a[0], landmarks(a[1])) for name, a in answers.items()}


def test_both_detectors_find_the_same_person_in_the_same_pictures(answers):
    pictures, found = answers
    if "new" not in found or "legacy" not in found:
        pytest.skip(f"both detectors are needed; this system has {sorted(found) or 'none'}")
    print("\n" + "\n".join(compare(pictures, parsed(found["new"]), parsed(found["legacy"]), MEAN_TOLERANCE)))


def test_the_new_detector_agrees_with_the_legacy_detectors_recorded_answers(answers):
    pictures, found = answers
    if "new" not in found:
        pytest.skip(f"{NEW[0]} is missing (scripts/venv.sh makes it)")
    print("\n" + "\n".join(compare(pictures, parsed(found["new"]), recorded(), MEAN_TOLERANCE)))


def test_the_legacy_detector_still_gives_its_recorded_answers(answers):
    pictures, found = answers
    if "legacy" not in found:
        pytest.skip("no legacy detector on this system")
    compare(pictures, parsed(found["legacy"]), recorded(), RECORDED_TOLERANCE)


def record():
    """Writes the legacy detector's answers to detector/testdata/legacy_answers.json:
    python3 tests/integration/test_detector.py --record"""
    d = Detector(*LEGACY)
    out = {}
    for name, picture in variants().items():
        for _ in range(5):
            answer = d.ask(picture, top=279, left=560)
        out[name] = None if answer is None else {
            "fields": list(answer[0]), "landmarks": [[round(v, 6) for v in p] for p in landmarks(answer[1])]}
    d.stop()
    # One landmark a line.
    text = json.dumps(out, indent=1)
    text = re.sub(r"\[\s+([-0-9.e]+),\s+([-0-9.e]+),\s+([-0-9.e]+),\s+([-0-9.e]+)\s+\]", r"[\1, \2, \3, \4]", text)
    text = re.sub(r"\[\s+(\d+),\s+(\d+),\s+(\d+),\s+(\d+),\s+(\d+),\s+(\d+)\s+\]", r"[\1, \2, \3, \4, \5, \6]", text)
    RECORDED.write_text(text + "\n")


def group(vf="null"):
    """The group photograph (five people; MediaPipe finds two of them) through FFmpeg's filters."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(GROUP), "-vf", vf, "-pix_fmt", "rgba",
                          "-f", "rawvideo", "-"], capture_output=True, check=True, timeout=60).stdout
    return GROUP_SIZE[0], GROUP_SIZE[1], raw


def followed(detector, picture, times=5):
    """The middle of the shoulders of the body the detector answers with, in pixels."""
    for _ in range(times):
        answer = detector.ask(picture)
    assert answer is not None
    points = landmarks(answer[1])
    return (points[11][0] + points[12][0]) / 2 * picture[0], (points[11][1] + points[12][1]) / 2 * picture[1]


def test_the_new_detector_follows_the_visitor_not_the_first_body_it_finds():
    """Several people in the picture: the answer is the one nearest the middle with the widest
    shoulders (the woman in front, not the young man standing behind at the side), and the one
    followed stays followed while they stay where they were."""
    # The two bodies MediaPipe finds in the group: their shoulders' middles, in pixels.
    side, front = (110, 232), (215, 397)
    # (the nearer of the two, and far nearer: they are 190 pixels apart)
    def near(place, person):
        other = front if person == side else side
        return math.dist(place, person) < 80 and math.dist(place, person) < math.dist(place, other) / 2
    d = Detector(*NEW)
    try:
        assert near(followed(d, group()), front)
    finally:
        d.stop()
    # The young man alone (the others covered), then the whole group: he stays the one followed.
    d = Detector(*NEW)
    try:
        assert near(followed(d, group("drawbox=x=175:y=0:w=675:h=666:color=black:t=fill")), side)
        assert near(followed(d, group()), side)
        # He leaves (covered): someone in front is followed.
        assert math.dist(followed(d, group("drawbox=x=0:y=0:w=170:h=666:color=black:t=fill")), side) > 150
    finally:
        d.stop()
    # Asked for one body, MediaPipe gives the one it finds first: the man at the side.
    d = Detector(*NEW, env={"HALVO_POSE_BODIES": "1"})
    try:
        assert near(followed(d, group()), side)
    finally:
        d.stop()


@pytest.mark.parametrize("bodies, followed_before, chosen", [
    # (shoulders' middle x, y, span in a 1000 x 600 picture) of each body MediaPipe found
    ([(500, 300, 100)], None, 0),
    ([(100, 300, 300), (520, 300, 150)], None, 1),  # wide at the edge; nearer the middle wins
    ([(480, 300, 120), (520, 300, 160)], None, 1),  # both in the middle: the wider
    ([(100, 300, 300), (520, 300, 150)], (110, 310, 290), 0),  # the one followed stays
    ([(100, 300, 300), (520, 300, 150)], (400, 300, 150), 1),  # they left: the best weighed
    ([(0, 300, 90), (1000, 300, 80)], None, 0),  # both at the edges: the wider
    ([], (500, 300, 100), None),
])
def test_the_body_followed_among_several(bodies, followed_before, chosen):
    from types import SimpleNamespace as P
    sys.path.insert(0, str(ROOT / "detector"))
    import pose_detector

    def body(x, y, span):
        points = [P(x=0.0, y=0.0, visibility=1.0) for _ in range(33)]
        points[11] = P(x=(x + span / 2) / 1000, y=y / 600, visibility=1.0)
        points[12] = P(x=(x - span / 2) / 1000, y=y / 600, visibility=1.0)
        return points
    found = [body(*b) for b in bodies]
    answer, place = pose_detector.choose(found, 1000, 600, followed_before)
    assert answer is (None if chosen is None else found[chosen])
    if chosen is not None:
        assert place == pytest.approx(bodies[chosen])


def test_the_bodies_asked_for_are_read_strictly(capsys):
    sys.path.insert(0, str(ROOT / "detector"))
    import pose_detector
    for text, asked in (("", 3), ("1", 1), ("5", 5), ("0", 3), ("6", 3), ("two", 3), ("-1", 3)):
        assert pose_detector.bodies_asked({"HALVO_POSE_BODIES": text} if text else {}) == asked, text
    assert "HALVO_POSE_BODIES='two' is not a number from 1 to 5" in capsys.readouterr().err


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


def test_a_visitors_photo_reaches_the_web_service_with_the_new_detector(kiosk, webservice, tmp_path):
    """The kiosk with the new detector on the photograph, placed where the kiosk crops: the
    detector's person faces the camera with her hands down, the front-end takes the photo
    and confirms it, the web service receives it and the journey's events."""
    python, script = NEW
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
    photo = tmp_path / "person.jpg"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(PHOTO), "-vf", "scale=800:800,pad=1920:1080:560:279",
                    str(photo)], check=True, timeout=60)
    k = kiosk(stream=f"file://{photo}", detector=(python, script), instance=7, web_api_url=webservice.url)
    # The first answer waits for MediaPipe to load: seconds, more on a slow machine, a minute
    # under the emulator.
    commands, messages = k.ready(timeout=300 if EMULATOR else 120)
    commands.send_command({"command": "activation"})
    assert messages.frame(timeout=30) == ACT_DOWN, k.log()[-3000:]
    commands.send_command({"command": "photo"})
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: webservice.requests("/api/upload/"), 60), k.log()[-3000:]
    upload = json.loads(webservice.requests("/api/upload/")[0]["raw"])
    assert upload["app_id"] == 7 and base64.b64decode(upload["base64"])[:2] == b"\xff\xd8"
    events = lambda: [json.loads(r["raw"])["event"] for r in webservice.requests("/api/games/tracking/")]
    assert wait_for(lambda: events()[:2] == ["start", "photo"], 30), events()
    assert k.proc.poll() is None


def test_a_camera_on_its_side_or_upside_down_shows_the_visitor_upright(webservice, tmp_path):
    """The photograph as a camera mounted on its side, upside down or mirrored gives it, with
    the matching `rotation` and `mirror`: the real detector sees the same person with the same
    verdicts (facing, hands down) and the same landmarks as with a camera mounted straight,
    and the photo is the same upright picture."""
    from kiosk import Kiosk
    python, script = NEW
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")

    def run(name, camera_filter, upright_size, left, rotation, mirror):
        folder = tmp_path / name
        folder.mkdir()
        w, h = upright_size
        camera = folder / "camera.jpg"
        vf = f"scale=800:800,pad={w}:{h}:{left}:279" + (f",{camera_filter}" if camera_filter else "")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(PHOTO), "-vf", vf, "-q:v", "2", str(camera)],
                       check=True, timeout=60)
        (folder / "settings.json").write_text(json.dumps({"video_height": 800, "video_left": left, "video_width": 800}))
        k = Kiosk(folder, stream=f"file://{camera}", detector=(python, script), instance=7, web_api_url=webservice.url,
                  extra_halvo=f"rotation = {rotation}\nmirror = {'true' if mirror else 'false'}\n")
        try:
            commands, messages = k.ready(timeout=300 if EMULATOR else 120)
            landmarks = k.link("landmarks")
            points = json.loads(landmarks.frame(timeout=10))["landmarks"]
            commands.send_command({"command": "activation"})
            assert messages.frame(timeout=30) == ACT_DOWN, k.log()[-3000:]  # facing, hands down
            uploads = len(webservice.requests("/api/upload/"))
            commands.send_command({"command": "photo"})
            commands.send_command({"command": "confirmation"})
            assert wait_for(lambda: len(webservice.requests("/api/upload/")) > uploads, 60), k.log()[-3000:]
            jpeg = base64.b64decode(json.loads(webservice.requests("/api/upload/")[-1]["raw"])["base64"])
            photo = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "-", "-f", "rawvideo", "-pix_fmt",
                                    "gray", "-"], input=jpeg, capture_output=True, check=True).stdout
            return points, photo
        finally:
            k.stop()

    straight_points, straight_photo = run("straight", "", (1920, 1080), 560, 0, False)
    # The camera's picture is the upright one turned the other way: the kiosk's turn undoes it.
    cases = [("on its side, turned back clockwise", "transpose=2", (1080, 1920), 140, 90, False),
             ("upside down", "hflip,vflip", (1920, 1080), 560, 180, False),
             ("on its other side", "transpose=1", (1080, 1920), 140, 270, False),
             ("mirrored", "hflip", (1920, 1080), 560, 0, True)]
    for name, camera_filter, size, left, rotation, mirror in cases:
        points, photo = run(name.replace(" ", "-").replace(",", ""), camera_filter, size, left, rotation, mirror)
        worst = max(max(abs(a["x"] - b["x"]), abs(a["y"] - b["y"])) for a, b in zip(points, straight_points))
        assert len(points) == len(straight_points) and worst < 0.01, (name, worst)
        assert len(photo) == len(straight_photo), name
        difference = sum(abs(a - b) for a, b in zip(photo, straight_photo)) / len(photo)
        assert difference < 4, (name, difference)  # the same upright picture, up to JPEG's rounding


if __name__ == "__main__" and sys.argv[1:] == ["--record"]:
    record()


BLOCKER = '''"""Makes OpenCV and matplotlib unimportable, as on a kiosk that has neither."""
import sys


class Absent:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("cv2", "matplotlib"):
            raise ModuleNotFoundError(f"No module named {name!r} (hidden by the test)", name=name)
        return None


sys.meta_path.insert(0, Absent())
'''


def test_the_new_detector_runs_without_opencv_and_matplotlib_and_answers_the_same(answers, tmp_path):
    """MediaPipe's vision package imports OpenCV and matplotlib for its drawing helpers only:
    with neither importable, the detector puts stand-ins in their place and gives the very same
    answers, byte for byte; the stand-ins name what is missing if anything uses them."""
    python, script = NEW
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
    (tmp_path / "sitecustomize.py").write_text(BLOCKER)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    hidden = subprocess.run([str(python), "-c", "import cv2"], capture_output=True, text=True, env=env, timeout=60)
    assert hidden.returncode != 0 and "hidden by the test" in hidden.stderr, hidden.stderr
    pictures, found = answers
    process = subprocess.Popen([str(python), str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    d = Detector.__new__(Detector)
    d.process, d.sequence = process, 0
    try:
        for picture_name, picture in pictures.items():
            for _ in range(5):
                answer = d.ask(picture, top=279, left=560)
            assert answer == found["new"][picture_name], picture_name
    finally:
        process.stdin.close()
        status = process.wait(60)
        log = process.stderr.read().decode(errors="replace")
    assert status == 0, log
    assert "cv2, matplotlib, matplotlib.pyplot not installed: stand-ins" in log, log
    use = subprocess.run([str(python), "-c", f"import sys; sys.path.insert(0, {str(ROOT / 'detector')!r}); "
                          "import pose_detector as p; p.stand_in_for_drawing(); import cv2; cv2.imshow('x', None)"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert use.returncode != 0 and "cv2.imshow: cv2 is not installed" in use.stderr, use.stderr
    assert "drawing_utils" in use.stderr
    # Where OpenCV is installed (the development environment; not the package's kiosk) it is
    # left alone.
    installed = subprocess.run([str(python), "-c", "import cv2"], capture_output=True, timeout=60).returncode == 0
    real = subprocess.run([str(python), "-c", f"import sys; sys.path.insert(0, {str(ROOT / 'detector')!r}); "
                           "import pose_detector as p; print(p.stand_in_for_drawing())"],
                          capture_output=True, text=True, timeout=60)
    assert real.returncode == 0 and ("cv2" in real.stdout) != installed, real.stdout + real.stderr
