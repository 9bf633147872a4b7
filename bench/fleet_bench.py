#!/usr/bin/env python3
"""halvo-ctl status against a simulated fleet (prints figures; asserts nothing).

A real nats-server (with --cluster: three clustered on loopback) and light responders
that play N kiosks (default 1000), spread over the nodes: each answers discovery with its
kiosks' announcements and each kiosk's "status" request with a report. The figure is the
wall time of `halvo-ctl status` for the whole table, given every node's address.

    bench/fleet_bench.py [--kiosks 1000] [--runs 5] [--cluster]
"""
import argparse
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import CTL, NatsServer, nats_cluster  # noqa: E402
from natsclient import NatsClient  # noqa: E402


def report(i):
    return json.dumps({"version": "0.1.0", "uptime_s": 3600.0 + i, "machine_id": f"sim{i:04}", "hostname": f"kiosk-{i}",
                       "camera": {"fps": 25.0, "newest_age_s": 0.04, "reconnects": 0},
                       "detector": {"answers_per_s": 28.0, "newest_answer_age_s": 0.03},
                       "frontend": {n: {"connected": True, "since": "2026-12-16T10:00:00Z"}
                                    for n in ("commands", "messages", "landmarks", "video")},
                       "web": {"photos_waiting": 0, "last_error": None}})


def responder(url, kiosks, stop):
    c = NatsClient(url, name="fleet-sim")
    discovery = c.subscribe("quorvin")
    sids = {c.subscribe(f"quorvin.sim{i:04}"): i for i in kiosks}
    c.flush()
    reports = {i: report(i) for i in kiosks}
    while not stop.is_set():
        try:
            sid, subject, reply, payload = c._read_message(0.5)
        except TimeoutError:
            continue
        except ConnectionError:
            return
        if sid == discovery:
            for i in kiosks:
                c.publish("quorvin.register", json.dumps({"machine_id": f"sim{i:04}", "hostname": f"kiosk-{i}"}))
        elif sid in sids and reply:
            c.publish(reply, reports[sids[sid]])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kiosks", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cluster", action="store_true", help="three clustered nodes instead of one server")
    args = parser.parse_args()
    servers = nats_cluster(3) if args.cluster else [NatsServer()]
    stop = threading.Event()
    for k, server in enumerate(servers):
        kiosks = range(k, args.kiosks, len(servers))  # spread over the nodes
        threading.Thread(target=responder, args=(server.url, kiosks, stop), daemon=True).start()
    time.sleep(2)
    urls = ",".join(s.url for s in servers)
    try:
        times = []
        for _ in range(args.runs):
            start = time.monotonic()
            r = subprocess.run([str(CTL), "--server", urls, "--timeout", "1", "status"], capture_output=True,
                               text=True)
            times.append(time.monotonic() - start)
            rows = len(r.stdout.splitlines()) - 1
            if rows != args.kiosks:
                print(f"only {rows} rows: {r.stderr}")
        times.sort()
        where = "a three-node cluster" if args.cluster else "one server"
        print(f"halvo-ctl status, {args.kiosks} simulated kiosks on {where}: median {times[len(times) // 2]:.2f} s, "
              f"worst {times[-1]:.2f} s ({args.runs} runs; discovery waits the whole --timeout of 1 s)")
    finally:
        stop.set()
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
