"""A scripted HTTP/1.1 peer on a real socket (a Unix-domain socket or TCP on 127.0.0.1), the ground of the
spam-filter and node fakes.

- Request bodies are read by Content-Length or de-chunked (Transfer-Encoding: chunked); `chunked` records which.
- Every request is recorded (method, path, headers in arrival order, body, peer uid over a Unix socket) and, with a
  log file, appended to it as one JSON line ("body_hex" holds the body).
- Answers come from a script keyed by "METHOD /path" (the query is not part of the key), else by "/path", else
  "default": {"status": 200, "reason": "OK", "body": "text", "body_hex": "00ff", "headers": {...}, "delay": 1.5,
  "length": 100}. "reason" may be any text (a long one too); "delay" waits that many seconds before answering;
  "length" announces another Content-Length than the body has (then the connection is closed after the body). A script file is
  read again for every request, so a test may rewrite it between requests.

Run as a program (`python3 rspamd_fake.py --socket /x.sock --log /x.jsonl --script /x.json`), a fake prints one line
"READY <address>" on standard output once it accepts connections, and ends on SIGTERM, SIGINT or, with
--exit-on-stdin-eof, when its standard input closes.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from http_server import PeerServer, QuietHandler, peer_uid  # noqa: E402


@dataclass
class Request:
    method: str
    path: str
    header_list: list  # [(name, value)] as sent
    body: bytes
    chunked: bool
    peer_uid: int | None = None
    received: float = 0.0

    @property
    def headers(self):
        """Lower-case names; the last value of a repeated name."""
        return {k.lower(): v for k, v in self.header_list}

    def header(self, name):
        return self.headers.get(name.lower())

    def to_json(self):
        return {
            "method": self.method,
            "path": self.path,
            "headers": [[k, v] for k, v in self.header_list],
            "body_hex": self.body.hex(),
            "chunked": self.chunked,
            "peer_uid": self.peer_uid,
            "received": self.received,
        }


@dataclass
class Answer:
    status: int = 200
    reason: str | None = None  # None: the standard phrase
    body: bytes | str = b""
    headers: dict = field(default_factory=dict)
    delay: float = 0.0
    length: int | None = None  # the Content-Length announced, when it is not the body's

    @staticmethod
    def from_json(d):
        body = bytes.fromhex(d["body_hex"]) if "body_hex" in d else d.get("body", "")
        return Answer(status=int(d.get("status", 200)), reason=d.get("reason"), body=body,
                      headers=dict(d.get("headers") or {}), delay=float(d.get("delay", 0)),
                      length=d.get("length"))


class _BodyError(Exception):
    pass


def _read_chunked(rfile):
    out = bytearray()
    while True:
        line = rfile.readline(65537)
        if not line:
            raise _BodyError("body ended inside a chunk size")
        size_text = line.split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError as exc:
            raise _BodyError(f"bad chunk size {size_text!r}") from exc
        if size == 0:
            # trailer fields up to the blank line
            while True:
                t = rfile.readline(65537)
                if not t or t in (b"\r\n", b"\n"):
                    return bytes(out)
        data = rfile.read(size)
        if len(data) != size:
            raise _BodyError("body ended inside a chunk")
        out += data
        if rfile.readline(3) not in (b"\r\n", b"\n"):
            raise _BodyError("chunk not followed by CRLF")


class _Handler(QuietHandler):
    def _serve(self):
        fake = self.server.fake
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        try:
            if chunked:
                body = _read_chunked(self.rfile)
            else:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
        except _BodyError as exc:
            self.send_error(400, str(exc))
            self.close_connection = True
            return
        # The target as sent: http.server folds a leading "//" into "/".
        parts = self.requestline.split()
        target = parts[1] if len(parts) >= 2 else self.path
        req = Request(self.command, target, list(self.headers.items()), body, chunked, peer_uid(self), time.time())
        answer = fake._record_and_answer(req)
        if answer.delay > 0:
            time.sleep(answer.delay)
        data = answer.body.encode() if isinstance(answer.body, str) else answer.body
        try:
            self.send_response(answer.status, answer.reason)
            for k, v in answer.headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data) if answer.length is None else answer.length))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            if answer.length is not None:
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

    def send_response(self, code, message=None):
        # send_response_only() puts the reason after the code as given, any length.
        self.log_request(code)
        self.send_response_only(code, message)
        self.send_header("Date", self.date_time_string())


class ScriptedHTTPServer(PeerServer):
    """ScriptedHTTPServer(unix_path=...) or ScriptedHTTPServer(port=0) for TCP on 127.0.0.1. `.answer(key, ...)`
    scripts one route ("POST /learnham" or "/learnham" or "default"), `.requests()` lists what arrived. A context
    manager: stops on exit."""

    def __init__(self, unix_path=None, port=0, log_path=None, script_path=None, default=None):
        self._lock = threading.Lock()
        self._requests = []
        self._script = {}
        self._default = default or Answer(404, body="not found")
        self.log_path = log_path
        self.script_path = script_path
        super().__init__(_Handler, unix_path=unix_path, port=port)

    def answer(self, key, status=200, reason=None, body=b"", headers=None, delay=0.0, length=None):
        with self._lock:
            self._script[key] = Answer(status, reason, body, dict(headers or {}), delay, length)
        return self

    def requests(self):
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, n, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.requests()
            if len(got) >= n:
                return got
            time.sleep(0.02)
        raise AssertionError(f"expected {n} requests, got {len(self.requests())}")

    def scripted(self, req):
        """The scripted answer of a request, or None."""
        script = dict(self._script)
        if self.script_path and os.path.exists(self.script_path):
            with open(self.script_path, encoding="utf-8") as f:
                script.update({k: Answer.from_json(v) for k, v in json.load(f).items()})
        path = req.path.split("?", 1)[0]
        for key in (f"{req.method} {path}", path, "default"):
            if key in script:
                return script[key]
        return None

    def unscripted(self, req):
        """The answer of a request that no script entry covers; fakes override it."""
        return self._default

    def _answer_for(self, req):
        return self.scripted(req) or self.unscripted(req)

    def _record_and_answer(self, req):
        with self._lock:
            self._requests.append(req)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(req.to_json()) + "\n")
            return self._answer_for(req)


def read_log(path):
    """The requests of a log file, as Request records."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            d = json.loads(line)
            out.append(Request(d["method"], d["path"], [tuple(h) for h in d["headers"]], bytes.fromhex(d["body_hex"]),
                               d["chunked"], d.get("peer_uid"), d.get("received", 0.0)))
    return out


def main(description, make, argv=None, add_arguments=None, unix=True):
    """The program form of a fake: make(args) builds the server from the parsed arguments; add_arguments(parser)
    adds the fake's own options; unix=False leaves out --socket (a fake on TCP only)."""
    p = argparse.ArgumentParser(description=description)
    if unix:
        p.add_argument("--socket", help="Unix-domain socket path (else TCP on 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="TCP port (0: a free one)")
    p.add_argument("--log", help="append each request as a JSON line to this file")
    p.add_argument("--script", help="JSON file of answers, read again for every request")
    p.add_argument("--exit-on-stdin-eof", action="store_true", help="end when standard input closes")
    if add_arguments:
        add_arguments(p)
    args = p.parse_args(argv)
    server = make(args)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            done.set()
        threading.Thread(target=watch, daemon=True).start()
    print(f"READY {server.address}", flush=True)
    try:
        done.wait()
    finally:
        server.stop()
