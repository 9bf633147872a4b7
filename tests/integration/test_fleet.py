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
