#!/usr/bin/env python3
"""How slow may the web service answer for a given visitor rate? (prints figures; asserts nothing)

The kiosk delivers its records strictly one at a time, in the order made: a journey is a
"start" event, a "photo" event and the photo's upload, three requests, and the next one
waits for the answer to the one before. For each answer time D (the stand-in web service's
--delay), the kiosk is given a backlog of --journeys journeys at once; the time from the
first request to the last answer, divided by the journeys, is the time one journey takes
to deliver. A kiosk keeps up when a visitor comes no more often than that: the table prints
the fastest visitor rate each answer time sustains, and the answer time a service must hold
for a visitor every 18 s.

Run it after a build: bench/delivery_bench.py [--journeys 6] [--delays 0,0.25,0.5,1,2];
HALVO_BUILD_DIR names another build to measure.
"""
import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from kiosk import ACT_DOWN, Kiosk, Service, wait_for  # noqa: E402

REQUESTS_PER_JOURNEY = 3  # "start", "photo", the upload


def journey(commands, messages):
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "photo"})
    commands.send_command({"command": "confirmation"})


def measure(delay, journeys):
    """Seconds one journey takes to deliver with answers that take `delay` s."""
    with tempfile.TemporaryDirectory() as tmp:
        service = Service(tmp, "--delay", str(delay))
        k = Kiosk(tmp, stream="video", pose="facing", instance=7, web_api_url=service.url)
        try:
            commands, messages = k.ready()
            for _ in range(journeys):
                journey(commands, messages)

            def records():
                return [r for r in service.requests() if r["path"] in ("/api/games/tracking/", "/api/upload/")]

            if not wait_for(lambda: len(records()) >= journeys * REQUESTS_PER_JOURNEY,
                            journeys * REQUESTS_PER_JOURNEY * (delay + 2) + 30):
                sys.exit(f"only {len(records())} requests arrived: {k.log()[-2000:]}")
            last = records()[-1]
            uploads = [json.loads(r["raw"])["uuid"] for r in records() if r["path"] == "/api/upload/"]
            assert len(set(uploads)) == journeys
            first = records()[0]["time"]
            # The last request is answered `delay` s after it came.
            return (last["time"] + delay - first) / journeys
        finally:
            k.stop()
            service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--journeys", type=int, default=6)
    parser.add_argument("--delays", default="0,0.25,0.5,1,2")
    args = parser.parse_args()
    delays = [float(d) for d in args.delays.split(",")]
    print(f"{'answer time':>12} {'per journey':>12} {'overhead/request':>17} {'keeps up with a visitor every':>31}")
    overheads = []
    for d in delays:
        per_journey = measure(d, args.journeys)
        overhead = per_journey / REQUESTS_PER_JOURNEY - d
        overheads.append(overhead)
        print(f"{d:>10.2f} s {per_journey:>10.2f} s {1000 * overhead:>14.0f} ms {per_journey:>29.2f} s")
    overhead = max(overheads)
    for every in (18, 30, 60):
        need = every / REQUESTS_PER_JOURNEY - overhead
        print(f"a visitor every {every} s: the service must answer within {need:.1f} s a request on average")


if __name__ == "__main__":
    main()
