"""Fixtures of the black-box tests: a complete configuration in a temporary directory, the running binary, the
unprivileged test user. The helpers themselves live in svhelpers.py."""

import shutil

import pytest

import svhelpers
from svhelpers import Config, Service


@pytest.fixture(scope="session")
def sv_bin():
    return svhelpers.sv_bin()


@pytest.fixture
def workdir():
    """A fresh directory every user can walk through (the test user reaches the socket inside it)."""
    path = svhelpers.make_public_dir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def config(workdir):
    """The complete configuration of this test (storage, sockets and log under workdir, TCP on a free port of
    127.0.0.1, error reporting off, TTL 24 hours). Change .data or use .set() before starting the service."""
    port = svhelpers.free_tcp_port()
    return Config(base=workdir, tcp_port=port, data=svhelpers.default_config(workdir, port))


@pytest.fixture
def start_service(config):
    """start_service(processes="apiServer", args=("run",), env={...}, nofile=N) starts the binary with the test's
    configuration and ZQ_PROCESSES_TO_RUN set to processes (None leaves it unset), under an open files limit of N
    when given; every service started is stopped (SIGTERM, then SIGKILL) when the test ends."""
    started = []

    def start(processes="none", args=("run",), env=None, config_path=None, cfg=None, nofile=None):
        svc = Service(cfg or config, args=args, processes=processes, env=env, config_path=config_path,
                      nofile=nofile)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        if svc.running():
            svc.send_signal()
            try:
                svc.wait(timeout=15)
            except Exception:  # noqa: BLE001
                svc.kill()


@pytest.fixture(scope="session")
def test_user():
    """(name, uid, gid) of the unprivileged test user, created when missing."""
    return svhelpers.ensure_user()
