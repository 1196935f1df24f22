"""Malformed and broken HTTP requests over raw sockets, TCP and the Unix socket: each gets its answer, and the same
process keeps serving afterwards."""

import socket
import time
from dataclasses import dataclass

import pytest

from apihelpers import PREFIX, TOKEN, container, db_rows, lines, ostrel, start_api
from svhelpers import http_tcp, http_unix

HEADER_LIMIT = (1 << 20) + 4096
STORE = (f"POST {PREFIX}/emails HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
         "Content-Type: application/octet-stream\r\n").encode()


@dataclass
class Case:
    name: str
    data: bytes
    status: int  # the answer's status; for "close", the status the service logs for the request
    # "send": send and read the answer; "half": send, end our side, read the answer; "close": send, hang up.
    mode: str = "send"
    exact: str = ""  # the exact status line text after "HTTP/1.1 ", when it carries a reason
    plain_error: bool = True  # a text/plain answer whose body repeats the status text, then the close
    closes: bool = True
    logged: bool = False  # the route chain logs "request failed" with this status


def get(headers=b"", target=b"/health", version=b"HTTP/1.1"):
    return b"GET " + target + b" " + version + b"\r\nHost: x\r\n" + headers + b"\r\n"


def chunked_store(body):
    return STORE + b"Transfer-Encoding: chunked\r\n\r\n" + body


def sized_store(length, body):
    return STORE + f"Content-Length: {length}\r\n\r\n".encode() + body


STREAM = ostrel(message=b"Subject: cut\r\n\r\n" + b"m" * 20000)
# The stream cut inside the message container: the message is being written to the spool when it stops.
CUT_IN_MESSAGE = STREAM[:len(STREAM) - 10000]


def chunks(data, size=4000):
    return b"".join(f"{len(data[i:i + size]):x}\r\n".encode() + data[i:i + size] + b"\r\n"
                    for i in range(0, len(data), size))


CASES = [
    # Request lines.
    Case("no version", b"GET /health\r\n\r\n", 400),
    Case("extra token", b"GET /health HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400),
    Case("lower-case protocol", get(version=b"http/1.1"), 400),
    Case("binary garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x00\xff\r\n\r\n", 400),
    Case("empty line then garbage", b"\r\n\x00\x01\x02 / HTTP/1.1\r\n\r\n", 400),
    Case("target without a slash", get(target=b"health"), 400),
    Case("bad escape in the path", get(target=b"/he%zzlth"), 400),
    Case("version 0.9", get(version=b"HTTP/0.9"), 505,
         exact="505 HTTP Version Not Supported: unsupported protocol version"),
    Case("version 3.0", get(version=b"HTTP/3.0"), 505,
         exact="505 HTTP Version Not Supported: unsupported protocol version"),
    # Header fields.
    Case("field without a colon", get(b"NoColon\r\n"), 400),
    Case("blank before the colon", get(b"X-Bad : y\r\n"), 400),
    Case("control byte in a name", get(b"X-B\x01d: y\r\n"), 400),
    Case("NUL in a value", get(b"X-Bad: a\x00b\r\n"), 400),
    Case("two Host fields", get(b"Host: y\r\n"), 400),
    Case("Host with a blank", b"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400),
    Case("Content-Length not a number", sized_store("abc", b""), 400),
    Case("two different Content-Lengths", STORE + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nxx", 400),
    Case("missing Host", b"GET /health HTTP/1.1\r\nX: y\r\n\r\n", 400,
         exact="400 Bad Request: missing required Host header"),
    # Header size: the limit is on the request line and the fields together.
    Case("one huge field", get(b"X-Big: " + b"a" * (HEADER_LIMIT + 1000) + b"\r\n"), 431,
         exact="431 Request Header Fields Too Large"),
    Case("many fields past the limit",
         get(b"".join(b"X-F%d: " % i + b"b" * 4000 + b"\r\n" for i in range(HEADER_LIMIT // 4000 + 2))), 431,
         exact="431 Request Header Fields Too Large"),
    Case("a field of 1 MiB is within the limit", get(b"X-Big: " + b"a" * (1 << 20) + b"\r\n"), 200,
         plain_error=False, closes=False),
    # Header lines: at most 1,000 (Host among them), however small.
    Case("a thousand lines are within the limit", get(b"".join(b"X%d: v\r\n" % i for i in range(999))), 200,
         plain_error=False, closes=False),
    Case("one line more", get(b"".join(b"X%d: v\r\n" % i for i in range(1000))), 431,
         exact="431 Request Header Fields Too Large"),
    Case("eighty thousand small fields", get(b"".join(b"X%d: v\r\n" % i for i in range(80000))), 431,
         exact="431 Request Header Fields Too Large"),
    # Chunked bodies that break off into garbage: the store reads an error and fails; the connection ends.
    Case("chunk size not hex", chunked_store(chunks(STREAM[:100]) + b"zz\r\nabc\r\n0\r\n\r\n"), 500,
         plain_error=False, logged=True),
    Case("chunk data longer than its size", chunked_store(b"5\r\nhelloXX\r\n0\r\n\r\n"), 500,
         plain_error=False, logged=True),
    Case("chunk size overflows", chunked_store(b"fffffffffffffffffffffff\r\n"), 500, plain_error=False,
         logged=True),
    Case("bad chunk on a route that leaves the body",
         b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX\r\n", 200,
         plain_error=False),
    Case("transfer encoding other than chunked",
         STORE + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, exact="501 Not Implemented",
         plain_error=False),
    # Bodies that end early while the client waits for the answer: the request counts as abandoned (499).
    Case("body shorter than its Content-Length", sized_store(len(STREAM), CUT_IN_MESSAGE), 499, mode="half",
         exact="499 status code 499", plain_error=False, logged=True),
    Case("chunked body without its last chunk", chunked_store(chunks(CUT_IN_MESSAGE)), 499, mode="half",
         exact="499 status code 499", plain_error=False, logged=True),
    # Clients that hang up in the middle of the body.
    Case("hang-up inside the message", sized_store(len(STREAM), CUT_IN_MESSAGE), 499, mode="close",
         plain_error=False, logged=True),
    Case("hang-up inside a chunk", chunked_store(chunks(CUT_IN_MESSAGE)[:-3000]), 499, mode="close",
         plain_error=False, logged=True),
    Case("hang-up between head and body", sized_store(len(STREAM), b""), 499, mode="close", plain_error=False,
         logged=True),
]

TRANSPORTS = ["tcp", "unix"]


def connect(config, transport):
    if transport == "tcp":
        s = socket.create_connection(("127.0.0.1", config.tcp_port), timeout=10)
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(config.socket_path)
    return s


def read_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    return out


def send_lenient(s, data):
    """Sends what the service takes; it may stop reading (and answer) before the end of a refused request."""
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


@dataclass
class Answer:
    status_line: str
    headers: dict
    body: bytes


def parse_answer(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, f"no complete answer: {raw[:200]!r}"
    first, *fields = head.decode("latin-1").split("\r\n")
    headers = {}
    for f in fields:
        k, _, v = f.partition(":")
        headers[k.strip().lower()] = v.strip()
    return Answer(first, headers, body)


def exchange(config, transport, case):
    """Plays the case; returns the answer, or None for a client that hung up."""
    s = connect(config, transport)
    try:
        send_lenient(s, case.data)
        if case.mode == "close":
            time.sleep(0.2)
            return None
        if case.mode == "half":
            s.shutdown(socket.SHUT_WR)
        if case.closes:
            return parse_answer(read_all(s))
        # The answer of a kept connection: read the head, then the announced body.
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = s.recv(65536)
            assert chunk, f"connection closed before the answer: {raw!r}"
            raw += chunk
        answer = parse_answer(raw)
        want = int(answer.headers.get("content-length", "0"))
        body = answer.body
        while len(body) < want:
            chunk = s.recv(65536)
            assert chunk
            body += chunk
        answer.body = body
        return answer
    finally:
        s.close()


def health(config, transport):
    if transport == "tcp":
        return http_tcp(config.tcp_port, "GET", "/health")
    return http_unix(config.socket_path, "GET", "/health")


def check_answer(case, answer):
    code = int(answer.status_line.split(" ")[1])
    assert answer.status_line.startswith("HTTP/1.1 "), answer.status_line
    assert code == case.status, answer.status_line
    text = answer.status_line[len("HTTP/1.1 "):]
    if case.exact:
        assert text == case.exact
    if case.plain_error:
        assert answer.headers.get("content-type") == "text/plain; charset=utf-8"
        assert answer.body == text.encode()
    if case.closes:
        assert answer.headers.get("connection") == "close"
    else:
        assert "connection" not in answer.headers


def wait_for_count(svc, status, n, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if len(lines(svc, "request failed", status=status)) >= n:
            return
        time.sleep(0.05)
    raise AssertionError(f"no 'request failed' line with status {status}\n{svc.log_text()}")


def spool_files(config):
    spool = config.storage_dir.parent / "spool"  # beside the storage root
    return sorted(p.name for p in spool.iterdir()) if spool.exists() else []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_malformed_requests_get_their_answer_and_the_service_keeps_serving(start_service, config, transport):
    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config)
    pid = svc.pid
    for case in CASES:
        before = len(lines(svc, "request failed", status=case.status))
        answer = exchange(config, transport, case)
        try:
            if answer is not None:
                check_answer(case, answer)
            if case.logged:
                wait_for_count(svc, case.status, before + 1)
            r = health(config, transport)
            assert r.status == 200 and r.body == b'{\n    "Status": "ok"\n}'
            assert svc.running() and svc.pid == pid
        except AssertionError as e:
            raise AssertionError(f"case {case.name!r} over {transport}: {e}") from e
    assert svc.stop() == 0
    for report in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
        assert report not in svc.stderr()
    # Nothing of the broken stores was kept: no row, no file left in the spool.
    assert db_rows(config, "SELECT count(*) FROM eh") == [(0,)]
    deadline = time.monotonic() + 5
    while spool_files(config) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert spool_files(config) == []


def test_pipelined_request_after_a_complete_store_is_served(start_service, config):
    """A client that sends its next request before the answer to a store keeps its connection."""
    config.set("Server.RspamdToken", TOKEN)
    svc = start_api(start_service, config)
    s = connect(config, "tcp")
    try:
        s.sendall(sized_store(len(STREAM), STREAM) + get())
        raw = b""
        deadline = time.monotonic() + 10
        while (raw.count(b"HTTP/1.1 ") < 2 or not raw.endswith(b"}")) and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            raw += chunk
    finally:
        s.close()
    first, second = raw.split(b"HTTP/1.1 ")[1:3]
    assert first.startswith(b"201 ")
    assert second.startswith(b"200 ")
    assert raw.endswith(b'{\n    "Status": "ok"\n}')
    assert db_rows(config, "SELECT count(*) FROM eh") == [(1,)]
    assert not lines(svc, "request failed")


def test_message_container_split_over_many_reads(start_service, config):
    """The body arriving a few bytes at a time stores the same message."""
    config.set("Server.RspamdToken", TOKEN)
    start_api(start_service, config)
    message = b"Subject: slow\r\n\r\n" + bytes(range(256)) * 8
    stream = ostrel(message=message) + container(0x54, "123")
    s = connect(config, "unix")
    try:
        s.sendall(sized_store(len(stream), b""))
        for i in range(0, len(stream), 97):
            s.sendall(stream[i:i + 97])
            time.sleep(0.001)
        answer = parse_answer(read_until_closed_or_answer(s))
    finally:
        s.close()
    assert answer.status_line == "HTTP/1.1 201 Created"
    (ident, size), = db_rows(config, "SELECT email_id, size_bytes FROM eh")
    assert size == len(message)
    path = config.storage_dir / ident[0:2] / ident[2:4] / ident
    assert path.read_bytes() == message


def read_until_closed_or_answer(s):
    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = s.recv(65536)
        if not chunk:
            break
        raw += chunk
    return raw
