#!/usr/bin/env python3
"""The kiosk at a small board's detector rate (prints figures; asserts nothing).

A Raspberry Pi 5 runs MediaPipe's pose model at about 6 answers a second; a desktop at 25.
For each rate the scripted detector is slowed to it (--rate), the camera is a looped
1920 x 1080 clip at 25 pictures a second, and a front-end holds the message link:

  - reaction: from the moment the visitor's hand goes up (the detector's pose changes) to
    the {"message":"activation","hands_up":true} on port 10001, median and 95th percentile
    over --raises raises held until seen;
  - halvo's CPU per camera picture (1080p), from /proc and the camera's picture counter;
  - the share of raises seen, for raises held 0.25, 0.35, 0.5 and 1 s (--tries each).

Run it after a build: bench/detector_rate_bench.py [--rates 25,6] [--raises 20] [--tries 20];
HALVO_BUILD_DIR names another build to measure.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import ACT_DOWN, ACT_UP, Kiosk  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
VIEW = '[view]\nlisten = "127.0.0.1:8090"\n'
HOLDS = (0.25, 0.35, 0.5, 1.0)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def pictures():
    with urllib.request.urlopen("http://127.0.0.1:8090/metrics", timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("halvo_camera_pictures_total "):
                return float(line.split()[1])
    return 0.0


def wait_message(messages, want, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = messages.frame(timeout=max(0.01, end - time.monotonic()))
        if m == want:
            return time.monotonic()
    return None


def measure(rate, raises, tries):
    with tempfile.TemporaryDirectory() as tmp:
        k = Kiosk(tmp, stream="video", pose="facing", extra_quorvin=VIEW, detector_args=f"--rate {rate}")
        try:
            commands, messages = k.ready()
            commands.send_command({"command": "activation"})
            assert messages.frame() == ACT_DOWN
            c0, p0 = cpu_seconds(k.proc.pid), pictures()
            reactions = []
            for _ in range(raises):
                time.sleep(0.4)
                k.set_pose("left_up")
                up = time.monotonic()
                seen = wait_message(messages, ACT_UP, 3)
                k.set_pose("facing")
                if seen:
                    reactions.append(seen - up)
                wait_message(messages, ACT_DOWN, 3)
            cpu = (cpu_seconds(k.proc.pid) - c0) / max(1.0, pictures() - p0)
            shares = {}
            for hold in HOLDS:
                seen = 0
                for _ in range(tries):
                    time.sleep(0.5)
                    k.set_pose("left_up")
                    time.sleep(hold)
                    k.set_pose("facing")
                    if wait_message(messages, ACT_UP, 1.0):
                        seen += 1
                        wait_message(messages, ACT_DOWN, 3)
                shares[hold] = seen / tries
            return reactions, cpu, shares
        finally:
            k.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rates", default="25,6")
    parser.add_argument("--raises", type=int, default=20)
    parser.add_argument("--tries", type=int, default=20)
    args = parser.parse_args()
    print(f"{'answers/s':>9} {'reaction median':>16} {'p95':>8} {'CPU a picture':>14}  " +
          "  ".join(f"seen @{h:.2f} s" for h in HOLDS))
    for rate in (float(r) for r in args.rates.split(",")):
        reactions, cpu, shares = measure(rate, args.raises, args.tries)
        q = statistics.quantiles(reactions, n=20) if len(reactions) > 1 else reactions * 19
        print(f"{rate:>9.0f} {1000 * statistics.median(reactions):>13.0f} ms {1000 * q[18]:>5.0f} ms "
              f"{1000 * cpu:>11.2f} ms  " + "  ".join(f"{100 * shares[h]:>11.0f} %" for h in HOLDS))


if __name__ == "__main__":
    main()
