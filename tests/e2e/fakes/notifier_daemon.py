"""A notifier daemon on a real Unix socket: each connection is read to EOF into a file of its own (msg-0001, ...)
in out_dir. In stall mode connections are accepted (through the backlog) and never read."""

import os
import socket
import threading
from pathlib import Path


class NotifierDaemon:
    def __init__(self, path, out_dir, stall=False):
        self.path = str(path)
        self.out_dir = Path(out_dir)
        self.stall = stall
        self._sock = None
        self._thread = None
        self._count = 0
        self._held = []

    def __enter__(self):
        self.out_dir.mkdir(parents=True, exist_ok=True)
        try:
            os.unlink(self.path)  # a stale file from an earlier run
        except FileNotFoundError:
            pass
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self._sock.listen(64)
        if not self.stall:
            self._thread = threading.Thread(target=self._serve, daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc):
        self._sock.close()
        for c in self._held:
            c.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def _serve(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            data = b""
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            self._count += 1
            # Renamed into place, so that a reader never sees half a message.
            tmp = self.out_dir / f".tmp-{self._count:04d}"
            tmp.write_bytes(data)
            os.rename(tmp, self.out_dir / f"msg-{self._count:04d}")

    def messages(self):
        """The messages received so far, in arrival order."""
        return [p.read_bytes() for p in sorted(self.out_dir.glob("msg-*"))]
