"""Deployment: the operator's configuration check, the photo folder at start-up, photo
retention, children that start clean, and the Debian package."""
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from kiosk import BUILD, HALVO, ROOT, SANITIZED, free_port, make_media, small_disk, wait_for

TOKEN = "s3cret-t0ken"


def write_config(folder, halvo=None, quorvin=None, drop=()):
    """A valid pair of configuration files in `folder`, with keys replaced (halvo / quorvin
    dicts of TOML value texts) or dropped."""
    folder = Path(folder)
    detector = folder / "detector.sh"
    detector.write_text("exit 0\n")
    h = {"stream": f'"file://{make_media(folder, "still")}"', "unity_exec": '"sh"', "python": '"/bin/sh"',
         "script": f'"{detector}"', "debug_mode": "false"}
    q = {"instance": "3", "photo_dir": f'"{folder / "state" / "uploads"}"', "photo_retention_days": "30"}
    h.update(halvo or {})
    q.update(quorvin or {})
    lines = lambda d: "".join(f"{k} = {v}\n" for k, v in d.items() if k not in drop)
    (folder / "halvo.toml").write_text(lines(h))
    (folder / "quorvin.toml").write_text(lines(q) + f'[nats]\nserver = "nats://127.0.0.1:4222"\ntoken = "{TOKEN}"\n')


def check(folder, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([str(HALVO), "--check"], cwd=folder, capture_output=True, text=True, timeout=30, env=e)


def test_check_of_a_valid_configuration_shows_it_with_the_token_hidden(tmp_path):
    write_config(tmp_path)
    r = check(tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "The configuration is valid." in r.stdout
    assert 'nats.token = "***"' in r.stdout and TOKEN not in r.stdout
    assert f'photo_dir = "{tmp_path / "state" / "uploads"}"' in r.stdout
    assert "stream = " in r.stdout and "(still picture)" in r.stdout
    assert "unity_exec = \"sh\" (/" in r.stdout  # found in PATH
    assert not (tmp_path / "state").exists()  # a check writes nothing


BROKEN = [
    ("missing key", dict(drop=("script",)), ["missing field `script`"]),
    ("wrong type", dict(halvo={"debug_mode": '"yes"'}), ["invalid type for key `debug_mode`"]),
    ("missing executable", dict(halvo={"unity_exec": '"/nonexistent/Kiosk.x86_64"'}),
     ['`unity_exec`: "/nonexistent/Kiosk.x86_64" is not an executable file']),
    ("python not in PATH", dict(halvo={"python": '"no-such-python"'}),
     ['`python`: "no-such-python" is not an executable file in PATH']),
    ("unwritable photo folder", dict(quorvin={"photo_dir": '"{tmp}/a-file/uploads"'}),
     ["the photo folder {tmp}/a-file/uploads cannot be created or written", "is not a folder"]),
    ("bad stream text", dict(halvo={"stream": '"ftp://camera"'}), ['`stream`: "ftp://camera" names no source']),
    ("missing picture", dict(halvo={"stream": '"file:///nonexistent/still.jpg"'}),
     ['the file "/nonexistent/still.jpg" cannot be read']),
    ("retention of zero days", dict(quorvin={"photo_retention_days": "0"}), ["`photo_retention_days`: 0"]),
    ("every fault at once",
     dict(drop=("script",), halvo={"debug_mode": '"yes"', "stream": '"ftp://camera"'},
          quorvin={"photo_dir": '"{tmp}/a-file/uploads"', "instance": '"twelve"'}),
     ["missing field `script`", "invalid type for key `debug_mode`", "names no source", "invalid type for key `instance`"]),
]


@pytest.mark.parametrize("name,change,expected", BROKEN, ids=[b[0] for b in BROKEN])
def test_check_names_every_problem_of_a_broken_configuration(tmp_path, name, change, expected):
    (tmp_path / "a-file").write_text("not a folder")
    fill = lambda d: {k: v.replace("{tmp}", str(tmp_path)) for k, v in d.items()}
    write_config(tmp_path, halvo=fill(change.get("halvo", {})), quorvin=fill(change.get("quorvin", {})),
                 drop=change.get("drop", ()))
    r = check(tmp_path)
    assert r.returncode == 1, r.stdout
    for text in expected:
        assert text.replace("{tmp}", str(tmp_path)) in r.stdout, r.stdout
    assert TOKEN not in r.stdout + r.stderr


def test_check_asks_mediapipes_detector_whether_it_can_run_here(tmp_path):
    python = ROOT / ".venv/bin/python"
    if not python.exists():
        pytest.skip(f"{python} is missing (scripts/venv.sh makes it)")
    write_config(tmp_path, halvo={"python": f'"{python}"', "script": f'"{ROOT / "detector/pose_detector.py"}"'})
    r = check(tmp_path)
    assert r.returncode == 0 and "The configuration is valid." in r.stdout, r.stdout
    # What the detector finds missing (here its model bundle; on a Raspberry Pi 4 the CPU) is
    # a problem of the configuration, in its words.
    r = check(tmp_path, env={"HALVO_POSE_BUNDLE": str(tmp_path / "none.task")})
    assert r.returncode == 1, r.stdout
    assert f"`script`: pose_detector: no model bundle: {tmp_path / 'none.task'} is missing" in r.stdout, r.stdout


def test_check_warns_when_the_photo_disk_holds_less_than_a_day_of_photos(tmp_path):
    with small_disk(tmp_path / "small", "4m") as small:
        write_config(tmp_path, quorvin={"photo_dir": f'"{small}/uploads"'})
        r = check(tmp_path)
        assert r.returncode == 0, r.stdout  # a warning, not a problem
        assert f"Warning: the photo folder {small}/uploads's disk has 4.2 MB free, less than a day of photos" \
            in r.stdout, r.stdout
        write_config(tmp_path)  # a roomy disk: no warning
        assert "less than a day of photos" not in check(tmp_path).stdout


def test_check_without_a_halvo_toml_fails_naming_it(tmp_path):
    r = check(tmp_path)
    assert r.returncode == 1
    assert "halvo.toml: not found" in r.stdout


def test_options_version_help_and_unknown(tmp_path):
    version = subprocess.run([str(HALVO), "--version"], capture_output=True, text=True, timeout=10)
    assert version.returncode == 0 and version.stdout.startswith("halvo ")
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert f"VERSION {version.stdout.split()[1]} " in cmake
    # The source revision: the checkout's commit ("+dirty" with changed files).
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"], capture_output=True,
                            text=True)
    if commit.returncode == 0:
        assert re.fullmatch(rf"halvo \S+ \(revision {commit.stdout.strip()}(\+dirty)?\)\n", version.stdout), version.stdout
    helped = subprocess.run([str(HALVO), "--help"], capture_output=True, text=True, timeout=10)
    assert helped.returncode == 0 and "--check" in helped.stdout and "--version" in helped.stdout
    wrong = subprocess.run([str(HALVO), "--frobnicate"], capture_output=True, text=True, timeout=10)
    assert wrong.returncode == 2 and "unknown option '--frobnicate'" in wrong.stderr


def test_a_photo_folder_that_cannot_be_created_stops_the_kiosk_naming_it(kiosk, tmp_path):
    (tmp_path / "uploads").write_text("a file where the photo folder should be")
    k = kiosk(instance=5, web_api_url=f"http://127.0.0.1:{free_port()}")
    assert k.proc.wait(timeout=20) == 1
    assert f"The photo folder {tmp_path / 'uploads'} cannot be created or written" in k.log()


def test_retention_removes_old_delivered_photos_at_start(kiosk, tmp_path):
    photos = tmp_path / "uploads"
    (photos / "outbox").mkdir(parents=True)
    old = time.time() - 40 * 86400
    old_delivered = photos / "20261101-00000000-0000-4000-8000-000000000001.jpg"
    new_delivered = photos / "20261215-00000000-0000-4000-8000-000000000002.jpg"
    old_waiting = photos / "outbox" / "00000000000000000001-20261101-00000000-0000-4000-8000-000000000003.jpg"
    for f in (old_delivered, new_delivered, old_waiting):
        f.write_bytes((ROOT / "docs" / "debug-window.png").read_bytes()[:100])
    os.utime(old_delivered, (old, old))
    os.utime(old_waiting, (old, old))
    # No web service answers: the waiting photo stays in the outbox.
    k = kiosk(instance=5, web_api_url=f"http://127.0.0.1:{free_port()}", extra_quorvin="photo_retention_days = 30\n")
    assert k.wait_log("Removed 1 delivered photos older than 30 days", timeout=20), k.log()
    assert not old_delivered.exists()
    assert new_delivered.exists()
    assert old_waiting.exists()
    assert k.proc.poll() is None


def child_of(pid, name):
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and comm == name:
            return int(entry.name)
    return None


def status_mask(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    raise AssertionError(field)


def inherited(pid):
    """The child's descriptors beyond the standard three that are sockets or pipes."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) > 2:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target.startswith(("socket:", "pipe:")):
                out.append((fd, target))
    return out


def test_children_start_with_default_signals_and_no_inherited_descriptors(kiosk, tmp_path):
    front_end = tmp_path / "front-end.sh"
    front_end.write_text("#!/bin/sh\nexec sleep 600\n")
    front_end.chmod(0o755)
    k = kiosk(unity_exec=front_end)
    assert k.wait_for_landmarks(), k.log()  # the detector answers: every port is open
    child = wait_for(lambda: child_of(k.proc.pid, "sleep"), timeout=10) and child_of(k.proc.pid, "sleep")
    assert child, "the front-end child was not found"
    sigpipe = 1 << (13 - 1)
    assert not status_mask(child, "SigIgn") & sigpipe
    assert status_mask(child, "SigBlk") == 0
    assert inherited(child) == []
    detector = child_of(k.proc.pid, "python3")
    assert detector, "the detector child was not found"
    assert inherited(detector) == []


# The package is built from the ordinary build; a sanitizer build is not packaged.
needs_package = pytest.mark.skipif(SANITIZED, reason="the package is built from the ordinary build")


@pytest.fixture(scope="module")
def package():
    out = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), str(BUILD)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr
    deb = Path(out.stdout.strip().splitlines()[-1])
    assert deb.name.startswith("halvo_") and deb.name.endswith("_amd64.deb")
    return deb


@pytest.fixture(scope="module")
def detector_package():
    """The pose detector's package of the same version (MediaPipe, the detector, its bundle)."""
    out = subprocess.run(["bash", str(ROOT / "scripts" / "package.sh"), "--detector"], capture_output=True,
                         text=True, timeout=1200)
    assert out.returncode == 0, out.stdout + out.stderr
    return Path(out.stdout.strip().splitlines()[-1])


def control(deb):
    return subprocess.run(["dpkg-deb", "-f", str(deb)], capture_output=True, text=True, check=True).stdout


@needs_package
def test_detector_package_is_halvos_release_with_mediapipe_and_the_bundle(package, detector_package, tmp_path):
    """halvo recommends the detector of its own version; the detector is built from halvo's
    source with that version (so apt stages both together), runs the system's Python over
    its own site-packages, and carries the bundle the build's environment has, byte for byte."""
    halvo, detector = control(package), control(detector_package)
    version = re.search(r"^Version: (.+)$", halvo, re.M).group(1)
    assert f"Recommends: halvo-detector (= {version})" in halvo, halvo
    for line in ("Package: halvo-detector", "Source: halvo", f"Version: {version}", "Architecture: amd64"):
        assert line in detector.splitlines(), detector
    depends = re.search(r"^Depends: (.+)$", detector, re.M).group(1)
    for name in ("python3 (>= 3.11~)", "python3 (<< 3.12)", "python3-numpy", "python3-absl",
                 "python3-flatbuffers", "python3-certifi", "libgles2"):
        assert name in depends, depends
    # MediaPipe imports them for its drawing helpers only: stand-ins do (pose_detector.py).
    assert "opencv" not in depends and "matplotlib" not in depends, depends
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(detector_package), str(root)], check=True)
    lib = root / "usr/lib/halvo-detector"
    assert os.readlink(lib / "bin/python3") == "../../../bin/python3"
    assert "include-system-site-packages = true" in (lib / "pyvenv.cfg").read_text()
    assert (lib / "pose_detector.py").read_bytes() == (ROOT / "detector/pose_detector.py").read_bytes()
    bundle = lib / "share/halvo/pose_landmarker.task"
    assert bundle.read_bytes() == (ROOT / ".venv/share/halvo/pose_landmarker.task").read_bytes()
    library = lib / "lib/python3.11/site-packages/mediapipe/tasks/c/libmediapipe.so"
    kind = subprocess.run(["file", "-b", str(library)], capture_output=True, text=True, check=True).stdout
    assert "x86-64" in kind and "stripped" in kind, kind
    assert not list(lib.rglob("RECORD")) and not list(lib.rglob("__pycache__"))
    lintian = subprocess.run(["lintian", "--no-tag-display-limit", str(detector_package)], capture_output=True,
                             text=True, timeout=300)
    assert lintian.returncode == 0 and "\nE: " not in "\n" + lintian.stdout, lintian.stdout + lintian.stderr


@needs_package
def test_package_holds_the_kiosk_its_configuration_and_its_service(package):
    info = subprocess.run(["dpkg-deb", "--info", str(package)], capture_output=True, text=True, check=True).stdout
    for text in ("Package: halvo", "Architecture: amd64", "libavformat", "libnats", "adduser", "postinst",
                 "prerm", "postrm", "conffiles"):
        assert text in info, info
    contents = subprocess.run(["dpkg-deb", "--contents", str(package)], capture_output=True, text=True,
                              check=True).stdout
    for path in ("./usr/bin/halvo", "./usr/bin/halvo-frontend", "./usr/bin/halvo-ctl",
                 "./usr/share/halvo/detector/pose_detector.py", "./usr/share/halvo/detector/requirements.txt",
                 "./usr/share/halvo/tools/webservice.py", "./etc/halvo/halvo.toml", "./etc/halvo/quorvin.toml",
                 "./lib/systemd/system/halvo.service", "./usr/share/halvo/examples/display.conf",
                 "./usr/share/man/man8/halvo.8.gz", "./usr/share/man/man1/halvo-ctl.1.gz",
                 "./usr/share/doc/halvo/integrator.md", "./usr/share/doc/halvo/operator.md"):
        assert path in contents, path
    with_control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(package)], capture_output=True, check=True).stdout
    listing = subprocess.run(["tar", "-xO", "./conffiles"], input=with_control, capture_output=True, check=True).stdout
    assert listing.decode().split() == ["/etc/halvo/halvo.toml", "/etc/halvo/quorvin.toml"]
    postinst = subprocess.run(["tar", "-xO", "./postinst"], input=with_control, capture_output=True, check=True).stdout
    assert b"adduser --system --group" in postinst and b"halvo video" in postinst


@needs_package
def test_package_passes_lintian(package):
    r = subprocess.run(["lintian", "--no-tag-display-limit", str(package)], capture_output=True, text=True, timeout=300)
    errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
    assert r.returncode == 0 and errors == [], r.stdout + r.stderr
    # The manual pages are there, and man reads them without a complaint.
    for program in ("usr/bin/halvo ", "usr/bin/halvo-ctl "):
        assert not any("no-manual-page" in line and program in line + " " for line in r.stdout.splitlines()), r.stdout
    assert "manpage-has-errors" not in r.stdout and "manpage-has-bad-whatis-entry" not in r.stdout, r.stdout


@needs_package
def test_unpacked_package_checks_its_example_and_unit(package, detector_package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    subprocess.run(["dpkg-deb", "-x", str(detector_package), str(root)], check=True)
    unit = (root / "lib/systemd/system/halvo.service").read_text()
    for line in ("User=halvo", "StateDirectory=halvo", "NoNewPrivileges=yes", "ProtectSystem=strict",
                 "ProtectHome=read-only", "PrivateTmp=yes", "Restart=always", "ExecStart=/usr/bin/halvo",
                 "Type=notify", "NotifyAccess=main", "WatchdogSec=10"):
        assert line in unit.splitlines(), line
    example = (root / "etc/halvo/quorvin.toml").read_text()
    assert 'photo_dir = "/var/lib/halvo/uploads"' in example and "photo_retention_days = 30" in example
    # The example as installed with the detector's package, and the front-end an integrator
    # adds: the packaged halvo finds it valid, and the packaged detector says it can run here.
    # A private mount namespace shows the unpacked files at their installed paths without
    # touching the machine.
    script = f"""
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mkdir -p /opt/kiosk
cp /bin/true /opt/kiosk/Kiosk.x86_64
mount -t overlay overlay -o lowerdir={root}/usr/lib:/usr/lib /usr/lib
mount --bind {root}/usr/share /usr/share
mount -t tmpfs tmpfs /var/lib
cd {root}/etc/halvo
exec {root}/usr/bin/halvo --check
"""
    r = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "The configuration is valid." in r.stdout
    assert 'photo_dir = "/var/lib/halvo/uploads"' in r.stdout
    if shutil.which("systemd-analyze"):
        # The unit as installed, its executable at the unpacked path.
        local = tmp_path / "halvo.service"
        local.write_text(unit.replace("ExecStart=/usr/bin/halvo", f"ExecStart={root}/usr/bin/halvo"))
        verify = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True, text=True, timeout=60)
        assert verify.returncode == 0, verify.stdout + verify.stderr
        security = subprocess.run(["systemd-analyze", "security", "--offline=true", str(local)],
                                  capture_output=True, text=True, timeout=60)
        assert "Overall exposure level for halvo.service" in security.stdout, security.stdout + security.stderr
        print(security.stdout.strip().splitlines()[-1])
