"""Remote control of a running kiosk through a real nats-server and halvo-ctl."""
import json
import os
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


def test_an_erased_photo_never_reaches_the_service_and_leaves_no_byte(kiosk, nats_server, tmp_path):
    """Two visitors' photos wait while the web service is down; one visitor asks for theirs
    to be erased: it is gone from the outbox and the live view, and after a restart and the
    service's return only the other one arrives. At the end of the event everything made
    before it goes, delivered or not, and the answer says the service keeps its copies."""
    import datetime
    import os
    import urllib.error
    import urllib.request

    from kiosk import ACT_DOWN, Service, free_port, wait_for

    (tmp_path / "service").mkdir()
    service = Service(tmp_path / "service", port=free_port())
    url = service.url
    service.stop()
    settings = dict(stream="video", pose="facing", instance=7, web_api_url=url, nats=nats_server.url,
                    extra_quorvin='[view]\nlisten = "127.0.0.1:8090"\n')

    def waiting(k):
        return [n[30:-4] for n in sorted(os.listdir(k.photo_dir / "outbox")) if n.endswith(".jpg")]

    def holding(folder, text):
        return [str(p) for p in folder.rglob("*") if p.is_file() and (text in p.name or text.encode() in p.read_bytes())]

    def last_photo():
        try:
            with urllib.request.urlopen("http://127.0.0.1:8090/photo.jpg", timeout=5) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    try:
        k = kiosk(**settings)
        commands, messages = k.ready()
        assert k.wait_log("Subscribed to quorvin.")
        for _ in range(2):
            commands.send_command({"command": "activation"})
            assert messages.frame() == ACT_DOWN
            commands.send_command({"command": "photo"})
            commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: len(waiting(k)) == 2, 10), os.listdir(k.photo_dir / "outbox")
        kept, asked = waiting(k)
        assert ctl(nats_server, "debug", "false", "true").returncode == 0  # the view shows the last photo
        watching = urllib.request.urlopen("http://127.0.0.1:8090/events", timeout=5)  # the view publishes
        assert wait_for(lambda: last_photo() == 200, 10)
        erased = ctl(nats_server, "erase", asked)
        assert erased.returncode == 0, erased.stderr
        assert erased.stdout.startswith("kiosk ") and "erased 1 photo\n" in erased.stdout, erased.stdout
        assert k.wait_log(f"Erased on request the photos of {asked}: 1 (0 delivered before)")
        assert waiting(k) == [kept] and holding(k.photo_dir, asked) == []
        assert last_photo() == 404  # the live view let go of it
        watching.close()
        nothing = ctl(nats_server, "--json", "erase", "0f0e0d0c-0b0a-4908-8706-050403020100")
        assert json.loads(nothing.stdout) == {"erased": 0, "delivered_before": 0, "on_their_way": 0}
        refused = ctl(nats_server, "erase", "visitor@example.org")
        assert refused.returncode == 1 and '"uuid" is not a photo' in refused.stderr, refused.stderr
        assert "visitor@example.org" not in k.log()

        k.stop()  # killed: the erasure holds after a restart
        k = kiosk(**settings)
        k.ready()
        service.start()
        heard = lambda: [json.loads(r["raw"])["uuid"] for r in service.requests("/api/upload/")]  # noqa: E731
        assert wait_for(lambda: heard() == [kept] and waiting(k) == [], 30), (heard(), k.log()[-2000:])
        assert k.wait_log("Subscribed to quorvin.")
        end = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)).isoformat()
        event_end = ctl(nats_server, "--json", "erase", "--before", end)
        answer = json.loads(event_end.stdout)
        assert answer["erased"] == 1 and answer["delivered_before"] == 1, answer
        assert "ask there" in answer["note"]
        assert [p for p in k.photo_dir.rglob("*.jpg")] == []
        time.sleep(1)
        assert heard() == [kept]  # the erased photo never reached the service
    finally:
        service.stop()


def test_an_erase_of_the_future_is_refused_and_later_visitors_photos_arrive(kiosk, nats_server, webservice, tmp_path):
    """A mistyped year is refused by halvo-ctl before it is sent, and by the kiosk by its own
    clock when another client sends it; an erasure up to a few seconds ahead (the clocks
    differ a little) never takes a photo made after it was asked for."""
    import datetime

    from kiosk import ACT_DOWN, wait_for
    from natsclient import NatsClient

    kiosk_dir_id = "future42"
    (tmp_path / "machine-id").write_text(kiosk_dir_id + "\n")
    k = kiosk(stream="video", pose="facing", instance=7, web_api_url=webservice.url, nats=nats_server.url,
              extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    commands, messages = k.ready()
    assert k.wait_log("Subscribed to quorvin.")
    now = datetime.datetime.now(datetime.timezone.utc)
    next_year = (now + datetime.timedelta(days=365)).strftime("%Y-%m-%dT%H:%M:%SZ")
    typed = ctl(nats_server, "--machine", kiosk_dir_id, "erase", "--before", next_year)
    assert typed.returncode == 1 and "later than this machine's clock" in typed.stderr, typed.stderr
    client = NatsClient(nats_server.url)
    try:
        raw = client.request("quorvin." + kiosk_dir_id,
                             json.dumps({"command": "erase", "payload": {"before": next_year}}).encode())
        answer = json.loads(raw)
        assert "later than the kiosk's clock" in answer["error"] and next_year in answer["error"], answer
        assert "erased" not in answer
        # Three seconds ahead: taken (clocks differ), and what exists now is erased; the photo of
        # the visitor who comes within those seconds is not.
        soon = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=4)).isoformat()
        answer = json.loads(client.request("quorvin." + kiosk_dir_id,
                                           json.dumps({"command": "erase", "payload": {"before": soon}}).encode(),
                                           timeout=12))
        assert answer["erased"] == 0, answer
    finally:
        client.close()
    commands.send_command({"command": "activation"})
    assert messages.frame() == ACT_DOWN
    commands.send_command({"command": "photo"})
    commands.send_command({"command": "confirmation"})
    assert wait_for(lambda: len(webservice.requests("/api/upload/")) == 1, 15), k.log()[-2000:]
    assert "was erased on request: not sent" not in k.log()


def test_an_erase_on_a_read_only_disk_is_an_error_and_the_photo_never_arrives(kiosk, nats_server, tmp_path):
    """The photo folder turns read-only (as ext4 does after an I/O error): an erasure that
    cannot remove a delivered photo or a waiting one says so, names them and counts them; the
    waiting one is not delivered for the rest of the run."""
    import subprocess as sp

    from kiosk import ACT_DOWN, Service, free_port, small_disk, wait_for

    (tmp_path / "service").mkdir()
    service = Service(tmp_path / "service", port=free_port())
    with small_disk(tmp_path / "uploads", "16m") as folder:
        try:
            (tmp_path / "machine-id").write_text("readonly42\n")
            k = kiosk(stream="video", pose="facing", instance=7, web_api_url=service.url, nats=nats_server.url,
                      extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
            assert k.photo_dir == folder
            commands, messages = k.ready()
            assert k.wait_log("Subscribed to quorvin.")

            def journey():
                commands.send_command({"command": "activation"})
                assert messages.frame() == ACT_DOWN
                commands.send_command({"command": "photo"})
                commands.send_command({"command": "confirmation"})

            uploads = lambda: [json.loads(r["raw"])["uuid"] for r in service.requests("/api/upload/")]  # noqa: E731
            journey()
            assert wait_for(lambda: len(uploads()) == 1, 15), k.log()[-2000:]
            delivered = uploads()[0]
            service.stop()
            journey()
            outbox = folder / "outbox"
            assert wait_for(lambda: [n for n in os.listdir(outbox) if n.endswith(".jpg")], 10)
            waiting = [n for n in os.listdir(outbox) if n.endswith(".jpg")][0][30:-4]
            sp.run(["mount", "-o", "remount,ro", str(folder)], check=True)
            try:
                refused = ctl(nats_server, "--machine", "readonly42", "erase", waiting)
                assert refused.returncode == 1 and waiting in refused.stderr, refused.stderr
                assert "could not be removed" in refused.stderr
                kept = ctl(nats_server, "--machine", "readonly42", "erase", delivered)
                assert kept.returncode == 1 and delivered in kept.stderr, kept.stderr
                assert k.wait_log(f"Cannot erase the photos of {waiting} on request")
                service.start()
                assert wait_for(lambda: len(service.requests("/api/games/tracking/")) >= 4, 30), k.log()[-2000:]
                time.sleep(3)
                assert uploads() == [delivered]  # the erased one never went
            finally:
                sp.run(["mount", "-o", "remount,rw", str(folder)], check=False)
        finally:
            service.stop()


def test_an_erase_says_the_service_may_have_a_photo_whose_answer_was_lost(kiosk, nats_server, tmp_path):
    """The service stored the photo but its answer was lost, and the kiosk was killed before it
    tried again: after the restart, an erasure of that photo says the service may have it and
    to ask there (it used to answer "on_their_way 0" with no note)."""
    from kiosk import ACT_DOWN, Service, wait_for

    (tmp_path / "service").mkdir()
    service = Service(tmp_path / "service", "--lose-upload-answers", "1")
    (tmp_path / "machine-id").write_text("lost42\n")
    settings = dict(stream="video", pose="facing", instance=7, web_api_url=service.url, nats=nats_server.url,
                    extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
    try:
        k = kiosk(**settings)
        commands, messages = k.ready()
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        commands.send_command({"command": "photo"})
        commands.send_command({"command": "confirmation"})
        assert k.wait_log("The web service does not answer", 15), k.log()[-2000:]
        uuid = json.loads(service.requests("/api/upload/")[0]["raw"])["uuid"]
        k.stop()  # killed before it tried again
        service.stop()
        k = kiosk(**settings)
        assert k.wait_log("Subscribed to quorvin.", 15)
        answer = json.loads(ctl(nats_server, "--json", "--machine", "lost42", "erase", uuid).stdout)
        assert answer["erased"] == 1 and answer["on_their_way"] == 1, answer
        assert "may have received" in answer["note"] and "ask there" in answer["note"], answer
    finally:
        service.stop()


def test_an_erase_by_time_goes_by_when_the_photo_was_made_not_written(kiosk, nats_server, tmp_path):
    """A photo confirmed before T waits in memory while the disk is full and is written after
    T: `erase --before T` still erases it (it used to go by the file's write time: the photo was
    then delivered and kept)."""
    import datetime

    from kiosk import ACT_DOWN, Service, fill_disk, free_port, small_disk, wait_for

    (tmp_path / "service").mkdir()
    service = Service(tmp_path / "service", port=free_port())
    url = service.url
    service.stop()
    (tmp_path / "machine-id").write_text("made42\n")
    with small_disk(tmp_path / "uploads", "8m") as folder:
        try:
            k = kiosk(stream="video", pose="facing", instance=7, web_api_url=url, nats=nats_server.url,
                      extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n')
            commands, messages = k.ready()
            assert k.wait_log("Subscribed to quorvin.")
            filler = fill_disk(folder)
            commands.send_command({"command": "activation"})
            assert messages.frame() == ACT_DOWN
            commands.send_command({"command": "photo"})
            commands.send_command({"command": "confirmation"})
            assert k.wait_log("A photo waits in memory behind", 10), k.log()[-2000:]
            time.sleep(1.5)
            before = datetime.datetime.now(datetime.timezone.utc).isoformat()
            time.sleep(1.5)
            filler.unlink()
            outbox = folder / "outbox"
            assert wait_for(lambda: [n for n in os.listdir(outbox) if n.endswith(".jpg")], 15), k.log()[-2000:]
            answer = json.loads(ctl(nats_server, "--json", "--machine", "made42", "erase", "--before", before).stdout)
            assert answer["erased"] == 1, answer
            assert [n for n in os.listdir(outbox) if n.endswith(".jpg")] == []
            service.start()
            assert wait_for(lambda: len(service.requests("/api/games/tracking/")) >= 2, 30), k.log()[-2000:]
            time.sleep(1)
            assert service.requests("/api/upload/") == []
        finally:
            service.stop()
