"""A fleet on a NATS cluster: server lists, the loss of nodes, per-kiosk NKeys, and bursts
of requests that must not silence remote control."""
import base64
import json
import os
import socket
import subprocess
import time

import pytest

from kiosk import CTL, HALVO, NatsServer, free_port, nats_cluster, wait_for

MACHINE = "cluster42"


def ctl(url, *args, timeout=1):
    return subprocess.run([str(CTL), "--server", url, "--machine", MACHINE, "--timeout", str(timeout), *args],
                          capture_output=True, text=True, timeout=30)


def answers(url):
    return ctl(url, "info").returncode == 0


def cluster_kiosk(kiosk, tmp_path, server, extra=""):
    (tmp_path / "machine-id").write_text(MACHINE + "\n")
    return kiosk(stream="still", pose="facing", nats=server,
                 extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\nreconnect_wait_ms = 500\n{extra}')


def node_of(k):
    """The address of the node the kiosk says it is on (its last (re)connection line)."""
    node = None
    for line in k.log().splitlines():
        if "Connected to nats at " in line or "Reconnected to nats at " in line:
            node = line.split(" at ", 1)[1].split()[0]
    return node


def test_the_kiosk_follows_its_cluster_through_the_loss_of_two_nodes(kiosk, tmp_path):
    nodes = nats_cluster(3)
    try:
        k = cluster_kiosk(kiosk, tmp_path, ",".join(n.url for n in nodes))
        assert wait_for(lambda: all(answers(n.url) for n in nodes), 20), k.log()[-2000:]
        for _ in range(2):
            # The node the kiosk is on goes away; it is answered through the others again.
            on = node_of(k)
            lost = next(n for n in nodes if n.url == on and n.proc)
            lost.stop()
            gone = time.monotonic()
            left = [n for n in nodes if n.proc]
            assert wait_for(lambda: all(answers(n.url) for n in left), 15), k.log()[-2000:]
            assert wait_for(lambda: node_of(k) != on, 5), k.log()[-2000:]
            print(f"the kiosk's node {on} lost: answered through {len(left)} others after "
                  f"{time.monotonic() - gone:.1f} s, now on {node_of(k)}")
        assert k.proc.poll() is None
    finally:
        for n in nodes:
            n.stop()


def test_a_list_whose_first_address_is_down_connects_to_the_next(kiosk, tmp_path):
    up = NatsServer()
    down = f"nats://127.0.0.1:{free_port()}"
    try:
        # The list as a TOML array: the same meaning as the comma-separated text.
        (tmp_path / "machine-id").write_text(MACHINE + "\n")
        k = kiosk(stream="still", pose="facing",
                  extra_quorvin=f'[nats]\nserver = ["{down}", "{up.url}"]\n'
                                f'machine_id_file = "{tmp_path / "machine-id"}"\n')
        assert wait_for(lambda: answers(up.url), 10), k.log()[-2000:]
        assert k.wait_log(f"Connected to nats at {up.url}", 2)
        # halvo-ctl takes the same list.
        assert ctl(f"{down},{up.url}", "info").returncode == 0
    finally:
        up.stop()


def configured_server(conf, text):
    """A nats-server run from the configuration `text` (written to `conf`), once it is ready."""
    conf.write_text(text)
    server = subprocess.Popen(["nats-server", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    for line in server.stderr:
        if "Server is ready" in line:
            break
    return server


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def nkey_pair(folder, name):
    """A user NKey made with openssl's Ed25519: (seed text, public key text)."""
    key = folder / f"{name}.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True)
    private = subprocess.run(["openssl", "pkey", "-in", str(key), "-outform", "DER"], check=True,
                             capture_output=True).stdout[-32:]
    public = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"], check=True,
                            capture_output=True).stdout[-32:]

    def encode(raw):
        crc = crc16(raw)
        return base64.b32encode(raw + bytes([crc & 0xFF, crc >> 8])).decode().rstrip("=")

    seed = encode(bytes([(18 << 3) | ((20 << 3) >> 5), ((20 << 3) & 31) << 3]) + private)
    return seed, encode(bytes([20 << 3]) + public)


def test_a_kiosk_with_its_own_nkey_connects_and_another_key_is_refused(kiosk, tmp_path):
    seed, public = nkey_pair(tmp_path, "kiosk")
    other_seed, _ = nkey_pair(tmp_path, "other")
    assert seed.startswith("SU") and public.startswith("U") and len(public) == 56
    port = free_port()
    conf = tmp_path / "nats.conf"
    # The kiosk by its key; the operator's tool by name and password.
    server = configured_server(conf, f'listen: "127.0.0.1:{port}"\nauthorization {{ users = [ {{nkey: "{public}"}}, '
                                     f'{{user: "operator", password: "op-pass"}} ] }}\n')
    try:
        operator = f"nats://operator:op-pass@127.0.0.1:{port}"
        seed_file = tmp_path / "kiosk.nk"
        seed_file.write_text(f"# this kiosk's key\n{seed}\n")
        seed_file.chmod(0o600)
        k = cluster_kiosk(kiosk, tmp_path, f"nats://127.0.0.1:{port}", f'nkey_seed_file = "{seed_file}"\n')
        assert wait_for(lambda: answers(operator), 15), k.log()[-2000:]
        # A key without permissions of its own reaches every kiosk: said once.
        assert k.count_log("The NATS server lets this kiosk's key subscribe to and publish on subjects of other "
                           "kiosks") == 1, k.log()[-2000:]
        k.stop()

        wrong = tmp_path / "other.nk"
        wrong.write_text(other_seed + "\n")
        wrong.chmod(0o644)  # readable by others: warned about
        k = cluster_kiosk(kiosk, tmp_path, f"nats://127.0.0.1:{port}", f'nkey_seed_file = "{wrong}"\n')
        assert k.wait_log("Error connecting to nats", 10), k.log()[-2000:]
        assert "Authorization Violation" in k.log()
        assert "can be read by others than its owner" in k.log()
        time.sleep(1)
        assert k.proc.poll() is None
        assert not answers(operator)
        log = k.log()
        assert seed not in log and other_seed not in log and other_seed[:20] not in log

        check = subprocess.run([str(HALVO), "--check"], cwd=k.dir, capture_output=True, text=True, timeout=30)
        assert "Warning: `nkey_seed_file` of [nats]: " in check.stdout, check.stdout
        assert other_seed not in check.stdout
        k.stop()
        # The operator learns a kiosk's public key from its check.
        k = cluster_kiosk(kiosk, tmp_path, f"nats://127.0.0.1:{port}", f'nkey_seed_file = "{seed_file}"\n')
        check = subprocess.run([str(HALVO), "--check"], cwd=k.dir, capture_output=True, text=True, timeout=30)
        assert f"(public key {public})" in check.stdout, check.stdout
    finally:
        server.kill()
        server.wait()


def bad_credentials(folder, kind):
    """A quorvin.toml [nats] line naming a credentials file that cannot be used, and the file."""
    seed, _ = nkey_pair(folder, "bad")
    if kind == "seed-checksum":
        path = folder / "kiosk.nk"
        path.write_text(seed[:-2] + ("A" if seed[-2] != "A" else "B") + seed[-1] + "\n")
        path.chmod(0o600)
        return f'nkey_seed_file = "{path}"\n', path
    if kind == "seed-missing":
        path = folder / "absent.nk"
        return f'nkey_seed_file = "{path}"\n', path
    path = folder / "kiosk.creds"  # a seed without the user's JWT
    path.write_text(f"-----BEGIN USER NKEY SEED-----\n{seed}\n------END USER NKEY SEED------\n")
    path.chmod(0o600)
    return f'creds_file = "{path}"\n', path


@pytest.mark.parametrize("kind", ["seed-checksum", "seed-missing", "creds-no-jwt"])
def test_credentials_that_cannot_be_used_leave_the_kiosk_running(kiosk, tmp_path, kind):
    """A seed or credentials file the kiosk cannot use switches remote control off, says so
    once naming the file, and the visitors' journeys go on (it ended the kiosk, which its
    service manager restarted every 2 s)."""
    from kiosk import ACT_DOWN, Service
    server = NatsServer()
    service = Service(tmp_path)
    try:
        line, path = bad_credentials(tmp_path, kind)
        (tmp_path / "machine-id").write_text(MACHINE + "\n")
        k = kiosk(stream="video", pose="facing", nats=server.url, instance=7, web_api_url=service.url,
                  extra_nats=f'machine_id_file = "{tmp_path / "machine-id"}"\n{line}')
        started = time.monotonic()
        commands, messages = k.ready()
        commands.send_command({"command": "activation"})
        assert messages.frame() == ACT_DOWN
        commands.send_command({"command": "photo"})
        commands.send_command({"command": "confirmation"})
        assert wait_for(lambda: service.requests("/api/upload/"), 15), k.log()[-2000:]
        time.sleep(max(0.0, 10 - (time.monotonic() - started)))
        assert k.proc.poll() is None, k.log()[-2000:]
        assert k.count_log("Remote control is off: ") == 1, k.log()[-2000:]
        assert sum(str(path) in line for line in k.log().splitlines()) == 1  # one line names the file
        assert "Terminating process" not in k.log()
        assert not answers(server.url)
    finally:
        service.stop()
        server.stop()


def flood(port, subject, messages):
    """Publishes every message at once on a raw connection (reply subject: nobody listens)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.recv(4096)  # INFO
    s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
    chunk = []
    size = 0
    for m in messages:
        chunk.append(b"PUB %s _INBOX.flood %d\r\n%s\r\n" % (subject.encode(), len(m), m))
        size += len(m)
        if size > 4 << 20:
            s.sendall(b"".join(chunk))
            chunk, size = [], 0
    s.sendall(b"".join(chunk) + b"PING\r\n")
    s.settimeout(60)
    data = b""
    while b"PONG" not in data:
        data += s.recv(65536)
    s.close()


@pytest.mark.parametrize("burst", ["200000 small", "80 of 1 MB"])
def test_remote_control_survives_a_burst_of_requests(kiosk, tmp_path, burst):
    server = NatsServer()
    try:
        k = cluster_kiosk(kiosk, tmp_path, server.url)
        assert wait_for(lambda: answers(server.url), 15), k.log()[-2000:]
        if burst == "200000 small":
            messages = [b'{"command":"info","payload":null}'] * 200_000
        else:
            big = b'{"command":"image","payload":"' + b"x" * (1_000_000 - 33) + b'"}'
            messages = [big] * 80
        flood(server.port, f"quorvin.{MACHINE}", messages)
        flooded = time.monotonic()
        assert wait_for(lambda: answers(server.url), 5, step=0.2), k.log()[-3000:]
        print(f"{burst}: info answered again {time.monotonic() - flooded:.1f} s after the burst")
        discover = subprocess.run([str(CTL), "--server", server.url, "--timeout", "1", "discover"],
                                  capture_output=True, text=True, timeout=30)
        assert MACHINE in discover.stdout, discover.stdout + discover.stderr
        status = json.loads(ctl(server.url, "--json", "status").stdout)[0]
        print(f"{burst}: {status['nats']['dropped']} requests dropped")
        assert status["nats"]["connected"] is True
        if "small" in burst:
            assert status["nats"]["dropped"] > 0
            assert k.count_log("is flooded") >= 1
        assert "Subscription to" not in k.log()
    finally:
        server.stop()


def test_a_burst_of_erasures_holds_up_no_other_request(kiosk, tmp_path):
    """300 erase requests at once: they are answered one after the other on their own, a
    status asked right after is answered at once, and the erasures beyond those waiting are
    told to ask again."""
    server = NatsServer()
    try:
        k = cluster_kiosk(kiosk, tmp_path, server.url)
        assert wait_for(lambda: answers(server.url), 15), k.log()[-2000:]
        erase = b'{"command":"erase","payload":{"before":"2026-01-01T00:00:00Z"}}'
        # Listened to on a connection of the test's own: the erasures' answers.
        listener = socket.create_connection(("127.0.0.1", server.port))
        listener.recv(4096)
        listener.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nSUB _INBOX.erase.* 1\r\nPING\r\n')
        got = b""
        while b"PONG" not in got:
            got += listener.recv(4096)
        publisher = socket.create_connection(("127.0.0.1", server.port))
        publisher.recv(4096)
        publisher.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n' + b"".join(
            b"PUB quorvin.%s _INBOX.erase.%d %d\r\n%s\r\n" % (MACHINE.encode(), i, len(erase), erase)
            for i in range(300)) + b"PING\r\n")
        sent = time.monotonic()
        status = ctl(server.url, "--json", "status", timeout=2)
        asked = time.monotonic() - sent
        assert json.loads(status.stdout)[0]["machine_id"] == MACHINE, status.stdout + status.stderr  # answered
        print(f"status answered {asked:.2f} s after 300 erasures")
        listener.settimeout(30)
        answers_text = b""
        while answers_text.count(b"MSG _INBOX.erase.") < 300:
            answers_text += listener.recv(65536)
        assert answers_text.count(b'"erased":0') >= 1
        assert b"erasures wait already: ask again in a while" in answers_text
        publisher.close()
        listener.close()
        assert k.proc.poll() is None
    finally:
        server.stop()


def test_a_connection_closed_for_good_is_started_again(kiosk, tmp_path):
    port = free_port()
    conf = tmp_path / "nats.conf"
    server = configured_server(conf, f'listen: "127.0.0.1:{port}"\nauthorization {{ token: "one" }}\n')
    try:
        url = f"nats://127.0.0.1:{port}"
        k = cluster_kiosk(kiosk, tmp_path, url, 'token = "one"\n')
        assert wait_for(lambda: ctl(url, "--token", "one", "info").returncode == 0, 15), k.log()[-2000:]
        # The server's token changes: the kiosk is put out and refused when it comes back, so
        # its client closes the connection for good.
        conf.write_text(f'listen: "127.0.0.1:{port}"\nauthorization {{ token: "two" }}\n')
        server.send_signal(1)  # reload
        assert k.wait_log("Remote control stopped", 20), k.log()[-3000:]
        assert k.proc.poll() is None
        # The token comes back: remote control does too.
        conf.write_text(f'listen: "127.0.0.1:{port}"\nauthorization {{ token: "one" }}\n')
        server.send_signal(1)
        assert wait_for(lambda: ctl(url, "--token", "one", "info").returncode == 0, 20), k.log()[-3000:]
        assert k.proc.poll() is None
    finally:
        server.kill()
        server.wait()


def signed_certificate(folder, name, san):
    """A certificate for `san` (e.g. DNS:localhost, IP:127.0.0.1) signed by the test CA in `folder`."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    if not (folder / "ca.pem").exists():
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=halvo test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
    (folder / f"{name}.cnf").write_text(f"subjectAltName={san}\n")
    run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
        f"{name}.pem", "-days", "2", "-extfile", f"{name}.cnf")
    return ("--tls", "--tlscert", str(folder / f"{name}.pem"), "--tlskey", str(folder / f"{name}.key"))


def test_tls_nodes_are_each_checked_against_their_own_host(kiosk, tmp_path):
    certs = tmp_path / "certs"
    certs.mkdir()
    a = NatsServer(scheme="tls", options=signed_certificate(certs, "a", "DNS:localhost"))
    b = NatsServer(scheme="tls", options=signed_certificate(certs, "b", "IP:127.0.0.1"))
    impostor = NatsServer(scheme="tls", options=signed_certificate(certs, "c", "DNS:localhost"))
    url_a, url_b = f"tls://localhost:{a.port}", f"tls://127.0.0.1:{b.port}"
    try:
        ca = f'ca_file = "{certs / "ca.pem"}"\n'
        k = cluster_kiosk(kiosk, tmp_path, f"{url_a},{url_b}", ca)
        assert k.wait_log(f"Connected to nats at {url_a}", 10), k.log()[-2000:]
        a.stop()  # B's certificate names 127.0.0.1 only: checked against B's own host, it passes
        assert k.wait_log(f"Connected to nats at {url_b}", 15), k.log()[-2000:]
        assert wait_for(lambda: ctl(url_b, "--ca", str(certs / "ca.pem"), "info").returncode == 0, 10)
        k.stop()

        # A node named 127.0.0.1 whose certificate is for localhost is not taken.
        wrong = f"tls://127.0.0.1:{impostor.port}"
        k = cluster_kiosk(kiosk, tmp_path, wrong, ca)
        assert k.wait_log(f"Error connecting to nats. {wrong}", 10), k.log()[-2000:]
        time.sleep(1)
        assert "Connected to nats" not in k.log() and k.proc.poll() is None
    finally:
        for s in (a, b, impostor):
            s.stop()
