"""The harness itself: the HTTP helpers over TCP and over the Unix socket, as root and as the test user (the peer
credentials the far side sees), and the fake peer base."""

import os

from fakes.http_server import Answer, FakeHTTPServer
from svhelpers import http_tcp, http_unix, parse_log_line, to_yaml


def test_http_over_tcp():
    with FakeHTTPServer() as fake:
        fake.route("POST", "/echo", lambda rec: Answer(201, rec.body, {"X-Seen": rec.headers.get("x-token", "")}))
        r = http_tcp(fake.port, "POST", "/echo?x=1", body={"a": 1}, headers={"X-Token": "t"})
        assert r.status == 201
        assert r.json() == {"a": 1}
        assert r.headers["x-seen"] == "t"
        assert http_tcp(fake.port, "GET", "/missing").status == 404
        assert [(q.method, q.path) for q in fake.taken()] == [("POST", "/echo?x=1"), ("GET", "/missing")]


def test_http_over_unix_socket_as_root_and_as_the_test_user(workdir, test_user):
    name, uid, _ = test_user
    path = str(workdir / "peer.sock")
    with FakeHTTPServer(unix_path=path) as fake:
        fake.route("GET", "/whoami", lambda rec: Answer(200, str(rec.peer_uid)))
        assert http_unix(path, "GET", "/whoami").text() == str(os.getuid())
        r = http_unix(path, "GET", "/whoami", as_user=test_user)
        assert r.status == 200 and r.text() == str(uid)
        assert http_unix(path, "GET", "/whoami", as_user=name).text() == str(uid)
        assert fake.taken()[0].headers["host"] == "localhost"


def test_log_line_parsing():
    l = parse_log_line('2025-01-16T09:13:27.123Z\tINFO\tstop execution\t{"signal": "terminated"}\n')
    assert (l.level, l.msg, l.fields, l.caller) == ("INFO", "stop execution", {"signal": "terminated"}, None)
    l = parse_log_line("2025-01-16T09:13:27.123+0200\tWARN\tcmd/run.cpp:12\tstarting", caller=True)
    assert (l.level, l.caller, l.msg, l.fields) == ("WARN", "cmd/run.cpp:12", "starting", {})


def test_yaml_emitter_shape():
    assert to_yaml({"Logger": {"Level": "info", "AddCaller": False, "OutputPaths": ["stdout", "/x y"]},
                    "Cleaner": {"TTLHours": 24, "Factor": 0.5}}) == (
        'Logger:\n  Level: "info"\n  AddCaller: false\n  OutputPaths: ["stdout", "/x y"]\n'
        'Cleaner:\n  TTLHours: 24\n  Factor: 0.5')
