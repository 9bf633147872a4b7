"""Debug mode in a real X server (Xvfb): what the window shows, and Escape."""
import os
import shutil
import subprocess
import time

import pytest

from kiosk import wait_for

# No session bus: SDL would otherwise try to start one, which can hang the window's start.
NO_BUS = "unix:path=/nonexistent/bus"

@pytest.fixture
def xserver():
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed (scripts/deps.sh installs it)")
    # Xvfb picks a free display number itself and writes it on the pipe.
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1080x1920x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    proc.kill()
    proc.wait()


def screenshot(display, path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                    "1080x1920", "-i", display, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", str(path)],
                   check=True)
    data = path.read_bytes()
    return lambda x, y: tuple(data[(y * 1080 + x) * 3:(y * 1080 + x) * 3 + 3])


def lasting_window(env, timeout=20):
    """The kiosk's window once it stays: SDL replaces the first window it opens by another of
    the same name when the renderer needs another kind of window."""
    end = time.monotonic() + timeout
    while True:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "Quorvin"], env=env, capture_output=True,
                               text=True, check=True, timeout=20).stdout.split()
        time.sleep(0.5)
        again = subprocess.run(["xdotool", "search", "--name", "Quorvin"], env=env, capture_output=True,
                               text=True, timeout=20).stdout.split()
        if len(found) == 1 and found == again:
            return found[0]
        assert time.monotonic() < end, f"the window did not stay: {found}, then {again}"


def close(rgb, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


def test_debug_window(kiosk, xserver, tmp_path):
    k = kiosk(stream="still", pose="facing", debug_mode=True, unity_exec="/nonexistent/unity",
              env={"DISPLAY": xserver, "DBUS_SESSION_BUS_ADDRESS": NO_BUS})
    assert k.wait_log("Start worker 'is_person' thread")
    assert wait_for(lambda: len(k.requests_file.read_text().splitlines()) > 5 if k.requests_file.exists() else False,
                    20)
    time.sleep(1.0)
    px = screenshot(xserver, tmp_path / "shot.rgb")
    assert close(px(900, 300), (0, 0, 0), 10)            # black background above the square
    assert not close(px(100, 1300), (0, 0, 0), 30)       # the colour bars, scaled into the square
    assert close(px(648, 690), (255, 255, 255), 30)      # the left shoulder's joint dot
    assert close(px(50, 50), (255, 0, 0), 30)            # status square: no hand up
    label = [px(x, y) for x in range(150, 450) for y in range(160, 220)]
    assert sum(close(p, (255, 255, 255), 30) for p in label) > 100  # "0.00 / 0.00" around (300, 160)
    k.set_pose("left_up")
    assert wait_for(lambda: close(screenshot(xserver, tmp_path / "shot2.rgb")(50, 50), (0, 255, 0), 30), 10)
    if os.environ.get("HALVO_SCREENSHOT_OUT"):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                        "1080x1920", "-i", xserver, "-frames:v", "1", "-vf", "scale=360:640",
                        os.environ["HALVO_SCREENSHOT_OUT"]], check=True)
    assert not (k.dir / "unity-started").exists()  # the front-end is not started in debug mode
    # Without a window manager, focusing can fail on a loaded machine: the key is sent again
    # until the kiosk has ended.
    for _ in range(5):
        subprocess.run(["xdotool", "search", "--sync", "--name", "Quorvin", "windowfocus", "--sync", "key", "Escape"],
                       env={**os.environ, "DISPLAY": xserver}, timeout=20)
        if wait_for(lambda: k.proc.poll() is not None, 3):
            break
    if k.proc.wait(timeout=10) != 0:
        print(k.log()[-3000:])  # pytest shows it with the failure below
    assert k.proc.wait(timeout=10) == 0
    assert "INFO halvo Exited successfully" in k.log()


def test_a_click_in_a_smaller_window_lands_under_the_pointer(kiosk, xserver, tmp_path):
    k = kiosk(stream="", debug_mode=True, unity_exec="/nonexistent/unity",
              env={"DISPLAY": xserver, "DBUS_SESSION_BUS_ADDRESS": NO_BUS})
    assert k.wait_log("Start worker 'is_person' thread")
    env = {**os.environ, "DISPLAY": xserver}
    window = lasting_window(env)
    # Half the drawing size: SDL scales the drawing and the pointer's positions by one half.
    subprocess.run(["xdotool", "windowsize", "--sync", window, "540", "960"], env=env, check=True, timeout=20)
    time.sleep(0.5)
    subprocess.run(["xdotool", "mousemove", "--window", window, "270", "480", "click", "1"], env=env, check=True,
                   timeout=20)
    assert k.wait_log("Clicked")
    time.sleep(0.3)
    px = screenshot(xserver, tmp_path / "click.rgb")
    assert close(px(270, 480), (0, 255, 0), 40), px(270, 480)  # the trail's dot, under the pointer
    assert not close(px(538, 958), (0, 255, 0), 40)            # not at the doubly scaled place
