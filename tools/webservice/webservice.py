#!/usr/bin/env python3
"""A stand-in for the kiosk's web service (standard library only).

Serves the five paths the kiosk posts to, answers uploads with a ResponseData
({"id": n, "url": ...}) whose URL serves the photo, appends every request as one JSON
line to a log file, stores uploaded JPEGs, and lists them on a page at /.

    webservice.py [--host 127.0.0.1] [--port 8000] [--log requests.jsonl]
                  [--photos DIR] [--fail-status CODE] [--no-url] [--negative-id] [--silent]
                  [--silent-uploads] [--deep-id DEPTH] [--huge-answer MIB]
                  [--delay SECONDS] [--answer-rate BYTES_PER_S] [--slow-path PATH]
                  [--lose-upload-answers N] [--refuse PATH:N:STATUS[:stored]] [--refuse-file FILE]

--port 0 picks a free port; the first line printed is "listening on http://HOST:PORT".
Failure modes for tests: --fail-status answers every POST with that status,
--no-url leaves "url" out of upload answers, --negative-id answers "id": -1,
--silent accepts requests and never answers (--silent-uploads: photo uploads only), --deep-id answers uploads with an "id"
nested DEPTH arrays deep, --huge-answer answers every POST with a body of MIB mebibytes
(streamed, so the stand-in itself stays small). A slow service: --delay waits that long
before every answer; --answer-rate sends every answer at that many bytes a second (padded
to 40 KiB with spaces, as a bad uplink would deliver it: at 2 KB/s an answer takes 20 s);
--slow-path makes only the answers on that path slow (/api/upload/, /api/games/tracking/).
--lose-upload-answers N stores the first N photo uploads and closes their connections without
an answer, as a lost answer looks to the kiosk. A service that refuses: --refuse PATH:N:STATUS
(repeatable; PATH "*" for every path) answers the first N requests of that path with STATUS,
storing nothing, or, with ":stored", after storing what they carry (a proxy that fails on the
way back); --refuse-file FILE answers every POST with the status written in FILE for as long
as FILE exists (a service being redeployed: the test creates and removes the file). Refused
requests are logged with "refused": STATUS.

Uploads carry an Idempotency-Key header, one for each confirmed photo: the same key again (a
delivery tried again) is answered as the first and stores nothing; a new key for a uuid
already stored (a retake in the same session) replaces that photo. Without the header the
uuid is the key. Tracking events carry one too: the same key again is logged with
"duplicate": true and answered as the first, and counts as stored once.
"""
import argparse
import base64
import html
import json
import os
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATHS = ("/api/games/tracking/", "/api/email/", "/api/upload/", "/api/tracking/heartbeat/")
FINISH = re.compile(r"^/api/upload/([^/]+)/finish/$")


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()  # a photo's id and its log line are taken together
        self.next_id = 1
        self.by_uuid = {}  # a photo's uuid -> its id
        self.by_key = {}  # an upload's Idempotency-Key -> the id it was given
        self.answers_to_lose = args.lose_upload_answers
        self.event_keys = set()  # the Idempotency-Keys of the tracking events stored
        # [path, how many more to refuse, status, after storing]
        self.refusals = []
        for rule in args.refuse:
            parts = rule.split(":")
            self.refusals.append([parts[0], int(parts[1]), int(parts[2]), parts[3:] == ["stored"]])
        os.makedirs(args.photos, exist_ok=True)

    def refusal(self, path):
        """(status, after storing) for a request of `path` that is to be refused, or None."""
        with self.lock:
            if self.args.refuse_file:
                try:
                    with open(self.args.refuse_file) as f:
                        return int(f.read().strip() or "503"), False
                except (OSError, ValueError):
                    pass
            for rule in self.refusals:
                if rule[0] in ("*", path) and rule[1] > 0:
                    rule[1] -= 1
                    return rule[2], rule[3]
            return None

    def log(self, entry):
        # The whole line in one write, not in 8 KiB pieces (an upload's line is hundreds of
        # kilobytes); a reader polling the log still takes only lines that end in a newline.
        line = (json.dumps(entry, sort_keys=True) + "\n").encode()
        with self.lock:
            with open(self.args.log, "ab") as f:
                f.write(line)

    def new_id(self):
        with self.lock:
            n = self.next_id
            self.next_id += 1
            return n

    def photo_id(self, uuid, key):
        """(id, what) for an upload: what is "new", "duplicate" (nothing to store) or
        "replaced" (stored over the photo of the same uuid).

        With an Idempotency-Key header, the key tells one upload from another: the same key
        again is a delivery tried again (a kiosk killed after the upload and before it noted
        the answer) and gets the first answer; a new key for a uuid already stored is a new
        photo of that session (a retake) and replaces the first. Without one, the uuid is the
        key, as kiosks of earlier versions expect."""
        with self.lock:
            if key is None:
                key = ("uuid", uuid)
            if uuid is not None and key in self.by_key:
                return self.by_key[key], "duplicate"
            if uuid is not None and uuid in self.by_uuid:
                n, what = self.by_uuid[uuid], "replaced"
            else:
                n, what = self.next_id, "new"
                self.next_id += 1
            if uuid is not None:
                self.by_uuid[uuid] = n
                self.by_key[key] = n
            return n, what


def make_handler(state):
    args = state.args

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def slow(self):
            return self.command == "POST" and (not args.slow_path or self.path == args.slow_path)

        def answer(self, status, body, content_type="application/json"):
            data = body if isinstance(body, bytes) else body.encode()
            slow = args.answer_rate and self.slow()
            if slow:
                data = data.ljust(40960)
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not slow:
                self.wfile.write(data)
                return
            step = max(1, args.answer_rate // 10)
            try:
                for at in range(0, len(data), step):
                    self.wfile.write(data[at:at + step])
                    self.wfile.flush()
                    time.sleep(step / args.answer_rate)
            except OSError:
                pass  # the client gave up

        def base(self):
            host, port = self.server.server_address[:2]
            return f"http://{host}:{port}"

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
            entry = {"path": self.path, "content_type": self.headers.get("Content-Type"),
                     "raw": raw.decode("utf-8", "replace"), "time": time.time()}
            photo = None
            refused = state.refusal(self.path)
            if refused:
                entry["refused"] = refused[0]
            if self.path == "/api/games/tracking/":
                entry["idempotency_key"] = self.headers.get("Idempotency-Key")
            with state.lock:  # the log's order is the order in which the requests came
                if refused and not refused[1]:
                    pass  # refused before storing anything
                elif self.path == "/api/games/tracking/" and self.headers.get("Idempotency-Key"):
                    key = self.headers.get("Idempotency-Key")
                    if key in state.event_keys:
                        entry["duplicate"] = True
                    state.event_keys.add(key)
                elif self.path == "/api/upload/" and isinstance(body, dict) and isinstance(body.get("base64"), str):
                    uuid = body.get("uuid") if isinstance(body.get("uuid"), str) else None
                    key = self.headers.get("Idempotency-Key")
                    n, what = state.photo_id(uuid, key)
                    photo = f"{n}.jpg"
                    if what != "duplicate":
                        with open(os.path.join(args.photos, photo), "wb") as f:
                            f.write(base64.b64decode(body["base64"]))
                    if what != "new":
                        entry[what] = True
                    entry["photo"] = photo
                    entry["idempotency_key"] = key
                state.log(entry)
            if refused:
                return self.answer(refused[0], '{"error":"refused for the test"}')
            if photo is not None:
                with state.lock:
                    lose = state.answers_to_lose > 0
                    state.answers_to_lose -= lose
                if lose:
                    self.close_connection = True
                    return None
            if args.delay and self.slow():
                time.sleep(args.delay)
            if args.silent or (args.silent_uploads and self.path == "/api/upload/"):
                time.sleep(3600)
                return
            if args.fail_status:
                return self.answer(args.fail_status, "error")
            if args.huge_answer:
                size = args.huge_answer << 20
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b" " * 65536
                try:
                    for _ in range(size // len(chunk)):
                        self.wfile.write(chunk)
                except OSError:
                    pass  # the client stopped reading
                return None
            if args.deep_id and self.path == "/api/upload/":
                return self.answer(200, '{"id":' + "[" * args.deep_id + "]" * args.deep_id + ',"url":"u"}')
            if self.path == "/api/upload/":
                if photo is None:
                    return self.answer(400, '{"error":"no base64 photo"}')
                n = int(photo.split(".")[0])
                reply = {"id": -1 if args.negative_id else n}
                if not args.no_url:
                    reply["url"] = f"{self.base()}/photos/{photo}"
                return self.answer(200, json.dumps(reply))
            m = FINISH.match(self.path)
            if m:
                return self.answer(200, json.dumps({"id": int(m.group(1)) if m.group(1).isdigit() else 0,
                                                    "url": f"{self.base()}/photos/{m.group(1)}.jpg"}))
            if self.path in PATHS:
                return self.answer(200, "{}")
            return self.answer(404, '{"error":"unknown path"}')

        def do_GET(self):
            if self.path.startswith("/photos/"):
                name = os.path.basename(self.path)
                path = os.path.join(args.photos, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        return self.answer(200, f.read(), "image/jpeg")
                return self.answer(404, "not found", "text/plain")
            if self.path == "/":
                photos = sorted((p for p in os.listdir(args.photos) if p.endswith(".jpg")),
                                key=lambda p: int(p.split(".")[0]) if p.split(".")[0].isdigit() else 0)
                items = "".join(f'<li><a href="/photos/{html.escape(p)}"><img src="/photos/{html.escape(p)}" '
                                f'width="200"></a> {html.escape(p)}</li>' for p in reversed(photos))
                page = (f"<!doctype html><title>halvo photos</title><h1>Photos received: {len(photos)}</h1>"
                        f"<ul>{items}</ul>")
                return self.answer(200, page, "text/html; charset=utf-8")
            return self.answer(404, "not found", "text/plain")

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--log", default="requests.jsonl")
    parser.add_argument("--photos", default="photos")
    parser.add_argument("--fail-status", type=int, default=0)
    parser.add_argument("--no-url", action="store_true")
    parser.add_argument("--negative-id", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--silent-uploads", action="store_true")
    parser.add_argument("--deep-id", type=int, default=0)
    parser.add_argument("--huge-answer", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--answer-rate", type=int, default=0)
    parser.add_argument("--slow-path", default="")
    parser.add_argument("--lose-upload-answers", type=int, default=0)
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--refuse-file", default="")
    args = parser.parse_args()
    state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), make_handler(state))
    server.daemon_threads = True
    host, port = server.server_address[:2]
    print(f"listening on http://{host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
