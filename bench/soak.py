#!/usr/bin/env python3
"""A long run of the demo setup, to show that memory stays flat and nothing is lost
(prints figures; asserts nothing):

  - halvo runs with a looping 1080p clip as its camera, the scripted detector playing
    visitors, halvo-frontend driving the journey and the stand-in web service;
  - resident memory, open descriptors and threads of halvo at 10 minutes, every 10 minutes
    after (printed as the run goes) and at the end;
  - journeys, photos confirmed and photos delivered (each uuid once);
  - with --outage MINUTES the web service is stopped that long in the middle of the run;
  - with --stream FILE the camera is that clip, looped (a portrait camera's 1080 x 1920, say).

    bench/soak.py [--minutes 120] [--outage 10] [--stream FILE]
"""
import argparse
import json
import os
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import FRONTEND, Kiosk, Service, free_port  # noqa: E402

VISITOR = ["facing"] * 12 + ["left_up"] * 6 + ["facing"] * 6 + ["left_up"] * 6 + ["facing"] * 16 + ["away"] * 8


def figures(pid):
    status = Path(f"/proc/{pid}/status").read_text().splitlines()
    value = lambda key: int(next(l for l in status if l.startswith(key)).split()[1])
    return {"rss_mib": value("VmRSS:") / 1024, "threads": value("Threads:"), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--outage", type=float, default=0, help="minutes without the web service, in the middle")
    parser.add_argument("--stream", type=Path, help="a clip to loop as the camera, in place of the 1080p test clip")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        svc = Service(tmp, port=free_port())
        stream = f"file://{args.stream.resolve()}" if args.stream else "video"
        k = Kiosk(tmp, stream=stream, pose="facing", instance=1, web_api_url=svc.url, unity_exec=FRONTEND,
                  env={"DISPLAY": "", "SPDLOG_LEVEL": "info"})
        outage_start = (args.minutes - args.outage) / 2 * 60
        outage_end = outage_start + args.outage * 60
        marks = {}
        down = False
        try:
            start = time.monotonic()
            i = 0
            while (elapsed := time.monotonic() - start) < args.minutes * 60:
                k.set_pose(VISITOR[i % len(VISITOR)])
                i += 1
                time.sleep(0.25)
                minute = int(elapsed // 600) * 10
                if minute and f"{minute} min" not in marks:
                    marks[f"{minute} min"] = f = figures(k.proc.pid)
                    print(f"{minute} min: resident {f['rss_mib']:.1f} MiB, {f['fds']} descriptors, "
                          f"{f['threads']} threads", flush=True)
                if args.outage and not down and outage_start <= elapsed < outage_end:
                    svc.stop()
                    down = True
                    print(f"web service stopped at {elapsed / 60:.1f} min", flush=True)
                if down and elapsed >= outage_end:
                    svc.start()
                    down = False
                    print(f"web service started again at {elapsed / 60:.1f} min", flush=True)
                if k.proc.poll() is not None:
                    print("halvo ended:", k.log()[-3000:])
                    return 1
            marks["end"] = figures(k.proc.pid)
            k.set_pose("nobody")
            log = k.log()
            confirmed = log.count("Command recv: Confirmation") - log.count("No captured photo")
            journeys = log.count("step: confirmation")
            deadline = time.monotonic() + 600  # deliveries after an outage take a few back-off rounds
            while time.monotonic() < deadline:
                if len(svc.requests("/api/upload/")) >= confirmed and not os.listdir(k.photo_dir / "outbox"):
                    break
                time.sleep(2)
            uuids = Counter(json.loads(r["raw"])["uuid"] for r in svc.requests("/api/upload/"))
            twice = sum(1 for n in uuids.values() if n > 1)
            first = marks.get("10 min", marks["end"])
            last = marks["end"]
            print(f"run: {args.minutes:g} min" + (f", web service stopped for {args.outage:g} min" if args.outage else ""))
            for name, f in marks.items():
                print(f"  {name}: resident {f['rss_mib']:.1f} MiB, {f['fds']} descriptors, {f['threads']} threads")
            print(f"  resident memory {100 * (last['rss_mib'] - first['rss_mib']) / first['rss_mib']:+.1f} %, descriptors "
                  f"{last['fds'] - first['fds']:+d}, threads {last['threads'] - first['threads']:+d} (10 min to end)")
            print(f"  journeys {journeys}, photos confirmed {confirmed}, photos delivered {sum(uuids.values())} "
                  f"({len(uuids)} uuids, {twice} delivered twice), waiting {len(os.listdir(k.photo_dir / 'outbox'))}")
        finally:
            k.stop()
            svc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
