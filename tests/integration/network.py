"""Kiosks with networks of their own: network namespaces joined through virtual Ethernet
pairs and a bridge, which the tests make and remove (each kiosk then has its own fixed
front-end ports; the bridge's address serves the NATS server and whatever else the
kiosks reach)."""
import os
import subprocess

import pytest


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class Fleet:
    """The bridge, the namespaces and the links; remove() undoes everything made."""

    def __init__(self, size):
        n = os.getpid() % 10000
        self.bridge = f"hvb{n}"
        self.subnet = f"10.77.{n % 250}"
        self.address = f"{self.subnet}.1"
        self.namespaces, self.links = [], []
        ip("link", "add", self.bridge, "type", "bridge")
        self.links.append(self.bridge)
        ip("addr", "add", f"{self.address}/24", "dev", self.bridge)
        ip("link", "set", self.bridge, "up")
        for i in range(size):
            ns, veth = f"hvk{n}x{i}", f"hvv{n}x{i}"
            ip("netns", "add", ns)
            self.namespaces.append(ns)
            ip("link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self.links.append(veth)
            ip("link", "set", veth, "master", self.bridge)
            ip("link", "set", veth, "up")
            ip("-n", ns, "addr", "add", f"{self.subnet}.{10 + i}/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def run_in(self, i):
        return ("ip", "netns", "exec", self.namespaces[i])

    def kiosk_in(self, i):
        """Runs a program in kiosk i's namespace, with a host name of its own."""
        return (*self.run_in(i), "unshare", "--uts", "sh", "-c", f'hostname kiosk-{i + 1} && exec "$0"')

    def remove(self):
        for ns in self.namespaces:
            ip("netns", "del", ns, check=False)
        for link in reversed(self.links):
            ip("link", "del", link, check=False)


def make_fleet(size):
    """A generator for a fixture: the fleet of `size` namespaces, removed afterwards (also
    when making it failed half-way); a skip where namespaces cannot be made."""
    probe = subprocess.run(["ip", "netns", "add", f"hvprobe{os.getpid()}"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("network namespaces cannot be made here: " + probe.stderr.strip())
    ip("netns", "del", f"hvprobe{os.getpid()}", check=False)
    f = Fleet.__new__(Fleet)
    f.namespaces, f.links = [], []
    try:
        Fleet.__init__(f, size)
        yield f
    finally:
        f.remove()
