"""A fake HTTP peer on a real socket (TCP on 127.0.0.1 or a Unix-domain socket) that records every request and
answers from a table of routes. Used as is, or as the base of the fakes of the service's peers. `PeerServer`, the
socket and the serving thread, is the ground of this one and of scripted_http's."""

import http.server
import os
import socket
import socketserver
import struct
import threading
from dataclasses import dataclass


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict  # lower-case names
    body: bytes
    peer_uid: int | None  # the client's uid, over a Unix socket


@dataclass
class Answer:
    status: int = 200
    body: bytes | str = b""
    headers: dict | None = None


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 keep-alive and no access lines on standard error: the ground of the fakes' request handlers."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class _Handler(QuietHandler):
    def _serve(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body, peer_uid(self))
        with fake.lock:
            fake.requests.append(rec)
            route = fake.routes.get((self.command, self.path.split("?")[0]))
        answer = route(rec) if callable(route) else (route or fake.default)
        data = answer.body.encode() if isinstance(answer.body, str) else answer.body
        self.send_response(answer.status)
        for k, v in (answer.headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


def peer_uid(handler):
    """The uid of the client of a request handler over a Unix socket; None over TCP."""
    if handler.server.address_family != socket.AF_UNIX:
        return None
    creds = handler.connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", creds)[1]


class _TCPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("local", 0)  # BaseHTTPRequestHandler wants a (host, port) pair


class PeerServer:
    """The socket of a fake and the thread that serves it: a Unix-domain socket at unix_path (mode 0666, any old
    file there removed first), else TCP on 127.0.0.1:port (0: a free one). The handler reaches the fake as
    self.server.fake. A context manager: stops on exit."""

    def __init__(self, handler, unix_path=None, port=0):
        self.unix_path = unix_path
        if unix_path:
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            self._server = _UnixServer(unix_path, handler)
            os.chmod(unix_path, 0o666)
        else:
            self._server = _TCPServer(("127.0.0.1", port), handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    @property
    def port(self):
        return None if self.unix_path else self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def address(self):
        return self.unix_path or self.url

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        if self.unix_path and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class FakeHTTPServer(PeerServer):
    """FakeHTTPServer(unix_path=...) or FakeHTTPServer() for TCP; .route("POST", "/x", Answer(...)) or a function
    of the Recorded request; .requests lists what arrived. A context manager: stops on exit."""

    def __init__(self, unix_path=None, default=None):
        self.lock = threading.Lock()
        self.requests = []
        self.routes = {}
        self.default = default or Answer(404, "not found")
        super().__init__(_Handler, unix_path=unix_path)

    def route(self, method, path, answer):
        with self.lock:
            self.routes[(method, path)] = answer
        return self

    def taken(self):
        with self.lock:
            return list(self.requests)
