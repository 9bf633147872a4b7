"""A small NATS client on the text protocol (standard library only): connect, publish,
subscribe, request. The black-box tests use it to send what the operator's tool would
never send (nested payloads, odd bodies), and the fleet tests to stand in for many kiosks."""
import json
import socket
import time
import uuid


class NatsClient:
    def __init__(self, url, token=None, timeout=5.0, name="halvo-test"):
        host, port = url.split("://", 1)[1].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.buf = b""
        self.sid = 0
        self.pending = []  # messages read while waiting for something else
        info = self._line(timeout)
        assert info.startswith(b"INFO "), info
        self.info = json.loads(info[5:])
        connect = {"verbose": False, "pedantic": False, "name": name, "lang": "python", "version": "0"}
        if token:
            connect["auth_token"] = token
        self.sock.sendall(b"CONNECT " + json.dumps(connect).encode() + b"\r\nPING\r\n")
        while True:
            line = self._line(timeout)
            if line == b"PONG":
                break
            if line.startswith(b"-ERR"):
                raise ConnectionError(line.decode())

    def close(self):
        self.sock.close()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise TimeoutError from None
        if not chunk:
            raise ConnectionError("the NATS server closed the connection")
        self.buf += chunk

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\r\n" not in self.buf:
            self._fill(deadline)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read_message(self, timeout):
        """The next MSG as (subject, reply, payload); answers PINGs on the way."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(max(deadline - time.monotonic(), 0.001))
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
                continue
            if line.startswith(b"MSG "):
                parts = line.split()
                subject, size = parts[1].decode(), int(parts[-1])
                reply = parts[3].decode() if len(parts) == 5 else None
                while len(self.buf) < size + 2:
                    self._fill(deadline)
                payload, self.buf = self.buf[:size], self.buf[size + 2:]
                return int(parts[2]), subject, reply, payload
            if line.startswith(b"-ERR"):
                raise ConnectionError(line.decode())

    def subscribe(self, subject):
        self.sid += 1
        self.sock.sendall(f"SUB {subject} {self.sid}\r\n".encode())
        return self.sid

    def unsubscribe(self, sid):
        self.sock.sendall(f"UNSUB {sid}\r\n".encode())

    def publish(self, subject, payload, reply=None):
        data = payload if isinstance(payload, bytes) else payload.encode()
        head = f"PUB {subject} {reply} {len(data)}\r\n" if reply else f"PUB {subject} {len(data)}\r\n"
        self.sock.sendall(head.encode() + data + b"\r\n")

    def flush(self, timeout=5.0):
        self.sock.sendall(b"PING\r\n")
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(max(deadline - time.monotonic(), 0.001))
            if line == b"PONG":
                return
            if line.startswith(b"MSG "):
                parts = line.split()
                size = int(parts[-1])
                while len(self.buf) < size + 2:
                    self._fill(deadline)
                self.pending.append((int(parts[2]), parts[1].decode(), parts[3].decode() if len(parts) == 5 else None,
                                     self.buf[:size]))
                self.buf = self.buf[size + 2:]

    def next_message(self, sid, timeout=5.0):
        """The next message of subscription `sid` as (subject, reply, payload), or None."""
        for i, m in enumerate(self.pending):
            if m[0] == sid:
                del self.pending[i]
                return m[1:]
        deadline = time.monotonic() + timeout
        while True:
            try:
                m = self._read_message(max(deadline - time.monotonic(), 0.001))
            except TimeoutError:
                return None
            if m[0] == sid:
                return m[1:]
            self.pending.append(m)

    def request(self, subject, payload, timeout=3.0):
        """The payload of the first reply, or None on time-out."""
        inbox = "_INBOX." + uuid.uuid4().hex
        sid = self.subscribe(inbox)
        self.publish(subject, payload, reply=inbox)
        m = self.next_message(sid, timeout)
        self.unsubscribe(sid)
        return m[2] if m else None

    def discover(self, timeout=1.0):
        """Every announcement heard within `timeout`, as parsed JSON."""
        sid = self.subscribe("quorvin.register")
        self.flush()
        self.publish("quorvin", b"")
        found = []
        deadline = time.monotonic() + timeout
        while True:
            m = self.next_message(sid, max(deadline - time.monotonic(), 0.001))
            if m is None:
                break
            found.append(json.loads(m[2]))
        self.unsubscribe(sid)
        return found
