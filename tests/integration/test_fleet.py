"""Four kiosks on one NATS server, each in a network namespace of its own (so each has its
own fixed front-end ports), joined through virtual Ethernet pairs and a bridge that the
test makes and removes. halvo-ctl status reads the fleet at a glance."""
import json
import subprocess

import pytest

from kiosk import CTL, HALVO, Kiosk, NatsServer, wait_for
from network import make_fleet

KIOSKS = 4


@pytest.fixture
def fleet():
    yield from make_fleet(KIOSKS)


def ctl(server, *args, timeout=3):
    return subprocess.run([str(CTL), "--server", server, "--timeout", str(timeout), *args], capture_output=True,
                          text=True, timeout=60)


def rows(out):
    """The table's rows by host: the lines between the header and the blank line before the
    summary of versions."""
    table = out.split("\n\n")[0]
    return {line.split()[0]: line for line in table.splitlines()[1:] if line.strip()}


def test_four_kiosks_at_a_glance(fleet, tmp_path):
    # Narrow but full height: the kiosk's region always ends on row 1078, so a camera needs
    # 1080 rows for any region to fit.
    media = tmp_path / "small.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x1080:rate=10",
                    "-t", "5", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", str(media)],
                   check=True)
    server = NatsServer(address=f"{fleet.subnet}.1")
    senders, kiosks = [], []
    try:
        for i in range(KIOSKS):
            senders.append(subprocess.Popen([*fleet.run_in(i), "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop",
                                             "-1", "-i", str(media), "-c", "copy", "-f", "mpegts",
                                             "udp://127.0.0.1:5000?pkt_size=1316"]))
            folder = tmp_path / f"kiosk{i}"
            folder.mkdir()
            (folder / "machine-id").write_text(f"fleet{i}\n")
            kiosks.append(Kiosk(folder, stream="udp://127.0.0.1:5000", pose="facing", nats=server.url,
                                extra_nats=f'machine_id_file = "{folder / "machine-id"}"\n', prefix=fleet.kiosk_in(i)))
        for i, k in enumerate(kiosks):
            assert k.wait_log(f"Subscribed to quorvin.fleet{i}", 20), k.log()[-2000:]
        healthy = lambda: ctl(server.url, "status").returncode == 0
        assert wait_for(healthy, 30), ctl(server.url, "status").stdout
        status = ctl(server.url, "--json", "status")
        reports = json.loads(status.stdout)
        assert sorted(r["machine_id"] for r in reports) == [f"fleet{i}" for i in range(KIOSKS)]
        assert sorted(r["hostname"] for r in reports) == [f"kiosk-{i + 1}" for i in range(KIOSKS)]
        assert all(r["camera"]["fps"] > 1 and r["detector"]["answers_per_s"] > 1 for r in reports), reports
        table = ctl(server.url, "status")
        print(table.stdout)
        assert sorted(rows(table.stdout)) == [f"kiosk-{i + 1}" for i in range(KIOSKS)]
        assert all(" ok " in line for line in rows(table.stdout).values())
        # Each kiosk's version, and how many run it.
        version = subprocess.run([str(HALVO), "--version"], capture_output=True, text=True).stdout.split()[1]
        assert all(line.split()[1] == version for line in rows(table.stdout).values()), table.stdout
        assert table.stdout.rstrip().splitlines()[-1] == f"versions: {version} on {KIOSKS} ({KIOSKS} kiosks)"
        assert all(r["version"] == version and len(r["revision"]) >= 7 for r in reports), reports

        # A setting sent to one kiosk changes that one only.
        crop = '{"video_left": 16, "video_width": 320, "video_height": 320}'
        assert ctl(server.url, "--machine", "fleet1", "set-config", crop).returncode == 0
        lefts = {}
        for i in range(KIOSKS):
            config = json.loads(ctl(server.url, "--machine", f"fleet{i}", "--json", "config").stdout)
            lefts[i] = config["config"]["video_left"]["value"]
        # The others keep the default's placement on their 640 x 1080 camera (a square of 640 at left 0).
        assert lefts == {0: 0, 1: 16, 2: 0, 3: 0}

        # One kiosk's camera stops: exactly that row turns unhealthy.
        senders[2].kill()
        senders[2].wait()
        stale = lambda: ctl(server.url, "--json", "status")
        assert wait_for(lambda: stale().returncode == 1, 20)
        reports = {r["machine_id"]: r for r in json.loads(stale().stdout)}
        ages = {m: r["camera"]["newest_age_s"] for m, r in reports.items()}
        assert ages["fleet2"] > 5 and all(a < 5 for m, a in ages.items() if m != "fleet2"), ages
        assert "UNHEALTHY" in ctl(server.url, "--machine", "fleet2", "status").stdout
        assert ctl(server.url, "--machine", "fleet0", "status").returncode == 0

        # One kiosk is killed: three rows remain.
        kiosks[3].stop()
        assert wait_for(lambda: len(json.loads(ctl(server.url, "--json", "status").stdout)) == KIOSKS - 1, 10)
    finally:
        for s in senders:
            s.kill()
            s.wait()
        for k in kiosks:
            k.stop()
        server.stop()


class RawNats:
    """A NATS client speaking the protocol itself, signing the server's nonce with a user
    NKey seed (Ed25519): what a thief holding a kiosk's key file could do with it."""

    def __init__(self, host, port, seed, public):
        import base64
        import socket
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        self.sock = socket.create_connection((host, port), timeout=5)
        self.file = self.sock.makefile("rb")
        info = json.loads(self.file.readline().split(b" ", 1)[1])
        raw = base64.b32decode(seed + "=" * (-len(seed) % 8))[2:34]
        signature = Ed25519PrivateKey.from_private_bytes(raw).sign(info["nonce"].encode())
        connect = {"verbose": False, "pedantic": False, "protocol": 1, "name": "thief", "nkey": public,
                   "sig": base64.urlsafe_b64encode(signature).decode().rstrip("=")}
        self.sock.sendall(f"CONNECT {json.dumps(connect)}\r\n".encode())
        assert self.exchange("") == [], "the key was refused"

    def exchange(self, commands):
        """Sends protocol lines and a PING; the server's -ERR lines and messages up to its PONG."""
        self.sock.sendall((commands + "PING\r\n").encode())
        said = []
        for line in self.file:
            if line.startswith(b"PONG"):
                return said
            if line.startswith(b"MSG"):
                said.append(line.decode().strip() + " " + self.file.readline().decode().strip())
            elif not line.startswith(b"PING") and not line.startswith(b"+OK"):
                said.append(line.decode().strip())
        raise AssertionError("the server closed the connection: " + repr(said))


def test_one_kiosks_key_reaches_no_other_kiosk_with_the_generated_permissions(tmp_path, monkeypatch):
    """Two kiosks with keys of their own, on a server set up with halvo-ctl fleet-config's
    block: kiosk A's key cannot ask kiosk B, listen on its subject, answer in its place or
    run discovery; the operator's commands all work."""
    from test_cluster import nkey_pair
    fleet_gen = make_fleet(2)
    fleet = next(fleet_gen)
    keys = [nkey_pair(tmp_path, f"kiosk{i}") for i in range(2)]
    config = subprocess.run([str(CTL), "fleet-config", *(f"fleet{i}={keys[i][1]}" for i in range(2))],
                            capture_output=True, text=True, check=True).stdout
    assert keys[0][1] in config and "quorvin.fleet1" in config
    conf = tmp_path / "nats.conf"
    conf.write_text(config)
    monkeypatch.setenv("HALVO_OPERATOR_PASSWORD", "op-s3cret-pass")
    server = NatsServer(address=f"{fleet.subnet}.1", options=("-c", str(conf)))
    operator = f"nats://operator:op-s3cret-pass@{fleet.subnet}.1:{server.port}"
    media = tmp_path / "small.mp4"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x1080:rate=10",
                    "-t", "5", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", str(media)],
                   check=True)
    kiosks = []
    try:
        for i in range(2):
            folder = tmp_path / f"kiosk{i}"
            folder.mkdir()
            (folder / "machine-id").write_text(f"fleet{i}\n")
            (folder / "kiosk.nk").write_text(keys[i][0] + "\n")
            (folder / "kiosk.nk").chmod(0o600)
            kiosks.append(Kiosk(folder, stream=f"file://{media}", pose="facing", nats=server.url,
                                extra_nats=f'machine_id_file = "{folder / "machine-id"}"\n'
                                           f'nkey_seed_file = "{folder / "kiosk.nk"}"\n', prefix=fleet.kiosk_in(i)))
        for i, k in enumerate(kiosks):
            assert k.wait_log(f"Subscribed to quorvin.fleet{i}", 20), k.log()[-2000:]
        # The operator: discovery, status, a snapshot, both erasures.
        found = [json.loads(line)["machine_id"] for line in ctl(operator, "discover").stdout.splitlines()]
        assert sorted(found) == ["fleet0", "fleet1"]
        assert wait_for(lambda: ctl(operator, "status").returncode == 0, 30), ctl(operator, "status").stdout
        shot = tmp_path / "b.jpg"
        assert ctl(operator, "--machine", "fleet1", "image", str(shot)).returncode == 0 and shot.stat().st_size > 0
        erase = ctl(operator, "--machine", "fleet1", "erase", "--before", "2026-01-01T00:00:00Z", timeout=15)
        assert erase.returncode == 0, erase.stdout + erase.stderr
        erase = ctl(operator, "--machine", "fleet1", "erase", "0b7e5c1a-2f44-4d8e-9a51-7c3f0e2d6b19", timeout=15)
        assert erase.returncode == 0, erase.stdout + erase.stderr
        for command in (["info"], ["config"], ["resolution"], ["debug", "false", "false"],
                        ["set-config", '{"video_left": 0}'], ["app", '{"hello": 1}']):
            done = ctl(operator, "--machine", "fleet1", *command)
            assert done.returncode == 0, (command, done.stdout, done.stderr)

        # Kiosk A's key, in a thief's hands.
        thief = RawNats(f"{fleet.subnet}.1", server.port, *keys[0])
        ask = '{"command":"status","payload":null}'
        refused = {
            "ask kiosk B": thief.exchange(f"PUB quorvin.fleet1 _INBOX.thief {len(ask)}\r\n{ask}\r\n"),
            "listen on kiosk B's subject": thief.exchange("SUB quorvin.fleet1 1\r\n"),
            "listen to every subject": thief.exchange("SUB > 2\r\n"),
            "read the operator's answers": thief.exchange("SUB _INBOX.> 3\r\n"),
            "run discovery": thief.exchange("PUB quorvin 0\r\n\r\n"),
        }
        for what, said in refused.items():
            assert len(said) == 1 and "Permissions Violation" in said[0], (what, said)
        # What its own kiosk does stays allowed: its announcement, its own subject.
        assert thief.exchange("PUB quorvin.register 2\r\n{}\r\n") == []
        assert thief.exchange("SUB quorvin.fleet0 4\r\n") == []
        # No answer in B's place: B alone answers the operator.
        for _ in range(3):
            assert [r["machine_id"] for r in json.loads(ctl(operator, "--machine", "fleet1", "--json", "status").stdout)] \
                == ["fleet1"]
        # The kiosks' keys are bounded: no warning at their start.
        assert all("lets this kiosk's key" not in k.log() for k in kiosks)
    finally:
        for k in kiosks:
            k.stop()
        server.stop()
        for _ in fleet_gen:
            pass
