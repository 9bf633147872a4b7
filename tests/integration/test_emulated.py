"""A cross build's kiosk (arm64) under the user-mode emulator, with this machine's peers on
loopback: the stand-in web service, a real nats-server, the scripted detector. One
visitor's journey reaches the web service, and the build's own halvo-ctl (emulated too)
reads the kiosk's status."""
import base64
import json
import subprocess

import pytest

from kiosk import ACT_DOWN, CONF_UP, CTL, EMULATOR, HALVO, wait_for

pytestmark = pytest.mark.skipif(not EMULATOR, reason="for a cross build (HALVO_EMULATOR names the emulator)")
MACHINE = "emulated42"


def test_a_visitors_photo_reaches_the_web_service_and_the_fleet_sees_the_kiosk(kiosk, webservice, nats_server,
                                                                               tmp_path):
    kind = subprocess.run(["file", "-L", str(HALVO)], capture_output=True, text=True, check=True).stdout
    print(kind.strip())
    assert "ARM aarch64" in kind
    (tmp_path / "machine-id").write_text(MACHINE + "\n")
    k = kiosk(stream="still", pose="facing", instance=7, web_api_url=webservice.url, nats=nats_server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    commands, messages = k.ready()
    commands.send_command({"command": "activation"})
    assert messages.frame(timeout=15) == ACT_DOWN
    commands.send_command({"command": "photo"})
    k.set_pose("left_up")
    assert messages.frame(timeout=15) == CONF_UP
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: webservice.requests("/api/upload/"), 60), k.log()[-3000:]
    upload = json.loads(webservice.requests("/api/upload/")[0]["raw"])
    jpeg = base64.b64decode(upload["base64"])
    assert jpeg[:2] == b"\xff\xd8" and len(jpeg) > 10_000
    events = [json.loads(r["raw"])["event"] for r in webservice.requests("/api/games/tracking/")]
    assert events[:2] == ["start", "photo"]

    def status():
        r = subprocess.run([*EMULATOR, str(CTL), "--server", nats_server.url, "--machine", MACHINE, "--timeout", "5",
                            "--json", "status"], capture_output=True, text=True, timeout=60)
        return json.loads(r.stdout)[0] if r.returncode in (0, 1) and r.stdout.startswith("[") else None

    report = wait_for(status, 60, step=1)
    assert report and report["machine_id"] == MACHINE, k.log()[-2000:]
    print("status under the emulator:", json.dumps(report["camera"]), json.dumps(report["detector"]))
    assert k.proc.poll() is None
