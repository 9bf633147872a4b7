"""Remote control of a running kiosk through a real nats-server and halvo-ctl."""
import json
import subprocess

from kiosk import CTL


def ctl(server, *args):
    return subprocess.run([str(CTL), "--server", server.url, "--timeout", "2", *args], capture_output=True, text=True,
                          timeout=30)


def test_snapshot_and_identity_while_the_journey_runs(kiosk, nats_server, tmp_path):
    k = kiosk(stream="still", pose="facing", instance=3, nats=nats_server.url)
    commands = k.link("commands")
    assert k.wait_log("Subscribed to quorvin.")
    commands.send_command({"command": "activation"})
    assert k.wait_for_landmarks()
    found = ctl(nats_server, "discover")
    assert found.returncode == 0, found.stderr
    kiosk_id = json.loads(found.stdout.splitlines()[0])
    assert list(kiosk_id) == ["machine_id", "hostname"]
    info = ctl(nats_server, "info")
    assert json.loads(info.stdout) == {"instance": 3, "machine_name": kiosk_id["hostname"]}
    shot = tmp_path / "shot.jpg"
    image = ctl(nats_server, "--machine", kiosk_id["machine_id"], "image", str(shot))
    assert image.returncode == 0, image.stderr
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            str(shot)], capture_output=True, text=True, check=True)
    assert probe.stdout.strip() == "960,540"
    names = [line.split("'")[1] for line in k.log().splitlines() if "Start worker '" in line]
    assert names[0] == "nats"
    assert k.proc.poll() is None


def test_unreachable_server_leaves_the_kiosk_running(kiosk):
    k = kiosk(stream="still", nats="nats://127.0.0.1:1")
    assert k.wait_log("Error connecting to nats.")
    assert k.wait_for_landmarks()
    assert k.proc.poll() is None
