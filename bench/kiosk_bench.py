#!/usr/bin/env python3
"""Whole-kiosk figures (prints them; asserts nothing):

  - CPU of the halvo process while the polling phase runs, with a still-picture source and
    the scripted detector, measured from /proc over 10 s;
  - the same with the looped clip as the camera, the live view off, on with nobody
    watching, and on with one viewer reading its video and event streams (--view);
  - the CPU cost of Prometheus's scrape (--metrics): the looped clip with the live view on,
    scraped every second (/metrics) or not, in interleaved rounds; and the scrape's size
    and time;
  - the camera's cost (--camera): a looped 25 fps clip, 1080p and 2160p, with a front-end
    reading port 8002: pictures per second that reach it and halvo's CPU, per second and
    per picture, over --seconds (default 20; 60 shows the clip's pace);
  - resident memory of halvo running the demo setup (looping clip, visitor timeline,
    halvo-frontend, stand-in web service) after 1 minute and after --minutes minutes.

Run it after a build: bench/kiosk_bench.py [--minutes 10] [--skip-memory] [--view] [--metrics]
[--camera [--seconds 20]]; HALVO_BUILD_DIR names another build to measure (a "before").
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import FRONTEND, Kiosk, Service  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def polling_cpu():
    with tempfile.TemporaryDirectory() as tmp:
        k = Kiosk(tmp, stream="still", pose="facing")
        try:
            commands = k.link("commands")
            k.wait_for_landmarks()
            commands.send_command({"command": "activation"})
            time.sleep(2)
            c0, t0 = cpu_seconds(k.proc.pid), time.monotonic()
            time.sleep(10)
            share = (cpu_seconds(k.proc.pid) - c0) / (time.monotonic() - t0)
            print(f"polling phase, still picture + scripted detector: halvo CPU {100 * share:.1f} % of one core")
        finally:
            k.stop()


def watch(url, counts, key, stop):
    with urllib.request.urlopen(url, timeout=10) as r:
        while not stop.is_set():
            chunk = r.read1(65536)
            if not chunk:
                return
            counts[key] += chunk.count(b"--halvoframe") if key == "pictures" else chunk.count(b"event: pose")


def view_cpu(seconds=20):
    view = '[view]\nlisten = "127.0.0.1:8090"\n'
    for label, extra, viewer in (("live view off", "", False), ("live view on, nobody watching", view, False),
                                 ("live view on, one viewer", view, True)):
        with tempfile.TemporaryDirectory() as tmp:
            k = Kiosk(tmp, stream="video", pose="facing", extra_quorvin=extra)
            stop = threading.Event()
            counts = {"pictures": 0, "events": 0}
            try:
                commands = k.link("commands")
                k.wait_for_landmarks()
                commands.send_command({"command": "activation"})
                if viewer:
                    for path, key in (("video.mjpg", "pictures"), ("events", "events")):
                        threading.Thread(target=watch, args=("http://127.0.0.1:8090/" + path, counts, key, stop),
                                         daemon=True).start()
                time.sleep(3)
                c0, t0, p0 = cpu_seconds(k.proc.pid), time.monotonic(), dict(counts)
                time.sleep(seconds)
                elapsed = time.monotonic() - t0
                share = (cpu_seconds(k.proc.pid) - c0) / elapsed
                extra_text = ""
                if viewer:
                    extra_text = (f" (the viewer got {(counts['pictures'] - p0['pictures']) / elapsed:.1f} pictures/s, "
                                  f"{(counts['events'] - p0['events']) / elapsed:.1f} pose events/s)")
                print(f"polling phase, looped 1080p clip, {label}: halvo CPU {100 * share:.1f} % of one core"
                      + extra_text, flush=True)
            finally:
                stop.set()
                k.stop()


def scraper(stop, times, sizes):
    while not stop.is_set():
        t0 = time.monotonic()
        with urllib.request.urlopen("http://127.0.0.1:8090/metrics", timeout=5) as r:
            sizes.append(len(r.read()))
        times.append(time.monotonic() - t0)
        stop.wait(1.0)


def metrics_cpu(rounds=3, seconds=15):
    view = '[view]\nlisten = "127.0.0.1:8090"\n'
    shares = {False: [], True: []}
    times, sizes = [], []
    for _ in range(rounds):
        for scraped in (False, True):
            with tempfile.TemporaryDirectory() as tmp:
                k = Kiosk(tmp, stream="video", pose="facing", extra_quorvin=view)
                stop = threading.Event()
                try:
                    commands = k.link("commands")
                    k.wait_for_landmarks()
                    commands.send_command({"command": "activation"})
                    if scraped:
                        threading.Thread(target=scraper, args=(stop, times, sizes), daemon=True).start()
                    time.sleep(3)
                    c0, t0 = cpu_seconds(k.proc.pid), time.monotonic()
                    time.sleep(seconds)
                    shares[scraped].append((cpu_seconds(k.proc.pid) - c0) / (time.monotonic() - t0))
                finally:
                    stop.set()
                    k.stop()
    median = lambda xs: sorted(xs)[len(xs) // 2]
    off, on = median(shares[False]), median(shares[True])
    print(f"looped 1080p clip, live view on: halvo CPU {100 * off:.1f} % of one core unscraped, "
          f"{100 * on:.1f} % scraped every second (difference {100 * (on - off):+.2f} points; medians of {rounds})")
    print(f"scrape: {median(sizes)} bytes, median {1000 * median(times):.2f} ms, worst {1000 * max(times):.2f} ms "
          f"({len(times)} scrapes)")


def reader(link, counts, stop):
    while not stop.is_set():
        if link.picture(timeout=1):
            counts["pictures"] += 1


def camera_cpu(seconds):
    for size in ("1920x1080", "3840x2160"):
        with tempfile.TemporaryDirectory() as tmp:
            clip = Path(tmp) / "clip.mp4"
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc2=size={size}:rate=25", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
                            "-pix_fmt", "yuv420p", str(clip)], check=True)
            k = Kiosk(tmp, stream=f"file://{clip}", pose="facing")
            stop = threading.Event()
            counts = {"pictures": 0}
            try:
                video = k.link("video")
                k.wait_for_landmarks()
                threading.Thread(target=reader, args=(video, counts, stop), daemon=True).start()
                time.sleep(3)
                c0, t0, p0 = cpu_seconds(k.proc.pid), time.monotonic(), counts["pictures"]
                time.sleep(seconds)
                elapsed = time.monotonic() - t0
                cpu = cpu_seconds(k.proc.pid) - c0
                rate = (counts["pictures"] - p0) / elapsed
                print(f"looped {size} clip at 25 fps, front-end on port 8002: {rate:.2f} pictures/s over {seconds} s, "
                      f"halvo CPU {100 * cpu / elapsed:.1f} % of one core, {1000 * cpu / max(1, counts['pictures'] - p0):.2f} ms "
                      f"a picture", flush=True)
            finally:
                stop.set()
                k.stop()


def memory(minutes):
    with tempfile.TemporaryDirectory() as tmp:
        svc = Service(tmp)
        k = Kiosk(tmp, stream="video", pose="facing", instance=1, web_api_url=svc.url, unity_exec=FRONTEND,
                  env={"DISPLAY": ""})
        visitor = ["facing"] * 12 + ["left_up"] * 6 + ["facing"] * 6 + ["left_up"] * 6 + ["facing"] * 16 + ["away"] * 8
        try:
            start = time.monotonic()
            marks = {}
            i = 0
            while time.monotonic() - start < minutes * 60:
                k.set_pose(visitor[i % len(visitor)])
                i += 1
                time.sleep(0.25)
                elapsed = time.monotonic() - start
                if 60 <= elapsed and "1" not in marks:
                    marks["1"] = rss_kib(k.proc.pid)
                if k.proc.poll() is not None:
                    print("halvo ended:", k.log()[-2000:])
                    return
            end_rss = rss_kib(k.proc.pid)
            photos = len(svc.requests("/api/upload/"))
            print(f"resident memory: {marks['1'] / 1024:.1f} MiB after 1 min, {end_rss / 1024:.1f} MiB after "
                  f"{minutes} min ({100 * (end_rss - marks['1']) / marks['1']:+.1f} %), {photos} photos uploaded")
        finally:
            k.stop()
            svc.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--view", action="store_true", help="CPU with the live view off, idle and watched")
    parser.add_argument("--metrics", action="store_true", help="CPU with /metrics scraped every second or not")
    parser.add_argument("--camera", action="store_true", help="pictures/s and CPU with a looped 1080p and 2160p clip")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    if args.camera:
        camera_cpu(args.seconds)
        return
    polling_cpu()
    if args.view:
        view_cpu()
    if args.metrics:
        metrics_cpu()
    if not args.skip_memory:
        memory(args.minutes)


if __name__ == "__main__":
    main()
