#!/usr/bin/env python3
"""The cameras integrators bring, side by side in one run (prints figures; asserts nothing):
H.264, H.265 and MJPEG network cameras over RTSP, MJPEG over HTTP, an H.264 camera on its
side (rotation 90) against the same camera mounted straight, and an MJPEG web camera through
the camera in user space (tests/support/fake_webcam.c). Each is a 1080p camera at 25
pictures a second; the kiosk runs with the scripted detector and a front-end reading port
8002. For each: pictures a second that reach the front-end, and halvo's CPU a picture, over
--seconds (default 20).

    bench/camera_bench.py [--seconds 20] [--only h264,h265,...]
HALVO_BUILD_DIR names another build to measure (a "before": its H.264 camera, the others it
may not read).

    bench/camera_bench.py --behind [--seconds 20] [--cores 1,0.5]
A 4K H.265 camera at 25 pictures a second over RTSP, with halvo held to a share of the CPU
(a cgroup's CPU quota: 1 is one core's time, 0.5 half of it; run as root): the pictures a
second that reach the front-end, halvo's memory growth over --seconds, and what the picture's
age comes to: once the camera stops, for how long and how many pictures still arrive (each
of them was that much behind the camera).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from kiosk import BUILD, Kiosk, free_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
RTSP_SERVER = ROOT / "tests" / "support" / "rtsp_server.py"
HTTP_CAMERA = ROOT / "tests" / "support" / "http_camera.py"
FAKE_WEBCAM = BUILD / "tests" / "support" / "libfake_webcam.so"


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def media(folder):
    """A minute of 1080p at 25/s in each form a camera sends it."""
    source = ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "60"]
    ffmpeg(*source, "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p",
           str(folder / "h264.mp4"))
    ffmpeg(*source, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-g", "50",
           "-pix_fmt", "yuv420p", "-tag:v", "hvc1", str(folder / "h265.mp4"))
    ffmpeg(*source, "-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p", str(folder / "mjpeg.mov"))
    (folder / "jpegs").mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "2", "-q:v", "5",
           str(folder / "jpegs" / "%03d.jpg"))
    (folder / "webcam").mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "2", "-q:v", "5",
           str(folder / "webcam" / "mjpg-1920x1080-%03d.jpg"))


def server(folder, kind):
    """The camera: (its stream setting, its process, extra settings and environment)."""
    port = free_port()
    if kind in ("h264", "h265", "mjpeg", "h264-turned"):
        file, codec = {"h264": ("h264.mp4", "h264"), "h265": ("h265.mp4", "h265"), "mjpeg": ("mjpeg.mov", "jpeg"),
                       "h264-turned": ("h264.mp4", "h264")}[kind]
        proc = subprocess.Popen(["/usr/bin/python3", str(RTSP_SERVER), str(folder / file), str(port), "tcp", codec],
                                stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()
        extra = "rotation = 90\n" if kind == "h264-turned" else ""
        return f"rtsp://127.0.0.1:{port}/test", proc, extra, {}
    if kind == "http":
        proc = subprocess.Popen(["/usr/bin/python3", str(HTTP_CAMERA), str(folder / "jpegs"), str(port), "25"],
                                stdout=subprocess.PIPE, text=True)
        proc.stdout.readline()
        return f"http://127.0.0.1:{port}/video.mjpg", proc, "", {}
    env = {"LD_PRELOAD": str(FAKE_WEBCAM), "FAKE_WEBCAM_DEVICE": "//dev/video42",
           "FAKE_WEBCAM_MODES": "MJPG 1920x1080 25", "FAKE_WEBCAM_FRAMES": str(folder / "webcam")}
    return "webcam://dev/video42", None, "", env


def measure(folder, kind, seconds):
    stream, proc, extra, env = server(folder, kind)
    with tempfile.TemporaryDirectory() as tmp:
        k = Kiosk(tmp, stream=stream, pose="facing", extra_halvo=extra, env=env)
        stop = threading.Event()
        count = [0]

        def read(link):
            while not stop.is_set():
                if link.picture(timeout=1):
                    count[0] += 1
        try:
            video = k.link("video")
            k.wait_for_landmarks(30)
            threading.Thread(target=read, args=(video,), daemon=True).start()
            time.sleep(3)
            c0, t0, p0 = cpu_seconds(k.proc.pid), time.monotonic(), count[0]
            time.sleep(seconds)
            elapsed, cpu, pictures = time.monotonic() - t0, cpu_seconds(k.proc.pid) - c0, count[0] - p0
            return pictures / elapsed, 1000 * cpu / max(1, pictures)
        finally:
            stop.set()
            k.stop()
            if proc:
                proc.kill()


def cpu_cgroup(share):
    """A cgroup that holds its processes to `share` of one core's time (v2 or v1)."""
    name = f"halvo-bench-{os.getpid()}-{int(share * 1000)}"
    unified = Path("/sys/fs/cgroup/cgroup.controllers")
    if unified.exists():
        group = Path("/sys/fs/cgroup") / name
        group.mkdir()
        (group / "cpu.max").write_text(f"{int(share * 100000)} 100000")
    else:
        group = Path("/sys/fs/cgroup/cpu") / name
        group.mkdir()
        (group / "cpu.cfs_period_us").write_text("100000")
        (group / "cpu.cfs_quota_us").write_text(str(int(share * 100000)))
    return group


def measure_behind(folder, share, seconds):
    port = free_port()
    camera = subprocess.Popen(["/usr/bin/python3", str(RTSP_SERVER), str(folder / "h265-4k.mp4"), str(port), "tcp",
                               "h265"], stdout=subprocess.PIPE, text=True)
    camera.stdout.readline()
    group = cpu_cgroup(share)
    with tempfile.TemporaryDirectory() as tmp:
        k = Kiosk(tmp, stream=f"rtsp://127.0.0.1:{port}/test", pose="facing")
        stop = threading.Event()
        arrivals = []

        def read(link):
            while not stop.is_set():
                if link.picture(timeout=1):
                    arrivals.append(time.monotonic())
        try:
            (group / "cgroup.procs").write_text(str(k.proc.pid))
            video = k.link("video", timeout=60)
            threading.Thread(target=read, args=(video,), daemon=True).start()
            wait_for = time.monotonic() + 60
            while not arrivals and time.monotonic() < wait_for:
                time.sleep(0.2)
            time.sleep(3)
            r0, t0, n0 = k.rss_kib(), time.monotonic(), len(arrivals)
            time.sleep(seconds)
            elapsed, pictures, grown = time.monotonic() - t0, len(arrivals) - n0, (k.rss_kib() - r0) / 1024
            camera.kill()
            stopped = time.monotonic()
            while time.monotonic() - max([stopped, *arrivals[-1:]]) < 3:
                time.sleep(0.1)
            after = [a for a in arrivals if a > stopped]
            tail = (after[-1] - stopped) if after else 0.0
            warned = k.count_log("Decoding cannot keep up with the camera")
            return pictures / elapsed, grown, len(after), tail, warned
        finally:
            stop.set()
            k.stop()
            camera.kill()
            for _ in range(50):
                try:
                    group.rmdir()
                    break
                except OSError:
                    time.sleep(0.1)


def behind(args):
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-t", str(args.seconds + 25), "-c:v", "libx265",
               "-preset", "ultrafast", "-x265-params", "log-level=error", "-g", "50", "-pix_fmt", "yuv420p",
               "-tag:v", "hvc1", str(folder / "h265-4k.mp4"))
        print(f"{'4K H.265 at 25/s, halvo held to':<32} {'pictures/s':>10} {'memory growth':>14} "
              f"{'after the camera stops':>24} {'warning':>8}", flush=True)
        for share in (float(c) for c in args.cores.split(",")):
            rate, grown, count, tail, warned = measure_behind(folder, share, args.seconds)
            print(f"{f'{share:g} core':<32} {rate:>10.1f} {grown:>10.1f} MiB {count:>8} pictures in {tail:>4.1f} s "
                  f"{warned:>8}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--only", default="h264,h265,mjpeg,http,h264-turned,webcam")
    parser.add_argument("--behind", action="store_true", help="the 4K H.265 camera on a share of the CPU")
    parser.add_argument("--cores", default="1,0.5")
    args = parser.parse_args()
    if args.behind:
        behind(args)
        return
    names = {"h264": "H.264 over RTSP", "h265": "H.265 over RTSP", "mjpeg": "MJPEG over RTSP",
             "http": "MJPEG over HTTP", "h264-turned": "H.264 over RTSP, on its side (rotation 90)",
             "webcam": "MJPEG web camera (user-space device)"}
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        media(folder)
        print(f"{'camera (1080p, 25/s)':<44} {'pictures/s':>10} {'CPU a picture':>14}", flush=True)
        for kind in args.only.split(","):
            rate, cpu = measure(folder, kind, args.seconds)
            print(f"{names[kind]:<44} {rate:>10.1f} {cpu:>11.2f} ms", flush=True)


if __name__ == "__main__":
    main()
