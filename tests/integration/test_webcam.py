"""Web cameras without H.264, through a camera in user space: the real FFmpeg Video4Linux2
input, the kiosk's own mode query, and a library loaded with LD_PRELOAD that answers for
/dev/video42 as a USB camera would (tests/support/fake_webcam.c: these machines can load no
kernel module). Each camera gives moving pictures on port 8002 and a photo that reaches the
web service; a camera that goes silent is opened again."""
import json
import os
import subprocess

import pytest

from kiosk import ACT_DOWN, BUILD, wait_for

DEVICE = "//dev/video42"  # what follows "webcam:" in webcam://dev/video42
FAKE = BUILD / "tests" / "support" / "libfake_webcam.so"
# The current Logitech C920 (046d:0892): MJPEG and YUYV, no H.264.
C920 = ("MJPG 1920x1080 30,24,20,15,10;MJPG 1280x720 30,24,20,15;MJPG 640x480 30,20,15;"
        "YUYV 640x480 30,15;YUYV 1920x1080 5")
VGA = "YUYV 320x240 30;YUYV 640x480 30,15"


def frames(folder, modes):
    """The camera's pictures, for each mode: a second of moving colour bars."""
    folder.mkdir(exist_ok=True)
    for mode in modes.split(";"):
        fourcc, size = mode.split()[:2]
        source = ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=20", "-t", "1"]
        if fourcc == "MJPG":
            out = [*source, "-q:v", "5", str(folder / f"mjpg-{size}-%03d.jpg")]
        else:
            out = [*source, "-pix_fmt", "yuyv422", "-f", "rawvideo", str(folder / f"yuyv-{size}.raw")]
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *out], check=True)
    return folder


def webcam_kiosk(kiosk, tmp_path, modes, stream="webcam://dev/video42", silent_after=None, pictures=None,
                 camera=None, **kw):
    """`pictures`: the modes to make pictures for, where `modes` lists ranges; `camera`: more of
    the camera's settings (FAKE_WEBCAM_...)."""
    env = {"LD_PRELOAD": str(FAKE), "FAKE_WEBCAM_DEVICE": DEVICE, "FAKE_WEBCAM_MODES": modes,
           "FAKE_WEBCAM_FRAMES": str(frames(tmp_path / "frames", pictures or modes)),
           # a sanitizer build's runtime would otherwise want to be the first library loaded
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    if silent_after is not None:
        env["FAKE_WEBCAM_SILENT_AFTER"] = str(silent_after)
    env.update({f"FAKE_WEBCAM_{k}": str(v) for k, v in (camera or {}).items()})
    return kiosk(stream=stream, pose="facing", env=env, **kw)


# `region`: the default region the front-end gets (width, top, left): the largest square of
# at most 800 standing on the bottom of the camera's picture, centred.
@pytest.mark.parametrize("modes,stream,chosen,size,region", [
    (C920, "webcam://dev/video42", "MJPEG 1920x1080 at 20/s (the camera offers no H.264)", (1920, 1080),
     (800, 279, 560)),
    (VGA, "webcam://dev/video42", "YUYV 640x480 at 30/s (the camera offers neither H.264 nor MJPEG)", (640, 480),
     (480, 0, 80)),
    (C920, "webcam://dev/video42?format=mjpeg&size=1280x720&rate=30",
     "MJPEG 1280x720 at 30/s (as the stream setting asks)", (1280, 720), (720, 0, 280)),
], ids=["mjpeg", "yuyv", "as-written"])
def test_a_webcam_without_h264_gives_moving_pictures_and_a_photo(kiosk, webservice, tmp_path, modes, stream, chosen,
                                                                 size, region):
    k = webcam_kiosk(kiosk, tmp_path, modes, stream=stream, instance=7, web_api_url=webservice.url)
    commands, messages = k.ready()
    assert k.count_log(f"Web camera /dev/video42: {chosen}") == 1, k.log()[-3000:]
    assert "Cannot find a proper format" not in k.log()
    video = k.link("video")
    seen = set()
    # A picture a fraction of a second apart; the wait for each is the kiosk's own bound for a
    # camera that went silent (5 s, then it is reopened) with room for a loaded machine, and a
    # real stall shows as the reopening it causes.
    for _ in range(30):
        got = video.picture(timeout=15)
        assert got, k.log()[-3000:]
        assert got[0][3:6] == region, got[0]
        seen.add(hash(got[1]))
    assert len(seen) > 5  # moving pictures, not one repeated
    assert "No picture from" not in k.log(), k.log()[-3000:]
    first_picture = "Format YUVJ" if chosen.startswith("MJPEG") else "Format YUYV422"  # MJPEG keeps its full range
    assert k.count_log(first_picture) == 1, k.log()[-3000:]
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "photo"})
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: len(webservice.requests("/api/upload/")) == 1, 20), k.log()[-3000:]
    upload = json.loads(webservice.requests("/api/upload/")[0]["raw"])
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", "-"],
                           input=__import__("base64").b64decode(upload["base64"]), capture_output=True, check=True)
    assert probe.stdout.strip() == b"800,800" or size[1] < 800, probe.stdout  # the region, where the picture has it


def test_a_webcam_that_goes_silent_is_opened_again(kiosk, tmp_path):
    """A camera that stays attached and stops sending (after 40 pictures of each opening): the
    read does not block for ever; after 5 s without a picture the camera is opened again,
    and its pictures come back."""
    k = webcam_kiosk(kiosk, tmp_path, C920, silent_after=40)
    assert k.wait_for_landmarks(20), k.log()[-3000:]
    assert k.wait_log(f"No picture from {DEVICE} for 5 s: reopening the stream", 20), k.log()[-3000:]
    assert k.wait_log(f"Pictures from {DEVICE} again after", 15), k.log()[-3000:]
    assert k.wait_log(f"No picture from {DEVICE} for 5 s: reopening the stream", 20)  # silent again, and again
    assert k.proc.poll() is None


# What the driver takes can differ from what is asked: the kiosk says what it got.
@pytest.mark.parametrize("modes,pictures,stream,lines", [
    # libcamera's V4L2 layer (libcamerify, a Raspberry Pi camera): a range of sizes and no
    # frame intervals; the rate is asked for and read back.
    ("YUYV 320x240-1280x720/16x8 -", "YUYV 1280x720 -", "webcam://dev/video42",
     ["Web camera /dev/video42: YUYV 1280x720 at 20/s (the camera offers neither H.264 nor MJPEG)",
      "Web camera /dev/video42 gives YUYV 1280x720 at 20/s"]),
    # A size it rounds to its own and a rate it does not have.
    ("MJPG 1920x1088 30", None, "webcam://dev/video42?format=mjpeg&size=1920x1080&rate=20",
     ["Web camera /dev/video42 gives MJPEG 1920x1088 at 30/s, not the MJPEG 1920x1080 at 20/s asked for"]),
    # A fractional rate.
    ("MJPG 1280x720 30000/1001,15", None, "webcam://dev/video42",
     ["Web camera /dev/video42: MJPEG 1280x720 at 29.97/s (the camera offers no H.264)",
      "Web camera /dev/video42 gives MJPEG 1280x720 at 29.97/s"]),
], ids=["libcamerify", "rounded", "fractional"])
def test_the_mode_the_camera_gives_is_logged_and_shown(kiosk, tmp_path, modes, pictures, stream, lines):
    k = webcam_kiosk(kiosk, tmp_path, modes, stream=stream, pictures=pictures)
    assert k.wait_for_landmarks(30), k.log()[-3000:]
    for line in lines:
        assert k.count_log(line) == 1, (line, k.log()[-3000:])
    assert "no mode the kiosk can read" not in k.log()
    assert k.link("video").picture(timeout=10)


def test_an_unplugged_webcam_is_closed_at_once_and_found_again_at_its_node(kiosk, tmp_path):
    """Unplugged after 40 pictures and plugged in again a second later: the kernel gives the
    camera its old node only if nothing holds that node open, so the kiosk closes at once."""
    k = webcam_kiosk(kiosk, tmp_path, C920, camera={"UNPLUG_AFTER": 40, "REPLUG_MS": 1000})
    assert k.wait_log("Web camera /dev/video42 is gone (unplugged)", 30), k.log()[-3000:]
    assert k.wait_log(f"Pictures from {DEVICE} again after", 20), k.log()[-3000:]
    assert k.link("video").picture(timeout=10)


def test_a_webcam_slowed_by_dim_light_is_named_once(kiosk, tmp_path):
    """After 60 pictures the camera sends 7 a second while its driver still says 20."""
    k = webcam_kiosk(kiosk, tmp_path, C920, camera={"DARK_AFTER": 60, "DARK_RATE": 7})
    assert k.wait_log("Web camera /dev/video42 delivers", 40), k.log()[-3000:]
    assert k.count_log("well under the 20/s of its mode") == 1, k.log()[-3000:]


def test_check_lists_the_modes_and_the_one_taken_and_a_mistake_stops_the_start(tmp_path):
    from kiosk import HALVO
    env = dict(os.environ, LD_PRELOAD=str(FAKE), FAKE_WEBCAM_DEVICE=DEVICE, FAKE_WEBCAM_MODES=C920,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    toml = 'stream = "{}"\nunity_exec = "/bin/true"\npython = "/bin/sh"\nscript = "/dev/null"\n'
    (tmp_path / "halvo.toml").write_text(toml.format("webcam://dev/video42"))
    check = subprocess.run([str(HALVO), "--check"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)
    assert "stream.mode = MJPEG 1920x1080: 30, 24, 20, 15, 10/s" in check.stdout, check.stdout
    assert "stream.mode = YUYV 640x480: 30, 15/s" in check.stdout
    assert "stream.takes = MJPEG 1920x1080 at 20/s (the camera offers no H.264)" in check.stdout
    (tmp_path / "halvo.toml").write_text(toml.format("webcam://dev/video42?colour=red"))
    check = subprocess.run([str(HALVO), "--check"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)
    assert check.returncode != 0 and "unknown key `colour`" in check.stdout + check.stderr, check.stdout
    start = subprocess.run([str(HALVO)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)
    assert start.returncode != 0 and "unknown key `colour`" in start.stderr, start.stderr[-2000:]
    # A Raspberry Pi camera through libcamera's V4L2 layer lists no rates: it can be read.
    env["FAKE_WEBCAM_MODES"] = "YUYV 320x240-1280x720/16x8 -"
    (tmp_path / "halvo.toml").write_text(toml.format("webcam://dev/video42"))
    check = subprocess.run([str(HALVO), "--check"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=30)
    assert "stream.mode = YUYV 1280x720: rates not listed" in check.stdout, check.stdout
    assert "no mode the kiosk can read" not in check.stdout
    assert "stream.takes = YUYV 1280x720 at 20/s" in check.stdout, check.stdout
