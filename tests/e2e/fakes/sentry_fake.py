"""A fake error-collection endpoint: records the envelopes the service posts to /api/<project>/envelope/, or, as a
black hole, accepts connections and never answers."""

import json
import socket
import threading
import time
from dataclasses import dataclass

from fakes.http_server import Answer, FakeHTTPServer


@dataclass
class Envelope:
    path: str
    auth: str  # the X-Sentry-Auth header
    content_type: str
    header: dict  # the envelope's first line
    items: list  # (item header, payload) pairs; an event payload is a dict

    @property
    def event(self):
        """The first event item's payload."""
        for head, payload in self.items:
            if head.get("type") == "event":
                return payload
        return None


def parse_envelope(body: bytes):
    """(envelope header, [(item header, payload)]): items with a "length" take that many bytes, others a line."""

    def line_at(pos):
        end = body.find(b"\n", pos)
        end = len(body) if end == -1 else end
        return body[pos:end], end + 1

    first, pos = line_at(0)
    header = json.loads(first) if first.strip() else {}
    items = []
    while pos < len(body):
        line, pos = line_at(pos)
        if not line.strip():
            continue
        head = json.loads(line)
        length = head.get("length")
        if length is None:
            raw, pos = line_at(pos)
        else:
            raw, pos = body[pos:pos + length], pos + length + 1
        payload = json.loads(raw) if head.get("type") == "event" else raw
        items.append((head, payload))
    return header, items


class SentryFake(FakeHTTPServer):
    """SentryFake(project="42") on 127.0.0.1; .dsn(key) to configure the service; .envelopes() what arrived."""

    def __init__(self, project="42", status=200):
        super().__init__(default=Answer(404, "not found"))
        self.project = project
        self.route("POST", f"/api/{project}/envelope/",
                   Answer(status, json.dumps({"id": "0"}), {"Content-Type": "application/json"}))

    def dsn(self, key="public"):
        return f"http://{key}@127.0.0.1:{self.port}/{self.project}"

    def envelopes(self):
        out = []
        for r in self.taken():
            if r.method != "POST" or not r.path.endswith("/envelope/"):
                continue
            header, items = parse_envelope(r.body)
            out.append(Envelope(r.path, r.headers.get("x-sentry-auth", ""), r.headers.get("content-type", ""),
                                header, items))
        return out

    def wait_for(self, n=1, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.envelopes()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        raise AssertionError(f"expected {n} envelope(s), got {len(self.envelopes())}")


class BlackHole:
    """Accepts connections on 127.0.0.1 and never answers (nor closes them) until stopped."""

    def __init__(self, project="42"):
        self.project = project
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self._held = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self._sock.getsockname()[1]

    def dsn(self, key="public"):
        return f"http://{key}@127.0.0.1:{self.port}/{self.project}"

    @property
    def accepted(self):
        return len(self._held)

    def _run(self):
        self._sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except (socket.timeout, OSError):
                continue
            self._held.append(conn)

    def stop(self):
        self._stop.set()
        self._thread.join()
        for c in self._held:
            c.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
