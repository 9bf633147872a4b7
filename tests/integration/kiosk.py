"""Helpers for the black-box tests: run the real halvo in a temporary folder and speak its
wire formats on the four front-end ports."""
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("HALVO_BUILD_DIR", ROOT / "build"))
# HALVO_EXE: another halvo than the build's (the one a package installed).
HALVO = Path(os.environ.get("HALVO_EXE") or BUILD / "halvo" / "halvo")
FRONTEND = BUILD / "tools" / "frontend" / "halvo-frontend"
CTL = BUILD / "tools" / "ctl" / "halvo-ctl"
SCRIPTED = ROOT / "detector" / "scripted_detector.py"
# The real pose detectors' virtual environments (the build's HALVO_DETECTOR_VENV and
# HALVO_LEGACY_DETECTOR_VENV): None where the system has no legacy detector (Debian 13).
DETECTOR_VENV = Path(os.environ.get("HALVO_DETECTOR_VENV") or ROOT / ".venv")
_legacy = os.environ.get("HALVO_LEGACY_DETECTOR_VENV", str(ROOT / ".venv-legacy"))
LEGACY_DETECTOR_VENV = Path(_legacy) if _legacy else None
# A cross build's programs run under the user-mode emulator ("qemu-aarch64-static -L ROOT").
EMULATOR = os.environ.get("HALVO_EMULATOR", "").split()
WEBSERVICE = ROOT / "tools" / "webservice" / "webservice.py"
PORTS = {"landmarks": 9000, "video": 8002, "commands": 10000, "messages": 10001}
# The messages a front-end receives on its way through a journey.
ACT_DOWN = b'{"message":"activation","hands_up":false}'
ACT_UP = b'{"message":"activation","hands_up":true}'
CONF_UP = b'{"message":"confirmation","hands_up":true}'
# A sanitizer build (scripts/test.sh): its allocator keeps freed memory in quarantine, so
# resident memory says nothing there; memory is measured in the ordinary build.
SANITIZED = bool(os.environ.get("HALVO_SANITIZER_REPORTS"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def json_lines(path):
    """The JSON lines of a file another process appends to: whole lines only (the writer may
    be in the middle of the next one)."""
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().split("\n")[:-1] if line.strip()]


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


@contextlib.contextmanager
def small_disk(folder, size):
    """A tmpfs of `size` ("8m") mounted on the new folder `folder` (root only; the test is
    skipped where it cannot be mounted), unmounted afterwards."""
    import pytest
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here: " + r.stderr.strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def fill_disk(folder):
    """Fills the file system of `folder` with one file (its path is returned: remove it to
    free the room)."""
    filler = folder / "filler"
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    return filler


def make_media(folder, kind):
    """A generated picture source: 'still' (a 1920x1080 JPEG), 'video' (a looping MP4) or
    'long' (a minute of 640x360 H.264 in an MP4, for stream servers)."""
    folder = Path(folder)
    if kind == "still":
        out = folder / "still.jpg"
        args = ["-f", "lavfi", "-i", "smptebars=size=1920x1080", "-frames:v", "1"]
    elif kind == "long":
        out = folder / "long.mp4"
        args = ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "60", "-c:v", "libx264",
                "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"]
    else:
        out = folder / "clip.mp4"
        args = ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "2", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
    if not out.exists():
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args, str(out)], check=True)
    return out


class Link:
    """A client connection to one of the kiosk's ports."""

    def __init__(self, port, timeout=15.0):
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(None)

    def close(self):
        self.sock.close()

    def read_exact(self, n, timeout):
        self.sock.settimeout(timeout)
        data = bytearray()
        try:
            while len(data) < n:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    return None
                data += chunk
        except (socket.timeout, TimeoutError):
            return None
        return bytes(data)

    def frame(self, timeout=5.0):
        """One length-prefixed frame body, or None on time-out."""
        head = self.read_exact(4, timeout)
        if head is None:
            return None
        (n,) = struct.unpack("<I", head)
        return self.read_exact(n, timeout) if n else b""

    def picture(self, timeout=5.0):
        """One video frame: (header fields, pixel bytes), or None on time-out."""
        head = self.read_exact(24, timeout)
        if head is None:
            return None
        fields = struct.unpack("<6I", head)
        return fields, self.read_exact(fields[1], timeout) if fields[1] else b""

    def send_command(self, body):
        data = json.dumps(body).encode()
        self.sock.sendall(struct.pack("<I", len(data)) + data)


class Kiosk:
    """halvo running in a temporary folder with generated configuration files."""

    def __init__(self, tmp, stream="still", pose="facing", instance=0, web_api_url=None, nats=None,
                 unity_exec=None, debug_mode=False, extra_halvo="", env=None, reset_time=2.5, python="/bin/sh",
                 extra_quorvin="", extra_nats="", prefix=(), detector_prefix="", stderr_env=None,
                 detector_args="", detector=None):
        self.dir = Path(tmp)
        self.pose_file = self.dir / "pose"
        self.requests_file = self.dir / "detector-requests.jsonl"
        self.set_pose(pose)
        script = self.dir / "detector.sh"
        # `detector_prefix`: shell lines run before the detector (a model that loads slowly);
        # `detector_args`: more options of the scripted detector ("--rate 6").
        script.write_text(detector_prefix + f'exec python3 "{SCRIPTED}" --control "{self.pose_file}" '
                                            f'--record "{self.requests_file}" {detector_args}\n')
        if detector:  # `detector`: (python, script) of a real detector in place of the scripted one
            python, script = detector
        if stream in ("still", "video"):
            stream = "file://" + str(make_media(self.dir, stream))
        if unity_exec is None:
            unity_exec = self.dir / "unity.sh"
            unity_exec.write_text("#!/bin/sh\necho started >> \"$(dirname \"$0\")/unity-started\"\n")
            unity_exec.chmod(0o755)
        (self.dir / "halvo.toml").write_text(
            f'stream = "{stream}"\nunity_exec = "{unity_exec}"\npython = "{python}"\nscript = "{script}"\n'
            f"debug_mode = {'true' if debug_mode else 'false'}\nreset_time_seconds = {reset_time}\n{extra_halvo}")
        # Each kiosk keeps its photos (and its outbox) in its own folder.
        self.photo_dir = self.dir / "uploads"
        self.settings_file = self.dir / "settings.json"
        quorvin = (f'instance = {instance}\nphoto_dir = "{self.photo_dir}"\n'
                   f'settings_file = "{self.settings_file}"\n')
        if web_api_url:
            quorvin += f'web_api_url = "{web_api_url}"\n'
        quorvin += extra_quorvin
        if nats:
            quorvin += f'[nats]\nserver = "{nats}"\n{extra_nats}'
        (self.dir / "quorvin.toml").write_text(quorvin)
        self.log_path = self.dir / "halvo.log"
        self.log_file = open(self.log_path, "wb")
        e = dict(os.environ)
        e.setdefault("SPDLOG_LEVEL", "info")
        e.update(env or {})
        # `stderr_env(log_file)`: variables that depend on the log file (JOURNAL_STREAM).
        e.update(stderr_env(self.log_file) if stderr_env else {})
        # `prefix` runs halvo through another command (ip netns exec NAME); a cross build's
        # halvo runs under the emulator.
        self.proc = subprocess.Popen([*prefix, *EMULATOR, str(HALVO)], cwd=self.dir, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, env=e, start_new_session=True)

    def rss_kib(self):
        """halvo's resident memory in KiB."""
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def set_pose(self, pose):
        # Renamed into place: the detector reads the file for every picture and must never
        # see it empty halfway through a write.
        part = self.pose_file.with_name(self.pose_file.name + ".part")
        part.write_text(pose)
        os.replace(part, self.pose_file)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def detector_requests(self):
        """The scripted detector's record of the requests it got."""
        return json_lines(self.requests_file)

    def wait_log(self, text, timeout=15.0):
        return wait_for(lambda: text in self.log(), timeout)

    def count_log(self, text):
        return self.log().count(text)

    def link(self, name, timeout=15.0):
        return Link(PORTS[name], timeout)

    def ready(self, timeout=20.0):
        """Front-end links connected, landmarks flowing (within timeout seconds) and the person
        judged present."""
        commands, messages = self.link("commands"), self.link("messages")
        assert self.wait_for_landmarks(timeout), self.log()[-3000:]
        time.sleep(0.8)  # the presence flag follows the last 500 ms
        return commands, messages

    def wait_for_landmarks(self, timeout=20.0):
        """Waits until the detector answers with a body."""
        link = self.link("landmarks")
        try:
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                body = link.frame(timeout=2)
                if body and json.loads(body)["landmarks"]:
                    return True
            return False
        finally:
            link.close()

    def stop(self):
        # The whole process group: the front-end and detector children too, even when
        # halvo itself has ended already.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=10)
        self.log_file.close()


class Service:
    """The stand-in web service; `port` 0 picks a free one. start() after stop() serves again
    on the same port, appending to the same log."""

    def __init__(self, tmp, *options, port=0):
        self.dir = Path(tmp) / "webservice"
        self.dir.mkdir(exist_ok=True)
        self.log = self.dir / "requests.jsonl"
        self.options = options
        self.port = port
        self.start()

    def start(self):
        self.proc = subprocess.Popen([sys.executable, str(WEBSERVICE), "--port", str(self.port), "--log", str(self.log),
                                      "--photos", str(self.dir / "photos"), *self.options],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.url = re.search(r"http://\S+", line).group(0)
        self.port = int(self.url.rsplit(":", 1)[1])

    def requests(self, path=None):
        return [r for r in json_lines(self.log) if path is None or r["path"] == path]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class NatsServer:
    def __init__(self, port=None, start=True, address="127.0.0.1", options=(), scheme="nats"):
        self.port = port or free_port()
        self.address, self.options = address, options
        self.url = f"{scheme}://{address}:{self.port}"
        self.proc = None
        if start:
            self.start()

    def start(self):
        self.proc = subprocess.Popen(["nats-server", "-a", self.address, "-p", str(self.port), *self.options],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "Server is ready" in line:
                break

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def nats_cluster(size=3):
    """`size` nats-server processes clustered on loopback, each routed to the others."""
    cluster_ports = [free_port() for _ in range(size)]
    nodes = []
    for i in range(size):
        routes = ",".join(f"nats://127.0.0.1:{p}" for j, p in enumerate(cluster_ports) if j != i)
        nodes.append(NatsServer(options=("--cluster_name", "fleet", "--cluster", f"nats://127.0.0.1:{cluster_ports[i]}",
                                         "--routes", routes)))
    return nodes


class RtspServer:
    """The test suite's GStreamer RTSP server, serving `media` at rtsp://127.0.0.1:PORT/test."""

    def __init__(self, media, transport="tcp", port=None):
        self.media, self.transport = media, transport
        self.port = port or free_port()
        self.url = f"rtsp://127.0.0.1:{self.port}/test"
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "support" / "rtsp_server.py"),
                                      str(self.media), str(self.port), self.transport],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if "ready" in line:
                return
        self.stop()
        raise RuntimeError("the RTSP server did not start")

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None
