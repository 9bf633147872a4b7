"""Remote control of a running kiosk through a real nats-server and halvo-ctl."""
import json
import subprocess
import time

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


def make_certificates(folder):
    """A certificate authority, a server certificate for localhost signed by it, and
    another authority that signed nothing, made with openssl."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=halvo test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (folder / "san.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        "server.pem", "-days", "2", "-extfile", "san.cnf")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem", "-days", "2",
        "-subj", "/CN=another CA")


def test_tls_to_the_nats_server_verifies_the_server(kiosk, tmp_path):
    from kiosk import NatsServer
    certs = tmp_path / "certs"
    certs.mkdir()
    make_certificates(certs)
    server = NatsServer(address="127.0.0.1", scheme="tls",
                        options=("--tls", "--tlscert", str(certs / "server.pem"), "--tlskey", str(certs / "server.key")))
    url = f"tls://localhost:{server.port}"
    try:
        (tmp_path / "machine-id").write_text("tls42\n")
        ids = f'machine_id_file = "{tmp_path / "machine-id"}"\nreconnect_wait_ms = 200\n'
        trusted = kiosk(stream="still", nats=url, extra_nats=ids + f'ca_file = "{certs / "ca.pem"}"\n')
        assert trusted.wait_log("Connected to nats at " + url, 10), trusted.log()[-2000:]
        info = subprocess.run([str(CTL), "--server", url, "--ca", str(certs / "ca.pem"), "--machine", "tls42",
                               "--timeout", "2", "info"], capture_output=True, text=True, timeout=30)
        assert info.returncode == 0 and json.loads(info.stdout)["instance"] == 0, info.stderr
        refused = subprocess.run([str(CTL), "--server", url, "--ca", str(certs / "other.pem"), "info"],
                                 capture_output=True, text=True, timeout=30)
        assert refused.returncode == 1 and "unable to get local issuer certificate" in refused.stderr
        trusted.stop()

        wrong = kiosk(stream="still", nats=url, extra_nats=ids + f'ca_file = "{certs / "other.pem"}"\n')
        assert wrong.wait_log("Error connecting to nats. " + url, 10)
        assert "unable to get local issuer certificate" in wrong.log()
        time.sleep(1)  # still trying, still running, nothing connected
        assert wrong.proc.poll() is None and "Connected to nats" not in wrong.log()
    finally:
        server.stop()
