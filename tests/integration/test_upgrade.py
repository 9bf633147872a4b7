"""Upgrading a fleet as the operator's guide's "Upgrading a fleet" says. The kiosks are Debian 12
systems of their own, booted with systemd (systemd-nspawn), each with its own machine id,
network namespace and halvo service, set up with the guide's commands; the repository is
made with scripts/publish.sh, signed with a key made here, and served on the fleet's
bridge. Each kiosk upgrades through the service its timer starts at the quiet hour
(apt-daily-upgrade.service: fresh lists, the staged rollout's check, unattended-upgrades).
Canary first, then stable at 50 % (the same kiosks twice) and 100 %, a rollback, a photo
waiting in an outbox across the upgrade, and a version that cannot start; halvo's detector
package moves with halvo at every step. A kiosk whose only network is the repository gets a
working detector from it, and a rollback returns both packages."""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from kiosk import CTL, ROOT, SANITIZED, NatsServer, Service, free_port, make_media, wait_for
from network import make_fleet

pytestmark = pytest.mark.skipif(SANITIZED, reason="the packages are built from the ordinary build")

A, B, BROKEN = "1.0.0", "1.1.0", "1.2.0"
CANARY, STABLE = 2, 4  # kiosks of each distribution: kiosk-1 and kiosk-2 are the canaries
# Fixed machine ids: apt chooses a kiosk's phase by the package, its version and the machine id.
MACHINE_IDS = [hashlib.md5(f"halvo-fleet-kiosk-{i}".encode()).hexdigest() for i in range(CANARY + STABLE)]
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Where the cgroup hierarchies systemd uses are: the whole tree (cgroup v2), or its own
# hierarchy and the v2 one beside the v1 controllers (legacy and hybrid hosts).
CGROUP_TOPS = ("/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd")
# Runs a command ("$@") in a group named $0 of each of those hierarchies.
OWN_CGROUP = ("for top in " + " ".join(CGROUP_TOPS) + "; do if [ -e $top/cgroup.procs ]; then"
              " mkdir -p $top/$0 && echo $$ > $top/$0/cgroup.procs || exit 1; fi; done; exec \"$@\"")


SERVE = """import functools, http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64
Server((sys.argv[1], int(sys.argv[2])),
       functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])).serve_forever()
"""


def run(*args, timeout=600, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kw)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r.stdout


def readme_block(marker):
    """The operator's guide's shell block that holds `marker`, as written (the README's
    guide to upgrading a fleet)."""
    blocks = re.findall(r"```sh\n(.*?)```", (ROOT / "docs/operator.md").read_text(), re.S)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, f"one block of docs/operator.md with {marker!r}"
    return found[0]


def reversioned(deb, version, out):
    """The package `deb` under another version, its files unchanged."""
    unpacked = out.parent / (out.name + ".tree")
    run("dpkg-deb", "-R", deb, unpacked)
    control = unpacked / "DEBIAN/control"
    old = re.search(r"^Version: (.+)$", control.read_text(), re.M).group(1)
    control.write_text(control.read_text().replace(f"Version: {old}", f"Version: {version}"))
    return unpacked


@pytest.fixture(scope="module")
def releases(tmp_path_factory):
    """Releases A and B built as an operator builds them (halvo and halvo-detector), and a
    build of B's code under a third version whose halvo cannot start; by version, the
    release's packages."""
    folder = tmp_path_factory.mktemp("releases")
    debs, detectors = {}, {}
    for version in (A, B):
        out = run("bash", ROOT / "scripts" / "package.sh", "--version", version, timeout=1800)
        deb = Path(out.strip().splitlines()[-1])
        assert deb.name == f"halvo_{version}_amd64.deb", deb
        debs[version] = Path(shutil.copy(deb, folder))
        out = run("bash", ROOT / "scripts" / "package.sh", "--detector", "--version", version, timeout=1800)
        deb = Path(out.strip().splitlines()[-1])
        assert deb.name == f"halvo-detector_{version}_amd64.deb", deb
        detectors[version] = Path(shutil.copy(deb, folder))
    unpacked = folder / "broken"
    run("dpkg-deb", "-R", debs[B], unpacked)
    (unpacked / "usr/bin/halvo").write_text("#!/bin/sh\necho 'halvo: this build cannot start' >&2\nexit 1\n")
    control = unpacked / "DEBIAN/control"
    control.write_text(control.read_text().replace(f"Version: {B}", f"Version: {BROKEN}"))
    (unpacked / "DEBIAN/md5sums").unlink()
    debs[BROKEN] = folder / f"halvo_{BROKEN}_amd64.deb"
    run("dpkg-deb", "--root-owner-group", "-b", unpacked, debs[BROKEN])
    detectors[BROKEN] = folder / f"halvo-detector_{BROKEN}_amd64.deb"
    run("dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", reversioned(detectors[B], BROKEN, detectors[BROKEN]),
        detectors[BROKEN])
    return {v: (debs[v], detectors[v]) for v in debs}


@pytest.fixture(scope="module")
def kiosk_root(releases):
    """The kiosks' system before halvo, with what release A's packages need (made once)."""
    out = run("bash", ROOT / "scripts" / "root.sh", "kiosk", "bookworm", "amd64", *releases[A], timeout=1800)
    return Path(out.strip().splitlines()[-1])


class Repository:
    """The operator's side: a signing key made here, the repository scripts/publish.sh keeps,
    and a web server for its public folder."""

    def __init__(self, folder, address):
        self.folder = folder
        folder.mkdir()
        gnupg = Path(tempfile.mkdtemp(prefix="hvgpg"))  # short: gpg's agent socket lives in it
        env = dict(os.environ, GNUPGHOME=str(gnupg))
        quiet = ("--batch", "--pinentry-mode", "loopback", "--passphrase", "")
        run("gpg", *quiet, "--quick-gen-key", "halvo fleet test <fleet@example.com>", "ed25519", "sign", "never",
            env=env)
        listing = run("gpg", "--batch", "--with-colons", "--list-secret-keys", env=env)
        self.fingerprint = re.search(r"^fpr:+([0-9A-F]{40}):", listing, re.M).group(1)
        self.key_file = folder / "signing-key.asc"
        self.key_file.write_text(run("gpg", *quiet, "--armor", "--export-secret-keys", self.fingerprint, env=env))
        subprocess.run(["gpgconf", "--homedir", str(gnupg), "--kill", "gpg-agent"], capture_output=True)
        shutil.rmtree(gnupg, ignore_errors=True)
        self.repo = folder / "repo"
        print(self.publish("init", "--key", self.fingerprint))
        port = free_port()
        # A web server with room for the whole fleet asking at once (http.server's own
        # backlog is 5 connections).
        self.server = subprocess.Popen([sys.executable, "-c", SERVE, address, str(port), str(self.repo / "public")],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://{address}:{port}"

    def publish(self, *args):
        return run("bash", ROOT / "scripts" / "publish.sh", "--repo", self.repo, "--key-file", self.key_file, *args)

    def stop(self):
        self.server.kill()
        self.server.wait()


class System:
    """One kiosk: a copy of the kiosk root (an overlay on it), booted by systemd-nspawn with
    its own machine id, host name and network namespace."""

    def __init__(self, base, folder, name, machine_id, netns):
        self.name, self.folder = name, folder
        for d in ("upper", "work", "root"):
            (folder / d).mkdir(parents=True)
        self.root = folder / "root"
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={base},upperdir={folder / 'upper'},workdir={folder / 'work'}", self.root)
        self.mounted = True
        (self.root / "etc/machine-id").write_text(machine_id + "\n")
        (self.root / "etc/hostname").write_text(name + "\n")
        self.log = open(folder / "console.log", "w")
        # Each kiosk in cgroups of its own: systemd-nspawn places the container below the group
        # it starts in, so kiosks started from one group shared their groups, and one kiosk's
        # systemd removed or emptied the group of another's service as it ran (219/CGROUP,
        # a command not run at all).
        self.cgroup = f"halvo-test-{os.getpid()}-{name}"
        self.nspawn = subprocess.Popen(
            ["sh", "-c", OWN_CGROUP, self.cgroup, "systemd-nspawn", "--quiet", "--boot", "--register=no", "--keep-unit",
             "--console=passive", f"--machine={name}", f"--network-namespace-path=/run/netns/{netns}", "-D", str(self.root)],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.init = None
        # A boot takes seconds; on a machine busy with other suites, minutes.
        try:
            booted = wait_for(self._booted, 300, 0.5)
            jobs = "" if booted else (self.sh("systemctl list-jobs --no-pager; systemctl --failed --no-pager",
                                              check=False).stdout if self.init else "(no init found)")
        except BaseException:
            self.stop()
            raise
        if not booted:
            self.stop()
            raise AssertionError(f"{name} did not boot: {(folder / 'console.log').read_text()[-3000:]}{jobs}")

    def _booted(self):
        assert self.nspawn.poll() is None, (self.folder / "console.log").read_text()[-3000:]
        # The container's init: nspawn's child that runs systemd (nspawn first forks a helper
        # that sets the container up and ends).
        if self.init is None or not self._is_systemd(self.init):
            self.init = None
            children = Path(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children")
            pids = [p for p in (children.read_text().split() if children.exists() else []) if self._is_systemd(p)]
            if not pids:
                return False
            self.init = pids[0]
        state = self.sh("systemctl is-system-running", check=False).stdout.strip()
        return state in ("running", "degraded")

    @staticmethod
    def _is_systemd(pid):
        try:
            return Path(f"/proc/{pid}/comm").read_text().strip() == "systemd"
        except OSError:
            return False

    def sh(self, script, check=True, timeout=300):
        r = subprocess.run(["nsenter", "-t", self.init, "-a", "env", "-i", PATH, "HOME=/root", "LANG=C.UTF-8",
                            "sh", "-c", script], capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, f"{self.name}: {script}\n{r.stdout}{r.stderr}"
        return r

    def version(self):
        """halvo's version; its detector, of the same release, has the same."""
        versions = dict(line.split() for line in self.sh(
            "dpkg-query -W -f '${Package} ${Version}\\n' halvo halvo-detector").stdout.splitlines())
        assert versions["halvo-detector"] == versions["halvo"], f"{self.name}: {versions}"
        return versions["halvo"]

    def upgrade(self):
        """What the timer starts at the quiet hour; the version afterwards."""
        for attempt in range(3):
            r = self.sh("systemctl start apt-daily-upgrade.service", check=False, timeout=600)
            if r.returncode == 0:
                break
            # systemd in a container on the host's cgroup v1 hierarchy sometimes cannot place a
            # service in the group its previous run is leaving (219/CGROUP): not the upgrade's fault.
            if "status=219/CGROUP" not in self.journal("apt-daily-upgrade.service", 5):
                break
            time.sleep(2)
            self.sh("systemctl reset-failed apt-daily-upgrade.service", check=False)
        assert r.returncode == 0, f"{self.name}: {r.stderr}\n" + self.journal("apt-daily-upgrade.service")
        return self.version()

    def upgrade_nightly(self):
        """An upgrade as the nights bring them: a night whose package lists could not be read
        (the repository did not answer in time: nothing is changed then) is followed by the
        next one."""
        since = self.sh("date +%s").stdout.strip()
        version = self.upgrade()
        said = self.sh(f"journalctl -q --no-pager -o cat -u apt-daily-upgrade.service --since @{since}",
                       check=False).stdout
        if "Failed to fetch" in said or "Some index files failed to download" in said:
            print(f"{self.name}: the package lists could not be read; the next night:\n{said}")
            version = self.upgrade()
        return version

    def journal(self, unit, lines=60):
        return self.sh(f"journalctl -q --no-pager -o cat -u {unit} -n {lines}", check=False).stdout

    def stop(self):
        if self.nspawn.poll() is None:
            self.nspawn.terminate()
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.log.close()
        if self.mounted:
            subprocess.run(["umount", "-l", str(self.root)], capture_output=True)
            self.mounted = False
        for top in CGROUP_TOPS:
            if (Path(top) / self.cgroup).is_dir():
                subprocess.run(["find", str(Path(top) / self.cgroup), "-depth", "-type", "d", "-exec", "rmdir", "{}", ";"],
                               capture_output=True)


def each(systems, action):
    """`action` on every kiosk at once; its results by kiosk name."""
    with concurrent.futures.ThreadPoolExecutor(len(systems)) as pool:
        futures = {s.name: pool.submit(action, s) for s in systems}
        return {name: f.result() for name, f in futures.items()}


def upgraded(systems, expected):
    """Every kiosk of `systems` upgrades; each runs the version `expected` names, or the
    failure shows what its upgrade said."""
    got = each(systems, System.upgrade_nightly)
    if got != expected:
        said = "".join(f"\n--- {s.name} runs {got[s.name]}, not {expected[s.name]}:\n"
                       + s.journal("apt-daily-upgrade.service", 80)
                       + s.sh("apt-cache policy halvo; ls /etc/apt/apt.conf.d", check=False).stdout
                       for s in systems if got[s.name] != expected[s.name])
        raise AssertionError(f"{got} != {expected}{said}")
    return got


def ctl(nats, *args):
    return subprocess.run([str(CTL), "--server", nats.url, "--timeout", "3", *args], capture_output=True, text=True,
                          timeout=60)


def versions_reported(nats):
    """The version each kiosk's running halvo reports over NATS, by host name."""
    r = ctl(nats, "--json", "status")
    try:
        return {k["hostname"]: k["version"] for k in json.loads(r.stdout) if "version" in k}
    except ValueError:
        return {}


def config_digest(system):
    return {n: hashlib.sha256((system.root / "etc/halvo" / n).read_bytes()).hexdigest()
            for n in ("halvo.toml", "quorvin.toml")}


@pytest.fixture
def fleet():
    yield from make_fleet(CANARY + STABLE)


def test_a_release_goes_to_the_canaries_then_to_the_fleet_in_steps_and_back(fleet, releases, kiosk_root,
                                                                            tmp_path):
    repo = Repository(tmp_path / "operator", fleet.address)
    for version in (A, B, BROKEN):
        print(repo.publish("add", *releases[version]))
    repo.publish("canary", A)
    repo.publish("stable", A)
    nats = NatsServer(address=fleet.address)
    service = Service(tmp_path, "--host", fleet.address)  # the fleet's web service
    (tmp_path / "outbox-service").mkdir()
    late = Service(tmp_path / "outbox-service", "--host", fleet.address)  # kiosk-1's, down until its upgrade
    late.stop()
    still = make_media(tmp_path, "still")
    names = [f"kiosk-{i + 1}" for i in range(CANARY + STABLE)]
    canaries, stables = names[:CANARY], names[CANARY:]
    systems = []
    try:
        for i, name in enumerate(names):
            systems.append(System(kiosk_root, tmp_path / name, name, MACHINE_IDS[i], fleet.namespaces[i]))
        by_name = {s.name: s for s in systems}

        # Each kiosk set up with the guide's commands, then configured and started.
        setup = readme_block("CHANNEL=")
        for s in systems:
            channel = "canary" if s.name in canaries else "stable"
            script = re.sub(r"^REPO=.*$", f"REPO={repo.url}", setup, flags=re.M)
            script = re.sub(r"^CHANNEL=.*$", f"CHANNEL={channel}", script, flags=re.M)
            s.sh("set -e\n" + script, timeout=600)
            etc = s.root / "etc/halvo"
            shutil.copy(still, etc / "still.jpg")
            # kiosk-1's visitor takes one photo; the others face the camera.
            timeline = ("nobody:2,facing:3,left_up:1.5,facing:1.5,left_up:1.5,facing:4,away:2,nobody"
                        if s.name == "kiosk-1" else "facing")
            (etc / "visitor.sh").write_text(
                f'exec python3 /usr/share/halvo/detector/scripted_detector.py --timeline "{timeline}"\n')
            (etc / "halvo.toml").write_text('stream = "file:///etc/halvo/still.jpg"\n'
                                            'unity_exec = "/usr/bin/halvo-frontend"\n'
                                            'python = "/bin/sh"\nscript = "/etc/halvo/visitor.sh"\n')
            web = late.url if s.name == "kiosk-1" else service.url
            (etc / "quorvin.toml").write_text(f'instance = 1\nweb_api_url = "{web}"\n'
                                              'photo_dir = "/var/lib/halvo/uploads"\nphoto_retention_days = 30\n'
                                              'settings_file = "/var/lib/halvo/settings.json"\n'
                                              f'[nats]\nserver = "{nats.url}"\n')
            s.sh("chown root:halvo /etc/halvo/quorvin.toml && chmod 0640 /etc/halvo/quorvin.toml"
                 " && cd /etc/halvo && halvo --check && systemctl enable --now halvo")
        configs = {s.name: config_digest(s) for s in systems}

        def fleet_runs(expected):
            """Every kiosk's halvo reports the version it is expected to run; the table."""
            ok = wait_for(lambda: versions_reported(nats) == expected, 90, 0.5)
            table = ctl(nats, "status").stdout
            print(table)
            assert ok, f"{versions_reported(nats)} != {expected}\n{table}"
            return table

        table = fleet_runs({n: A for n in names})
        assert table.rstrip().splitlines()[-1] == f"versions: {A} on 6 (6 kiosks)"

        # kiosk-1's photo waits in its outbox: its web service is down.
        outbox = by_name["kiosk-1"].root / "var/lib/halvo/uploads/outbox"
        assert wait_for(lambda: outbox.exists() and any(n.endswith(".jpg") for n in os.listdir(outbox)), 90, 0.5), \
            by_name["kiosk-1"].journal("halvo.service")
        waiting = sorted(n[30:-4] for n in os.listdir(outbox) if n.endswith(".jpg"))

        # B to the canaries: they take it, the others keep A.
        print(repo.publish("canary", B))
        upgraded(systems, {n: B if n in canaries else A for n in names})
        table = fleet_runs({n: B if n in canaries else A for n in names})
        assert table.rstrip().splitlines()[-1] == f"versions: {A} on 4, {B} on 2 (6 kiosks)"
        rows = {line.split()[0]: line.split()[1] for line in table.split("\n\n")[0].splitlines()[1:]}
        assert rows == {n: B if n in canaries else A for n in names}
        # The photo made by A is delivered by B once the web service is back.
        k1 = by_name["kiosk-1"]
        assert f"Version {B} (revision" in k1.journal("halvo.service", 400)
        late.start()
        delivered = lambda: {json.loads(r["raw"])["uuid"] for r in late.requests("/api/upload/")}
        assert wait_for(lambda: set(waiting) <= delivered(), 60, 0.5), (waiting, delivered())

        # B to 50 % of the stable kiosks: some take it, the others keep A; a second run changes nothing.
        print(repo.publish("stable", B, "--percent", "50"))
        first = each(systems, System.upgrade_nightly)
        second = each(systems, System.upgrade_nightly)
        phased = sorted(n for n in stables if first[n] == B)
        print(f"at 50 %: {phased} of {stables}")
        assert 0 < len(phased) < STABLE, first
        assert second == first
        assert all(first[n] == B for n in canaries)
        held = next(n for n in stables if n not in phased)
        assert "not yet this one" in by_name[held].journal("apt-daily-upgrade.service")
        fleet_runs(first)

        # 100 %: every kiosk.
        print(repo.publish("stable", B))
        upgraded(systems, {n: B for n in names})
        fleet_runs({n: B for n in names})

        # Rollback: every kiosk returns to A, its configuration as it was.
        print(repo.publish("rollback"))
        upgraded(systems, {n: A for n in names})
        fleet_runs({n: A for n in names})
        assert {s.name: config_digest(s) for s in systems} == configs

        # A version that cannot start: the canaries report it and keep trying; a rollback
        # brings them back.
        print(repo.publish("canary", BROKEN))
        upgraded([by_name[n] for n in canaries], {n: BROKEN for n in canaries})
        for n in canaries:
            s = by_name[n]
            trace = s.journal("apt-daily-upgrade.service", 200) + s.sh("journalctl -q --no-pager -o cat -t halvo",
                                                                       check=False).stdout
            assert f"halvo {BROKEN} did not start after its installation" in trace, trace
            status = s.sh("systemctl status halvo.service", check=False).stdout
            assert "halvo: this build cannot start" in s.journal("halvo.service") and "exit-code" in status, status
        print(repo.publish("rollback", "canary"))
        upgraded([by_name[n] for n in canaries], {n: A for n in canaries})
        fleet_runs({n: A for n in names})
        print(repo.publish("status"))
    finally:
        for s in systems:
            s.stop()
        for s in (service, late):
            s.stop()
        nats.stop()
        repo.stop()


# The front-end of the kiosk with the real detector: once the detector finds the person (a
# body on the landmarks' port) and the kiosk judges her present, the activation (answered:
# no hand up), a photo and its confirmation, then nothing.
FRONTEND = """#!/usr/bin/python3
import json, socket, struct, time
def link(port):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.2)
def read(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("halvo closed a link")
        data += chunk
    return data
def frame(sock):
    return json.loads(read(sock, struct.unpack("<I", read(sock, 4))[0]))
landmarks = link(9000)
while not frame(landmarks)["landmarks"]:
    pass
landmarks.close()
time.sleep(0.8)  # the presence follows the last 500 ms
commands, messages = link(10000), link(10001)
def send(body):
    data = json.dumps(body).encode()
    commands.sendall(struct.pack("<I", len(data)) + data)
send({"command": "activation"})
while frame(messages) != {"message": "activation", "hands_up": False}:
    pass
send({"command": "photo"})
send({"command": "confirmation"})
while True:
    time.sleep(3600)
"""


@pytest.fixture
def lone_kiosk_network():
    yield from make_fleet(1)


def test_a_kiosk_with_only_the_repository_gets_a_working_detector_and_a_rollback_returns_both(
        lone_kiosk_network, releases, kiosk_root, tmp_path):
    """A kiosk whose only network is the fleet's repository (and its web service) is set up
    with the guide's commands: halvo and halvo-detector come from the repository, the
    packaged example's detector passes `halvo --check`, and a visitor on the photograph of a
    standing person gets a photo to the web service through the real detector. Release B (its
    detector another version) reaches the kiosk as a canary and takes a photo too; a rollback
    returns both packages to A."""
    fleet = lone_kiosk_network
    repo = Repository(tmp_path / "operator", fleet.address)
    for version in (A, B):
        print(repo.publish("add", *releases[version]))
    repo.publish("canary", A)
    service = Service(tmp_path, "--host", fleet.address)
    photo = tmp_path / "person.jpg"
    run("ffmpeg", "-nostdin", "-v", "error", "-i", ROOT / "detector/testdata/standing_person.jpg",
        "-vf", "scale=800:800,pad=1920:1080:560:279", photo)
    s = None
    try:
        s = System(kiosk_root, tmp_path / "kiosk", "kiosk-1", MACHINE_IDS[0], fleet.namespaces[0])
        routes = s.sh("cat /proc/net/route").stdout
        assert not [r for r in routes.splitlines()[1:] if r.split()[1] == "00000000"], \
            f"the kiosk has a default route, beyond the fleet's network:\n{routes}"
        script = re.sub(r"^REPO=.*$", f"REPO={repo.url}", readme_block("CHANNEL="), flags=re.M)
        script = re.sub(r"^CHANNEL=.*$", "CHANNEL=canary", script, flags=re.M)
        s.sh("set -e\n" + script, timeout=900)
        assert s.version() == A
        # MediaPipe's drawing helpers alone import them: the packages bring neither.
        drawing = s.sh("dpkg-query -W -f '${Package} ${Status}\\n' python3-opencv python3-matplotlib 2> /dev/null"
                       " || true").stdout
        assert "ok installed" not in drawing, drawing
        # The packaged example as it is, but the camera and the front-end.
        etc = s.root / "etc/halvo"
        shutil.copy(photo, etc / "person.jpg")
        (etc / "frontend.py").write_text(FRONTEND)
        (etc / "frontend.py").chmod(0o755)
        example = (etc / "halvo.toml").read_text()
        assert 'python = "/usr/lib/halvo-detector/bin/python3"' in example, example
        example = re.sub(r"^stream = .*$", 'stream = "file:///etc/halvo/person.jpg"', example, flags=re.M)
        example = re.sub(r"^unity_exec = .*$", 'unity_exec = "/etc/halvo/frontend.py"', example, flags=re.M)
        # The photograph's shoulders are about 160 px apart, next to the default threshold of
        # 150: on a loaded machine the averaged pose fell below it and the kiosk kept resetting
        # the detector. A kiosk set for a visitor that far from its camera.
        example += "min_shoulder_distance = 100.0\n"
        (etc / "halvo.toml").write_text(example)
        (etc / "quorvin.toml").write_text(f'instance = 5\nweb_api_url = "{service.url}"\n'
                                          'photo_dir = "/var/lib/halvo/uploads"\n'
                                          'settings_file = "/var/lib/halvo/settings.json"\n')
        check = s.sh("chown root:halvo /etc/halvo/quorvin.toml && chmod 0640 /etc/halvo/quorvin.toml"
                     " && cd /etc/halvo && halvo --check && systemctl enable --now halvo")
        assert "The configuration is valid." in check.stdout, check.stdout

        def photos():
            return [json.loads(r["raw"]) for r in service.requests("/api/upload/")]

        # MediaPipe loads, finds the person, the front-end takes the photo.
        assert wait_for(lambda: photos(), 300, 1), s.journal("halvo.service", 200)
        assert photos()[0]["app_id"] == 5

        # B to the canary: both packages take it, and its detector takes the next photo.
        print(repo.publish("canary", B))
        assert s.upgrade() == B
        assert f"Version {B} (revision" in s.journal("halvo.service", 400)
        taken = len(photos())
        assert wait_for(lambda: len(photos()) > taken, 300, 1), s.journal("halvo.service", 200)

        print(repo.publish("rollback", "canary"))
        assert s.upgrade() == A
        listed = s.sh("dpkg -l halvo halvo-detector").stdout
        print(listed)
        rows = {line.split()[1]: (line.split()[0], line.split()[2]) for line in listed.splitlines()
                if line.startswith("ii") or line.startswith("rc") or line.startswith("iU")}
        assert rows == {"halvo": ("ii", A), "halvo-detector": ("ii", A)}, listed
    finally:
        if s is not None:
            s.stop()
        service.stop()
        repo.stop()
