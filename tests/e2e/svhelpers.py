"""Helpers of the black-box tests: the configuration, the service process, its log, and HTTP clients over the
Unix socket (as root or as an unprivileged user) and TCP. Python's standard library only."""

import copy
import http.client
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

E2E_DIR = Path(__file__).resolve().parent
REPO_DIR = E2E_DIR.parent.parent

VERSION_LINE = "version=2.0.2-1, date=2025-01-16T09:13:27+0000"

# The unprivileged hosting account the tests act as.
TEST_USER = "svtestuser"


def sv_bin():
    """The built binary: $SV_BIN (CTest sets it), else the test build of scripts/test.sh."""
    path = os.environ.get("SV_BIN") or str(REPO_DIR / "build-test" / "sv-quarantine")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"sv-quarantine binary not found at {path}; set SV_BIN")
    return path


def free_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_public_dir(prefix="sv-e2e-"):
    """A temporary directory every user can walk through (pytest's own are private to root), so the test user can
    reach the socket inside it."""
    path = Path(tempfile.mkdtemp(prefix=prefix))
    path.chmod(0o755)
    return path


# ---------------------------------------------------------------------------------------------------------------
# Configuration


def default_config(base: Path, tcp_port: int):
    """A complete configuration (all twelve sections) whose files and sockets live under base."""
    storage = str(base / "storage")
    return {
        "Logger": {"Level": "debug", "AddCaller": False, "OutputPaths": [str(base / "service.log")]},
        "Storage": {
            "RootDir": storage,
            "QuarantineIndexName": "quarantine.db",
            "QuarantineConnSuffix": "",
            "ActivityMonitorIndexName": "am.db",
            "ActivityMonitorConnSuffix": "",
            "MaxConnections": 1,
            "MaxIdleConnections": 1,
        },
        "Server": {
            "APIVersion": "v1",
            "Address": f"127.0.0.1:{tcp_port}",
            "SocketAddress": str(base / "run" / "quarantine.sock"),
            "RspamdToken": "e2e-rspamd-token",
        },
        "Cleaner": {
            "RootDir": storage,
            "Factor": 0.9,
            "Interval": "10m",
            "AvgMailSizeBytes": 102400,
            "TTLHours": 24,
            "BatchSize": 100,
            "OptimizeDBInterval": "24h",
        },
        "Stat": {
            "PushInterval": "1h",
            "StatServer": "",
            "Insecure": True,
            "RspamdCtlAddress": "http://localhost",
            "RspamdSocketAddress": str(base / "run" / "rspamd.sock"),
        },
        "Environment": {
            "LicenseFile": str(base / "license.json"),
            "ZEFAFile": str(base / "zefa"),
            "ZEFATokenFile": str(base / "zefa-token"),
            "IncomingConfigFile": str(base / "incoming.json"),
            "CheckInterval": "1h",
        },
        "Sentry": {"Enabled": False, "Dsn": "", "Debug": False, "Environment": "e2e"},
        "Notifications": {
            "Enabled": False,
            "SocketPath": str(base / "run" / "sv-notifier.sock"),
            "ScriptPath": "",
            "Interval": "1m",
        },
        "Ostrel": {"Url": "", "Token": ""},
        "Zavozedi": {"Plugins": ["pbl", "spbl", "whitelist", "rate", "age", "burst"]},
        "SenderObject": {"CacheEnabled": True},
        "Runtime": {"UseHttpPprof": False, "UseRouterCache": False},
    }


def to_yaml(data, indent=0):
    """A small YAML emitter for the configuration's shape: mappings of mappings, scalars and lists of texts.
    Texts are written as JSON strings, which YAML reads as double-quoted scalars."""
    pad = " " * indent
    lines = []
    for key, value in data.items():
        if isinstance(value, dict):
            lines.append(f"{pad}{key}:")
            lines.append(to_yaml(value, indent + 2))
        elif isinstance(value, list):
            lines.append(f"{pad}{key}: [{', '.join(_yaml_scalar(v) for v in value)}]")
        else:
            lines.append(f"{pad}{key}: {_yaml_scalar(value)}")
    return "\n".join(lines)


def _yaml_scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "null"
    if isinstance(v, (int, float)):
        return json.dumps(v)
    return json.dumps(str(v))


@dataclass
class Config:
    """The configuration of one test: edit .data, then write() it (the extension picks the format)."""

    base: Path
    tcp_port: int
    data: dict = field(default_factory=dict)

    @property
    def socket_path(self):
        return self.data["Server"]["SocketAddress"]

    @property
    def storage_dir(self):
        return Path(self.data["Storage"]["RootDir"])

    @property
    def log_path(self):
        paths = [p for p in self.data["Logger"]["OutputPaths"] if p not in ("stdout", "stderr")]
        return Path(paths[0]) if paths else None

    def set(self, key, value):
        """set("Cleaner.TTLHours", 23)"""
        section, name = key.split(".", 1)
        self.data[section][name] = value
        return self

    def write(self, name="quarantine.yaml", data=None):
        path = self.base / name
        data = self.data if data is None else data
        ext = path.suffix.lstrip(".")
        if ext == "json":
            path.write_text(json.dumps(data, indent=2))
        elif ext in ("yaml", "yml"):
            path.write_text(to_yaml(data) + "\n")
        else:
            raise ValueError(f"no writer for .{ext}")
        return path

    def copy_data(self):
        return copy.deepcopy(self.data)


# ---------------------------------------------------------------------------------------------------------------
# Running the binary


def run_sv(*args, env=None, timeout=60, cwd=None):
    """Runs one command of the binary to its end: CompletedProcess with text stdout and stderr."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sv_bin(), *map(str, args)], capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=cwd)


@dataclass
class LogLine:
    time: str
    level: str
    caller: str | None
    msg: str
    fields: dict


def parse_log_line(line, caller=False):
    """One console line: time, level, [caller,] message, [fields as JSON]."""
    parts = line.rstrip("\n").split("\t")
    time_, level, rest = parts[0], parts[1], parts[2:]
    where = rest.pop(0) if caller and rest else None
    fields = {}
    if len(rest) > 1 and rest[-1].startswith("{"):
        try:
            fields = json.loads(rest[-1])
            rest = rest[:-1]
        except ValueError:
            pass
    return LogLine(time_, level, where, "\t".join(rest), fields)


def parse_log(text, caller=False):
    # Start-up "[INFO]: " lines on standard output come before the logger: they are no log lines.
    return [parse_log_line(l, caller) for l in text.splitlines() if l.count("\t") >= 2]


class Service:
    """The binary running one command in the background (normally `run`), with its outputs in files."""

    def __init__(self, config: Config, args=("run",), processes="none", env=None, config_path=None, nofile=None):
        self.config = config
        self.config_path = config_path or config.write()
        self.stdout_path = config.base / "stdout.txt"
        self.stderr_path = config.base / "stderr.txt"
        full_env = dict(os.environ)
        for k in ("ZQ_PROCESSES_TO_RUN", "ZQ_PROCESSES_TO_EXCLUDE"):
            full_env.pop(k, None)
        if processes is not None:
            full_env["ZQ_PROCESSES_TO_RUN"] = processes
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # nofile: the open files limit (soft and hard) the service starts under.
            limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
            self.proc = subprocess.Popen([sv_bin(), *args, "--config", str(self.config_path)], stdout=out,
                                         stderr=err, env=full_env, cwd=config.base, preexec_fn=limit)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def log_text(self):
        p = self.config.log_path
        return p.read_text(errors="replace") if p and p.exists() else self.stdout()

    def log(self):
        return parse_log(self.log_text(), caller=bool(self.config.data["Logger"].get("AddCaller")))

    def wait_for(self, predicate, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            if not self.running():
                if predicate():
                    return
                raise AssertionError(f"service exited with {self.proc.returncode} while waiting for {what}\n"
                                     f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()}\nlog:\n{self.log_text()}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}\nlog:\n{self.log_text()}")

    def wait_for_log(self, msg, timeout=20):
        """Waits for a log line with this message; returns it."""
        found = []

        def seen():
            found[:] = [l for l in self.log() if l.msg == msg]
            return bool(found)

        self.wait_for(seen, timeout, f"log line {msg!r}")
        return found[0]

    def wait_for_socket(self, timeout=20):
        path = self.config.socket_path

        def connectable():
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(path)
                return True
            except OSError:
                return False

        self.wait_for(connectable, timeout, f"socket {path}")

    def wait_for_tcp(self, timeout=20):
        def connectable():
            try:
                socket.create_connection(("127.0.0.1", self.config.tcp_port), timeout=1).close()
                return True
            except OSError:
                return False

        self.wait_for(connectable, timeout, f"TCP port {self.config.tcp_port}")

    def send_signal(self, sig=signal.SIGTERM):
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, timeout=30):
        """Waits for the exit; returns the exit status (negative: killed by that signal)."""
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends the stop signal and waits for the exit; returns the exit status."""
        self.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(timeout=10)


def tree(path):
    """Every entry under path with its owner, mode and, for regular files, their bytes: what a test compares to show
    that nothing under path was touched."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for n in dirnames + filenames:
            p = Path(dirpath) / n
            st = os.lstat(p)
            out[str(p.relative_to(path))] = (st.st_uid, st.st_mode,
                                             p.read_bytes() if stat.S_ISREG(st.st_mode) else None)
    return out


# ---------------------------------------------------------------------------------------------------------------
# Users


def ensure_user(name=TEST_USER):
    """The unprivileged test user, created (no home, no login) when missing: (name, uid, gid)."""
    try:
        pw = pwd.getpwnam(name)
    except KeyError:
        useradd = shutil.which("useradd") or "/usr/sbin/useradd"
        r = subprocess.run([useradd, "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name],
                           capture_output=True, text=True)
        try:
            pw = pwd.getpwnam(name)  # a suite running beside this one may have made it first
        except KeyError:
            raise RuntimeError(f"useradd {name} failed: {r.stderr.strip()}") from None
    return pw.pw_name, pw.pw_uid, pw.pw_gid


# ---------------------------------------------------------------------------------------------------------------
# HTTP


class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client over a Unix-domain socket; the Host header says "localhost"."""

    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        try:
            s.connect(self.unix_path)
        except OSError:
            s.close()
            raise
        self.sock = s


@dataclass
class Response:
    status: int
    reason: str
    headers: dict  # lower-case names
    body: bytes

    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body)


def _request(conn, method, path, body=None, headers=None):
    headers = dict(headers or {})
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode()
    try:
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return Response(r.status, r.reason, {k.lower(): v for k, v in r.getheaders()}, r.read())
    finally:
        conn.close()


def http_tcp(port, method, path, body=None, headers=None, host="127.0.0.1", timeout=30):
    return _request(http.client.HTTPConnection(host, port, timeout=timeout), method, path, body, headers)


def http_unix(socket_path, method, path, body=None, headers=None, as_user=None, timeout=30):
    """One request over the Unix socket. With as_user (a name, or (name, uid, gid)) the client side runs in a
    forked child that has dropped to that user, so the service sees the user's peer credentials."""
    if as_user is None:
        return _request(UnixHTTPConnection(socket_path, timeout), method, path, body, headers)
    _, uid, gid = ensure_user(as_user) if isinstance(as_user, str) else as_user
    return run_as(uid, gid, lambda: _request(UnixHTTPConnection(socket_path, timeout), method, path, body,
                                             headers), timeout=timeout + 10)


def run_as(uid, gid, fn, timeout=60):
    """Runs fn in a forked child with these ids and returns its result (Response, or any JSON value); an exception
    in the child is raised again here as RuntimeError."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(rfd)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            result = fn()
            if isinstance(result, Response):
                payload = {"response": [result.status, result.reason, result.headers, result.body.hex()]}
            else:
                payload = {"value": result}
        except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
            payload = {"error": f"{type(e).__name__}: {e}"}
            code = 1
        try:
            with os.fdopen(wfd, "w") as w:
                w.write(json.dumps(payload))
        finally:
            os._exit(code)
    os.close(wfd)
    deadline = time.monotonic() + timeout
    with os.fdopen(rfd) as r:
        data = r.read()
    while True:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise TimeoutError("client child did not end")
        time.sleep(0.01)
    payload = json.loads(data) if data else {"error": "child wrote nothing"}
    if "error" in payload:
        raise RuntimeError(payload["error"])
    if "response" in payload:
        status, reason, headers, body = payload["response"]
        return Response(status, reason, headers, bytes.fromhex(body))
    return payload["value"]
