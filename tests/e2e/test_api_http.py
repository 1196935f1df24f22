"""The API's HTTP layer, plain routes, access steps and switches against the binary, over TCP and the Unix socket
as root and as the unprivileged test user."""

import http.client

import pytest

from apihelpers import PREFIX, TOKEN, db_rows, ostrel, raw_exchange, start_api, store_headers, wait_lines
from svhelpers import http_tcp, http_unix

NO_CACHE = {
    "cache-control": "no-cache, no-store, no-transform, must-revalidate, private, max-age=0",
    "pragma": "no-cache",
    "x-accel-expires": "0",
}


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    return start_api(start_service, config)


def status_line(raw):
    return raw.split(b"\r\n", 1)[0].decode()


def test_malformed_requests(api, config):
    bogus = raw_exchange(config.tcp_port, b"BOGUS\r\n\r\n")
    assert status_line(bogus) == "HTTP/1.1 400 Bad Request"
    assert b"\r\nConnection: close\r\n" in bogus
    assert bogus.endswith(b"\r\n\r\n400 Bad Request")
    no_host = raw_exchange(config.tcp_port, b"GET /health HTTP/1.1\r\n\r\n")
    assert status_line(no_host) == "HTTP/1.1 400 Bad Request: missing required Host header"
    v2 = raw_exchange(config.tcp_port, b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n")
    assert status_line(v2) == "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"
    te = raw_exchange(config.tcp_port, b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n")
    assert status_line(te) == "HTTP/1.1 501 Not Implemented"
    assert te.endswith(b"Unsupported transfer encoding")


def test_keep_alive_reuses_the_connection(api, config):
    conn = http.client.HTTPConnection("127.0.0.1", config.tcp_port, timeout=10)
    try:
        conn.request("GET", "/health")
        first = conn.getresponse()
        assert first.read() and first.status == 200
        sock = conn.sock
        conn.request("GET", PREFIX + "/version")
        second = conn.getresponse()
        second.read()
        assert second.status == 200
        assert conn.sock is sock
    finally:
        conn.close()


def test_large_post_is_not_refused_for_its_size(api, config):
    big = b"Subject: big\r\n\r\n" + b"x" * (5 * 1024 * 1024)
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(message=big), headers=store_headers())
    assert r.status == 201
    assert db_rows(config, "SELECT size_bytes FROM eh") == [(len(big),)]


def test_health_and_version(api, config):
    for r in (http_tcp(config.tcp_port, "GET", "/health"), http_unix(config.socket_path, "GET", "/health")):
        assert r.status == 200
        assert r.headers["content-type"] == "application/json"
        assert r.body == b'{\n    "Status": "ok"\n}'
    v = http_tcp(config.tcp_port, "GET", PREFIX + "/version")
    assert v.status == 200
    assert set(v.json()) == {"version", "components"}


def test_not_found_and_method_not_allowed(api, config):
    nope = http_tcp(config.tcp_port, "GET", "/nope")
    assert nope.status == 404
    assert nope.body == b"404 page not found\n"
    assert nope.headers["content-type"] == "text/plain; charset=utf-8"
    assert nope.headers["x-content-type-options"] == "nosniff"
    for method in ("DELETE", "HEAD"):
        r = http_tcp(config.tcp_port, method, PREFIX + "/version")
        assert r.status == 405, method
        assert r.body == b""
        assert "content-type" not in r.headers
    assert http_tcp(config.tcp_port, "GET", PREFIX + "/version/").status == 404


def test_identity_routes_refuse_tcp(api, config):
    r = http_tcp(config.tcp_port, "GET", PREFIX + "/accounts/x/emails")
    assert r.status == 401
    assert "content-type" not in r.headers
    assert r.body == b""
    failed = wait_lines(api, "request failed", status=401)
    assert failed[0].fields["error"] == "wrong connection type"


def test_caller_header_is_never_believed(api, config, test_user):
    r = http_unix(config.socket_path, "GET", PREFIX + "/accounts/other/emails",
                  headers={"zq-defined-user-uid": "root"}, as_user=test_user)
    assert r.status == 403
    own = http_unix(config.socket_path, "GET", PREFIX + f"/accounts/{test_user[0]}/emails", as_user=test_user)
    assert own.status == 200


@pytest.mark.parametrize("auth,content_type,status,error", [
    ("Bearer", "application/octet-stream", 401, "wrong auth header size"),
    ("XXXXXXX" + TOKEN, "application/octet-stream; charset=x", 400,
     "wrong Content-type 'application/octet-stream; charset=x'"),
    ("Bearer wrong", "application/octet-stream", 401, "unexpected token"),
])
def test_store_route_checks_token_and_type(api, config, auth, content_type, status, error):
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=b"x",
                 headers={"Authorization": auth, "Content-Type": content_type})
    assert r.status == status
    assert r.body == b""
    assert wait_lines(api, "request failed", status=status)[0].fields["error"] == error


# Answers of every kind: not found, method not allowed, a refusal, a failure, a store without value, a value.
EVERY_KIND = [
    ("GET", "/nope", {}, b"", 404),
    ("DELETE", PREFIX + "/version", {}, b"", 405),
    ("GET", PREFIX + "/accounts/x/emails", {}, b"", 401),
    ("POST", PREFIX + "/emails", store_headers(), ostrel()[:10], 500),
    ("POST", PREFIX + "/emails", store_headers(), ostrel(), 201),
    ("GET", "/health", {}, b"", 200),
]


def test_router_cache_off_puts_no_cache_headers_on_every_answer(api, config):
    expires = set()
    for method, path, headers, body, status in EVERY_KIND:
        r = http_tcp(config.tcp_port, method, path, body=body or None, headers=headers)
        assert r.status == status, (method, path)
        for k, v in NO_CACHE.items():
            assert r.headers.get(k) == v, (method, path, k)
        assert r.headers["expires"].startswith("Thu, 01 Jan 1970 "), (method, path)
        expires.add(r.headers["expires"])
    assert len(expires) == 1


def test_router_cache_on_without_pprof_puts_none(start_service, config):
    config.set("Runtime.UseRouterCache", True).set("Server.RspamdToken", TOKEN)
    start_api(start_service, config)
    for method, path, headers, body, status in EVERY_KIND:
        r = http_tcp(config.tcp_port, method, path, body=body or None, headers=headers)
        assert r.status == status, (method, path)
        for k in list(NO_CACHE) + ["expires"]:
            assert k not in r.headers, (method, path, k)
    assert http_tcp(config.tcp_port, "GET", "/pprof").status == 404


def test_profiling_routes_are_root_only(start_service, config, test_user):
    config.set("Runtime.UseRouterCache", True).set("Runtime.UseHttpPprof", True)
    start_api(start_service, config)
    heap = http_unix(config.socket_path, "GET", "/pprof/heap")
    assert heap.status == 200
    assert b"<malloc" in heap.body
    assert heap.headers["cache-control"] == NO_CACHE["cache-control"]  # pprof on: no-cache again
    assert http_unix(config.socket_path, "GET", "/pprof/heap", as_user=test_user).status == 403
    assert http_tcp(config.tcp_port, "GET", "/pprof/heap").status == 401
    redirect = http_unix(config.socket_path, "GET", "/pprof")
    assert redirect.status == 301
    assert redirect.headers["location"] == "/pprof/"
    assert http_unix(config.socket_path, "GET", "/pprof/").status == 200
    assert http_unix(config.socket_path, "GET", "/pprof/cmdline").body.split(b"\x00")[1] == b"run"
    missing = http_unix(config.socket_path, "POST", "/pprof/profile")
    assert missing.status == 501
    assert missing.body == b"profile profile is not available"
    v = http_unix(config.socket_path, "GET", "/vars").json()
    assert set(v) == {"uptime_seconds", "rss_bytes", "threads", "open_fds", "requests_served"}
    assert v["rss_bytes"] > 0 and v["threads"] > 1 and v["requests_served"] >= 1
