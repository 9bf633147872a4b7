#!/usr/bin/env python3
"""halvo-ctl status against a simulated fleet (prints figures; asserts nothing).

A real nats-server and one light responder process that plays N kiosks (default 200):
it answers discovery with N announcements and each kiosk's "status" request with a
report. The figure is the wall time of `halvo-ctl status` for the whole table.

    bench/fleet_bench.py [--kiosks 200] [--runs 5]
"""
import argparse
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import CTL, NatsServer  # noqa: E402
from natsclient import NatsClient  # noqa: E402


def report(i):
    return json.dumps({"version": "0.1.0", "uptime_s": 3600.0 + i, "machine_id": f"sim{i:04}", "hostname": f"kiosk-{i}",
                       "camera": {"fps": 25.0, "newest_age_s": 0.04, "reconnects": 0},
                       "detector": {"answers_per_s": 28.0, "newest_answer_age_s": 0.03},
                       "frontend": {n: {"connected": True, "since": "2026-12-16T10:00:00Z"}
                                    for n in ("commands", "messages", "landmarks", "video")},
                       "web": {"photos_waiting": 0, "last_error": None}})


def responder(url, n, stop):
    c = NatsClient(url, name="fleet-sim")
    discovery = c.subscribe("quorvin")
    sids = {c.subscribe(f"quorvin.sim{i:04}"): i for i in range(n)}
    c.flush()
    reports = {i: report(i) for i in range(n)}
    while not stop.is_set():
        try:
            sid, subject, reply, payload = c._read_message(0.5)
        except TimeoutError:
            continue
        except ConnectionError:
            return
        if sid == discovery:
            for i in range(n):
                c.publish("quorvin.register", json.dumps({"machine_id": f"sim{i:04}", "hostname": f"kiosk-{i}"}))
        elif sid in sids and reply:
            c.publish(reply, reports[sids[sid]])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiosks", type=int, default=200)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    server = NatsServer()
    stop = threading.Event()
    t = threading.Thread(target=responder, args=(server.url, args.kiosks, stop), daemon=True)
    t.start()
    time.sleep(1)
    try:
        times = []
        for _ in range(args.runs):
            start = time.monotonic()
            r = subprocess.run([str(CTL), "--server", server.url, "--timeout", "1", "status"], capture_output=True,
                               text=True)
            times.append(time.monotonic() - start)
            rows = len(r.stdout.splitlines()) - 1
            if rows != args.kiosks:
                print(f"only {rows} rows: {r.stderr}")
        times.sort()
        print(f"halvo-ctl status, {args.kiosks} simulated kiosks: median {times[len(times) // 2]:.2f} s, "
              f"worst {times[-1]:.2f} s ({args.runs} runs; discovery waits the whole --timeout of 1 s)")
    finally:
        stop.set()
        server.stop()


if __name__ == "__main__":
    main()
