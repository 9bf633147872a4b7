#!/usr/bin/env python3
"""The live view under a flood from its network (prints figures; asserts nothing).

1. Stalls, over HTTPS: 100 TLS handshakes stopped after the client's hello and 100
   connections stopped halfway through their head, held open, and 20 new ones of each kind
   a second for --seconds. An operator's request (GET /healthz with the token) is timed 40
   times without the flood and 40 times in it; the camera's and detector's rates are read
   from the kiosk's health report before and during.
2. Long heads, over plain HTTP: 8 clients sending complete 15 KB request heads, one
   connection after another, for --seconds: halvo's CPU (per cent of one core) and the heads
   answered a second.

    bench/view_bench.py [--seconds 10]
HALVO_BUILD_DIR names another build to measure (a "before").
"""
import argparse
import json
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
from kiosk import Kiosk  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
TOKEN = "bench-token-0123456789"
PORT = 8090


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def certificate(folder):
    cert, key = folder / "view.pem", folder / "view.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=kiosk", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def timed_request(context, scheme):
    start = time.monotonic()
    request = urllib.request.Request(f"{scheme}://127.0.0.1:{PORT}/healthz",
                                     headers={"Authorization": "Bearer " + TOKEN})
    try:
        with urllib.request.urlopen(request, context=context, timeout=30) as r:
            r.read()
    except urllib.error.HTTPError as e:  # 503: unhealthy, answered all the same
        e.read()
    except Exception:  # noqa: BLE001 (refused or no answer: counted as the whole wait)
        pass
    return (time.monotonic() - start) * 1000


def totals(context):
    """(time, camera pictures, detector answers) from /metrics."""
    request = urllib.request.Request(f"https://127.0.0.1:{PORT}/metrics", headers={"Authorization": "Bearer " + TOKEN})
    found = {}
    for _ in range(10):  # a view that drops requests under the flood is asked again
        try:
            with urllib.request.urlopen(request, context=context, timeout=30) as r:
                for line in r.read().decode().splitlines():
                    for name in ("halvo_camera_pictures_total", "halvo_detector_answers_total"):
                        if line.startswith(name + " "):
                            found[name] = float(line.split()[-1])
            return (time.monotonic(), found.get("halvo_camera_pictures_total", 0.0),
                    found.get("halvo_detector_answers_total", 0.0))
        except OSError:
            time.sleep(0.5)
    return None


def rates(first, last):
    if not first or not last:
        return float("nan"), float("nan")
    dt = last[0] - first[0]
    return (last[1] - first[1]) / dt, (last[2] - first[2]) / dt


def stalled_hello(context):
    raw = socket.create_connection(("127.0.0.1", PORT))
    raw.setblocking(False)
    tls = context.wrap_socket(raw, server_hostname="127.0.0.1", do_handshake_on_connect=False)
    try:
        tls.do_handshake()
    except (ssl.SSLWantReadError, ssl.SSLError, OSError):
        pass
    return tls


def stalled_head(context):
    try:
        tls = context.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=10),
                                  server_hostname="127.0.0.1")
        tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        return tls
    except OSError:
        return None


def stalls(folder, seconds):
    cert, key = certificate(folder)
    view = f'[view]\nlisten = "127.0.0.1:{PORT}"\ntoken = "{TOKEN}"\ncertificate = "{cert}"\nkey = "{key}"\n'
    context = ssl.create_default_context(cafile=str(cert))
    k = Kiosk(folder, stream="video", pose="facing", extra_quorvin=view)
    held, stop = [], threading.Event()
    try:
        k.wait_for_landmarks(30)
        start = totals(context)
        quiet = [timed_request(context, "https") for _ in range(40)]
        time.sleep(max(0.0, 5 - (time.monotonic() - start[0])))
        calm = totals(context)
        for _ in range(100):
            held.append(stalled_hello(context))
        for _ in range(100):
            held.append(stalled_head(context))

        def more():
            while not stop.is_set():
                for _ in range(20):
                    held.append(stalled_hello(context))
                    held.append(stalled_head(context))
                time.sleep(1)
        threading.Thread(target=more, daemon=True).start()
        time.sleep(2)
        flood_start = totals(context)
        flooded, end = [], time.monotonic() + seconds
        while time.monotonic() < end:
            flooded.append(timed_request(context, "https"))
            time.sleep(0.2)
        flood_end = totals(context)
    finally:
        stop.set()
        for s in held:
            if s:
                s.close()
        k.stop()
    return quiet, flooded, rates(start, calm), rates(flood_start, flood_end)


def long_heads(folder, seconds):
    view = f'[view]\nlisten = "127.0.0.1:{PORT}"\ntoken = "{TOKEN}"\n'
    k = Kiosk(folder, stream="video", pose="facing", extra_quorvin=view)
    head = (b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN.encode() +
            b"\r\nX-Pad: " + b"a" * 15000 + b"\r\n\r\n")
    stop, answered = threading.Event(), [0]

    def client():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
                    s.sendall(head)
                    if s.recv(16):
                        answered[0] += 1
            except OSError:
                time.sleep(0.01)
    try:
        k.wait_for_landmarks(30)
        threads = [threading.Thread(target=client, daemon=True) for _ in range(8)]
        for t in threads:
            t.start()
        time.sleep(1)
        c0, t0, a0 = cpu_seconds(k.proc.pid), time.monotonic(), answered[0]
        time.sleep(seconds)
        elapsed = time.monotonic() - t0
        return 100 * (cpu_seconds(k.proc.pid) - c0) / elapsed, (answered[0] - a0) / elapsed
    finally:
        stop.set()
        k.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        quiet, flooded, before, during = stalls(Path(tmp), args.seconds)

    def line(name, values):
        values = sorted(values)
        return (f"{name:<44} median {statistics.median(values):7.1f} ms, 95th {values[int(0.95 * len(values)) - 1]:7.1f}"
                f" ms, worst {values[-1]:7.1f} ms")
    print(line("operator's request, no flood", quiet))
    print(line("operator's request, 100+100 stalled, +20+20/s", flooded))
    print(f"camera {before[0]:.1f} -> {during[0]:.1f} pictures/s, detector {before[1]:.1f} -> {during[1]:.1f} answers/s")
    with tempfile.TemporaryDirectory() as tmp:
        cpu, heads = long_heads(Path(tmp), args.seconds)
    print(f"15 KB heads from 8 clients: halvo {cpu:.0f} % of one core, {heads:.0f} heads answered a second, "
          f"{10 * cpu / max(heads, 1):.2f} ms of CPU a head")


if __name__ == "__main__":
    main()
