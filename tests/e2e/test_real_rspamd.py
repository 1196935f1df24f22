"""The service against Debian's own Rspamd, with its Bayes classifier on Debian's Redis: both started once for this
module on Unix sockets in a temporary directory, with the configuration of real_peers/rspamd.conf (no Lua rules or
modules, DNS at a closed loopback port, so nothing leaves the machine). Shown: a release teaches the message as ham
once, the statistics collector reads and resets the real action counters, and the attachment-filter routes pass on
the answer of a controller that lacks the product's plug-in."""

import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import svhelpers
from apihelpers import PREFIX, TOKEN, db_rows, lines, ostrel, store_headers, wait_lines
from fakes import exim_fake
from fakes.stat_server import StatServer
from svhelpers import http_tcp, http_unix

PEERS_DIR = Path(__file__).resolve().parent / "real_peers"
RSPAMD_USER = "_rspamd"


def _binary(name):
    return shutil.which(name) or next((p for p in (f"/usr/bin/{name}", f"/usr/sbin/{name}") if os.access(p, os.X_OK)),
                                      None)


def _missing_packages():
    missing = [pkg for pkg, binary in (("rspamd", "rspamd"), ("redis-server", "redis-server")) if not _binary(binary)]
    if missing:
        return f"Debian package(s) {', '.join(missing)} not installed: no real Rspamd to test against"
    return None


_SKIP = _missing_packages()
pytestmark = pytest.mark.skipif(_SKIP is not None, reason=_SKIP or "")


def _closed_udp_port():
    """A loopback UDP port nobody listens on (taken free, then let go)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait(predicate, timeout, what, alive=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if alive is not None and not alive():
            raise AssertionError(f"{what}: the process ended")
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def _connectable(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(str(path))
        return True
    except OSError:
        return False


def _stop(proc, timeout=20):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


class RealRspamd:
    """Redis on <dir>/redis.sock and Rspamd (controller <dir>/controller.sock, normal worker <dir>/normal.sock)."""

    def __init__(self, base: Path):
        self.base = base
        self.redis_sock = base / "redis.sock"
        self.controller_sock = base / "controller.sock"
        self.normal_sock = base / "normal.sock"
        self.log_path = base / "rspamd.log"
        self.redis = None
        self.proc = None

    def start(self):
        self.redis = subprocess.Popen(
            [_binary("redis-server"), "--port", "0", "--unixsocket", str(self.redis_sock), "--unixsocketperm", "777",
             "--dir", str(self.base), "--save", "", "--appendonly", "no", "--logfile", str(self.base / "redis.log")],
            stdout=subprocess.DEVNULL, stderr=open(self.base / "redis.stderr", "wb"))
        _wait(lambda: _connectable(self.redis_sock), 20, "Redis socket", lambda: self.redis.poll() is None)

        tmp = self.base / "tmp"
        tmp.mkdir()
        # Copies in the test's own directory: Rspamd's user may not reach the source tree.
        for name in ("rspamd.conf", "tld.dat"):
            shutil.copy(PEERS_DIR / name, self.base / name)
        cmd = [_binary("rspamd"), "-f", "-c", str(self.base / "rspamd.conf"), "--var", f"TESTDIR={self.base}",
               "--var", f"DNSPORT={_closed_udp_port()}"]
        if os.geteuid() == 0:
            try:
                pw = pwd.getpwnam(RSPAMD_USER)
                os.chown(tmp, pw.pw_uid, pw.pw_gid)
                cmd += ["-u", RSPAMD_USER, "-g", RSPAMD_USER]
            except KeyError:
                cmd += ["-i"]  # workers as root: no system user of the package's own
        out = open(self.base / "rspamd.stdout", "wb")
        self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        # Loading takes seconds (language models); the controller answers once its worker runs.
        _wait(self._ready, 120, "Rspamd controller and normal worker", lambda: self.proc.poll() is None)

    def _ready(self):
        if not (_connectable(self.controller_sock) and _connectable(self.normal_sock)):
            return False
        try:
            return self.controller("GET", "/stat").status == 200
        except OSError:
            return False

    def stop(self):
        _stop(self.proc)
        _stop(self.redis)

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def controller(self, method, path, body=None, headers=None):
        return http_unix(str(self.controller_sock), method, path, body=body, headers=headers, timeout=30)

    def stat(self):
        r = self.controller("GET", "/stat")
        assert r.status == 200, r
        return r.json()

    def scan(self, message):
        r = http_unix(str(self.normal_sock), "POST", "/checkv2", body=message, timeout=30)
        assert r.status == 200, r
        return r.json()


@pytest.fixture(scope="module")
def rspamd():
    base = svhelpers.make_public_dir("sv-rspamd-")
    peer = RealRspamd(base)
    try:
        peer.start()
    except BaseException:
        peer.stop()
        print((base / "rspamd.stdout").read_text(errors="replace") if (base / "rspamd.stdout").exists() else "")
        print(peer.log_text())
        shutil.rmtree(base, ignore_errors=True)
        raise
    yield peer
    peer.stop()
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def wired(config, rspamd):
    """The test's configuration pointed at the real controller."""
    config.set("Stat.RspamdCtlAddress", "http://localhost")
    config.set("Stat.RspamdSocketAddress", str(rspamd.controller_sock))
    config.set("Server.RspamdToken", TOKEN)
    return config


def _message(subject, n=0):
    """A message with enough words for the Bayes tokenizer."""
    return (f"From: alice@example.com\nTo: bob@example.org\nSubject: {subject}\n"
            f"Message-Id: <sv-real-{n}-{subject.replace(' ', '-')}@example.com>\n"
            "Date: Wed, 16 Dec 2026 09:00:00 +0000\n\n"
            "Hello Bob, here is the agenda for the quarterly planning meeting next Tuesday morning.\n"
            "We review the budget, the hiring plan, the storage roadmap and the customer feedback.\n"
            "Regards, Alice\n").encode()


# ---------------------------------------------------------------------------------------------------------------
# The release, with the fake Exim bound over /usr/sbin in a private mount namespace


class FakeEximService(svhelpers.Service):
    """`sv-quarantine run` inside a private mount namespace whose /usr/sbin is the fake Exim's directory, so a
    release reaches no real mail system."""

    def __init__(self, config, processes, env=None):  # noqa: D107 - replaces the parent's start
        self.config = config
        self.config_path = config.write()
        self.stdout_path = config.base / "stdout.txt"
        self.stderr_path = config.base / "stderr.txt"
        full_env = {k: v for k, v in os.environ.items() if k not in ("ZQ_PROCESSES_TO_RUN", "ZQ_PROCESSES_TO_EXCLUDE")}
        full_env["ZQ_PROCESSES_TO_RUN"] = processes
        full_env.update(env or {})
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'dir="$1"; shift; mount --bind "$dir" /usr/sbin && exec "$@"', "sh", exim_fake.EXIM_DIR,
               svhelpers.sv_bin(), "run", "--config", str(self.config_path)]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=full_env, cwd=config.base)


@pytest.fixture
def fake_exim_service():
    problem = exim_fake.bind_problem()
    if problem:
        pytest.skip(problem)
    started = []

    def start(config, processes, env=None):
        svc = FakeEximService(config, processes, env)
        started.append(svc)
        svc.wait_for_socket()
        svc.wait_for_tcp()
        return svc

    yield start
    for svc in started:
        svc.send_signal()
        try:
            svc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            svc.kill()


def _store(config, message, account="realpeers"):
    stream = ostrel(account=account, direction="out", sender="alice@example.com", recipients=("bob@example.org",),
                    subject="planning", message=message)
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=stream, headers=store_headers())
    assert r.status == 201, r
    ids = [row[0] for row in db_rows(config, "SELECT email_id FROM eh")]
    assert len(ids) == 1
    return ids[0]


def _release(config, email_id, account="realpeers"):
    return http_unix(config.socket_path, "PUT", PREFIX + f"/accounts/{account}/emails?ids={email_id}&operation=release")


def test_release_learns_ham_once(wired, rspamd, fake_exim_service):
    """Every release asks Rspamd to learn the message as ham; whatever Rspamd answers, the release succeeds."""
    config = wired
    exim_dir = config.base / "exim-runs"
    exim_dir.mkdir()
    svc = fake_exim_service(config, "apiServer", env={"FAKE_EXIM_DIR": str(exim_dir)})
    planning = _message("quarterly planning")
    short = b"From: alice@example.com\nSubject: hi\nMessage-Id: <sv-real-short@example.com>\n\nthree short words\n"
    learned = rspamd.stat()["learned"]
    cases = [
        # (message, Rspamd's status, learned grows by, what Rspamd logs)
        (planning, 200, 1, None),
        # The same bytes held again: Rspamd refuses to learn them twice.
        (planning, 208, 0, "<sv-real-0-quarterly-planning@example.com> has been already learned as ham, ignore it"),
        # Too few words for the classifier: a 2xx answer that learns nothing.
        (short, 204, 0, "contains less tokens than required for bayes classifier"),
    ]
    for message, status, grows, logged in cases:
        email_id = _store(config, message)
        path = str(config.storage_dir / email_id[:2] / email_id[2:4] / email_id)
        assert _release(config, email_id).status == 200
        got = wait_lines(svc, "learnHam results", fullPath=path)
        assert got[0].fields["statusCode"] == status, got[0]
        learned += grows
        assert rspamd.stat()["learned"] == learned
        if logged:
            assert logged in rspamd.log_text()
        assert db_rows(config, "SELECT count(*) FROM eh") == [(0,)]

    assert lines(svc, "learn ham failed") == []
    assert [run["stdin"] for run in exim_fake.runs(exim_dir)] == [c[0] for c in cases]


# ---------------------------------------------------------------------------------------------------------------
# The statistics collector


def test_collector_reads_and_resets_the_real_action_counters(wired, rspamd, start_service):
    config = wired
    assert rspamd.controller("POST", "/statreset").status == 200  # from zero
    actions = [rspamd.scan(_message(s, n))["action"]
               for n, s in enumerate(["plain one", "plain two", "sv-test-add-header", "sv-test-reject"])]
    assert actions == ["no action", "no action", "add header", "reject"]

    (config.base / "license.json").write_text(json.dumps({"id": "srv-real"}))
    (config.base / "zefa").write_text("zefa-real\n")
    (config.base / "zefa-token").write_text("token-real\n")
    # Incoming filtration on: the collector also asks the plug-in's in_stat, which stock Rspamd lacks.
    (config.base / "incoming.json").write_text(json.dumps({"state": "enabled", "disabled_accounts": []}))
    with StatServer() as stats:
        config.set("Stat.StatServer", f"127.0.0.1:{stats.port}")
        config.set("Stat.Insecure", True)
        config.set("Stat.PushInterval", "1s")
        svc = start_service(processes="stat")

        def portions():
            return stats.portions("SV_ZQ_RSPAMD_STAT")

        svc.wait_for(lambda: portions(), 30, "the spam filter's action counters at the statistics server")
        # Two more collections that find the counters reset.
        wait_lines(svc, "nothing to push", n=2, timeout=15, metric="SV_ZQ_RSPAMD_STAT")
        got = portions()
        assert len(got) == 1, got
        assert got[0]["method"] == "SV_ZQ_RSPAMD_STAT"
        [sample] = got[0]["payload"]
        counters = {k: sample[k] for k in ("add_header", "greylist", "no_action", "reject", "rewrite_subject",
                                           "soft_reject")}
        assert counters == {"add_header": 1, "greylist": 0, "no_action": 2, "reject": 1, "rewrite_subject": 0,
                            "soft_reject": 0}
        assert sample["uptime"] > 0
        assert (sample["server_id"], sample["zefa"]) == ("srv-real", "zefa-real")
        assert set(rspamd.stat()["actions"].values()) == {0}

        want = ("failed to build rspamd stat request: GET http://localhost/sv/in_stat request to rspamd finished "
                "with status code 404")
        wait_lines(svc, "error getting payload", error=want)
        assert stats.portions("SV_ZQ_RSPAMD_INCOMING_STAT") == []


# ---------------------------------------------------------------------------------------------------------------
# The attachment-filter routes


def test_attachment_filter_routes_pass_on_the_controllers_answer(wired, rspamd, start_service):
    config = wired
    svc = start_service(processes="apiServer")
    svc.wait_for_socket()
    base = "http://localhost/plugins/sv/attachment_filter"

    got = http_unix(config.socket_path, "GET", PREFIX + "/settings")
    assert (got.status, got.body) == (500, b"")
    wait_lines(svc, "request failed", method="GET", status=500,
               error=f"GET {base} request to rspamd finished with status code 404")

    put = http_unix(config.socket_path, "PUT", PREFIX + "/settings",
                    body={"allow_windows_executable_attachments": True})
    assert (put.status, put.body) == (500, b"")
    wait_lines(svc, "request failed", method="PUT", status=500,
               error=f"POST {base} request to rspamd finished with status code 404")
