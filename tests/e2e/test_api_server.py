"""The API server's listeners and its stop, against the binary: the socket file, a taken port, SIGTERM, and the
drain of an upload still running when the stop comes."""

import os
import socket
import stat
import threading
import time

from apihelpers import PREFIX, TOKEN, lines, start_api
from svhelpers import http_tcp, http_unix


def test_socket_file_is_made_for_everyone_and_a_stale_one_replaced(start_service, config):
    sock = config.base / "run" / "deep" / "api.sock"
    config.set("Server.SocketAddress", str(sock))
    sock.parent.mkdir(parents=True)
    sock.write_text("stale")
    svc = start_api(start_service, config)
    mode = os.stat(sock).st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o666
    assert len(lines(svc, "socket file already exist, removing it")) == 1
    assert http_unix(str(sock), "GET", "/health").status == 200


def test_missing_parents_are_made(start_service, config):
    sock = config.base / "a" / "b" / "c" / "api.sock"
    config.set("Server.SocketAddress", str(sock))
    umask = os.umask(0)
    os.umask(umask)
    start_api(start_service, config)
    assert stat.S_ISSOCK(os.stat(sock).st_mode)
    for d in (sock.parent, sock.parent.parent, sock.parent.parent.parent):
        assert stat.S_IMODE(os.stat(d).st_mode) == 0o777 & ~umask, d
    assert http_unix(str(sock), "GET", "/health").status == 200


def test_taken_port_stops_the_service(start_service, config):
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", config.tcp_port))
    holder.listen(1)
    try:
        svc = start_service(processes="apiServer")
        assert svc.wait(timeout=30) == 1
    finally:
        holder.close()
    assert not os.path.exists(config.socket_path)
    assert len(lines(svc, "server has been shutdown")) == 1
    # One line names the address and the cause, so the supervisor's failed start can be told.
    errors = [l for l in svc.log() if l.level == "ERROR" and l.fields.get("component") == "APIHTTPServer"]
    assert [(l.msg, l.fields["error"]) for l in errors] == [
        ("failed to create tcp listener", f"listen tcp 127.0.0.1:{config.tcp_port}: bind: address already in use")]


def test_sigterm_stops_both_listeners_once(start_service, config):
    svc = start_api(start_service, config)
    assert http_tcp(config.tcp_port, "GET", "/health").status == 200
    # An idle keep-alive connection on each listener is closed by the stop, not waited for.
    idle_tcp = socket.create_connection(("127.0.0.1", config.tcp_port), timeout=20)
    idle_unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    idle_unix.settimeout(20)
    idle_unix.connect(config.socket_path)
    try:
        for s in (idle_tcp, idle_unix):
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while not got.endswith(b'{\n    "Status": "ok"\n}'):
                chunk = s.recv(65536)
                assert chunk, got
                got += chunk
            assert got.startswith(b"HTTP/1.1 200 OK\r\n")
        assert svc.stop() == 0
        for s in (idle_tcp, idle_unix):
            assert s.recv(65536) == b""
    finally:
        idle_tcp.close()
        idle_unix.close()
    for msg in ("unix listener stopped", "tcp listener stopped", "server has been shutdown"):
        assert len(lines(svc, msg)) == 1, msg
    done = lines(svc, "server has been shutdown")[0]
    assert "error" not in done.fields
    assert not os.path.exists(config.socket_path)


def test_upload_still_running_at_the_stop_is_given_ten_seconds(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config)
    size = 1024 * 1024
    s = socket.create_connection(("127.0.0.1", config.tcp_port))
    s.sendall((f"POST {PREFIX}/emails HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
               f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n").encode())
    stop = threading.Event()

    def trickle():
        sent = 0
        while not stop.is_set() and sent < size:
            try:
                s.sendall(b"x" * 1024)
            except OSError:
                return
            sent += 1024
            stop.wait(1)

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        time.sleep(2)
        started = time.monotonic()
        svc.send_signal()
        assert svc.wait(timeout=30) == 0
        took = time.monotonic() - started
    finally:
        stop.set()
        s.close()
        t.join()
    # The drain waits its full ten seconds for the upload, then the process ends without waiting further.
    assert 10 <= took <= 12, took
    for msg in ("unix listener stopped", "tcp listener stopped", "server has been shutdown"):
        assert len(lines(svc, msg)) == 1, msg
    done = lines(svc, "server has been shutdown")
    assert done[0].fields.get("error") == "context deadline exceeded"
    assert not os.path.exists(config.socket_path)
