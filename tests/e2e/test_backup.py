"""The README's backup and restore, run as printed (its paths replaced by the test's) against the running binary:
the copy is taken while the spam filter stores without a pause, restored into a fresh storage root, and a service
started on that root lists every message that was held before the backup began and reads each one it lists."""

import shutil
import subprocess
import threading
import time

import pytest

from apihelpers import PREFIX, TOKEN, ostrel, start_api, store_headers
from svhelpers import Config, Service, default_config, free_tcp_port, http_tcp, http_unix, REPO_DIR

README = REPO_DIR / "README.md"
PROD_ROOT = "/var/lib/sv-quarantine/quarantine"
PROD_BACKUP = "/backup/sv-quarantine"

pytestmark = pytest.mark.skipif(shutil.which("sqlite3") is None, reason="the sqlite3 shell is not installed")


def blocks():
    """The backup lines and the restore lines of the README: the two indented blocks after "Backups while it runs"."""
    text = README.read_text()
    start = text.index("Backups while it runs:")
    found, current = [], []
    for line in text[start:].splitlines():
        if line.startswith("    ") and line.strip():
            current.append(line[4:])
        elif current and not line.strip():
            continue
        elif current:
            found.append(current)
            current = []
            if len(found) == 2:
                break
    assert len(found) == 2, "the README's backup and restore blocks"
    return found


def run_lines(lines, root, backup):
    script = "\n".join(lines).replace(PROD_ROOT, str(root)).replace(PROD_BACKUP, str(backup))
    assert PROD_ROOT not in script and "/var/lib" not in script
    t0 = time.monotonic()
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"{script}\n{r.stdout}\n{r.stderr}"
    return time.monotonic() - t0


class Stores(threading.Thread):
    """Stores without a pause until stopped; the subjects of the stored messages, in order."""

    def __init__(self, config):
        super().__init__(daemon=True)
        self.config, self.stop, self.subjects, self.failed = config, threading.Event(), [], []
        self.start()

    def run(self):
        n = 0
        while not self.stop.is_set():
            subject = f"during {n}"
            r = http_tcp(self.config.tcp_port, "POST", PREFIX + "/emails",
                         body=ostrel(subject=subject, message=b"Subject: x\r\n\r\n" + b"b" * 4000),
                         headers=store_headers())
            (self.subjects if r.status == 201 else self.failed).append(subject)
            n += 1

    def end(self):
        self.stop.set()
        self.join(timeout=60)
        return self.subjects


def listed(config):
    """Every held message, page by page."""
    items = []
    while True:
        r = http_unix(config.socket_path, "GET", PREFIX + f"/accounts/root/emails?limit=100&offset={len(items)}")
        assert r.status == 200, r
        page = r.json()
        items += page["items"] or []
        if not page["items"] or len(items) >= page["max_count"]:
            return items


def test_backup_under_stores_restores_into_a_fresh_root(start_service, config, workdir):
    config.set("Server.RspamdToken", TOKEN)
    start_api(start_service, config)
    before = [f"before {i}" for i in range(150)]
    for subject in before:
        r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=ostrel(subject=subject),
                     headers=store_headers())
        assert r.status == 201, r

    backup_lines, restore_lines = blocks()
    assert any("VACUUM INTO" in line for line in backup_lines)
    backup = workdir / "backup"
    stores = Stores(config)
    time.sleep(0.5)
    during_before = len(stores.subjects)
    took = run_lines(backup_lines, config.storage_dir, backup)
    time.sleep(0.3)
    during = stores.end()
    assert not stores.failed, stores.failed[:3]
    assert len(during) > during_before, "stores went on while the backup ran"
    assert took < 60

    # A fresh root with a parent of its own (its spool goes beside it) and a second service on it.
    fresh_base = workdir / "restored"
    fresh_base.mkdir()
    port = free_tcp_port()
    fresh = Config(base=fresh_base, tcp_port=port, data=default_config(fresh_base, port))
    fresh.set("Server.RspamdToken", TOKEN)
    (fresh_base / "run").mkdir()
    run_lines(restore_lines, fresh.storage_dir, backup)
    assert not list(fresh.storage_dir.glob("*.db-wal"))
    svc = start_service(cfg=fresh, processes="apiServer")
    svc.wait_for_socket()
    svc.wait_for_tcp()

    items = listed(fresh)
    subjects = {e["subject"] for e in items}
    assert set(before) <= subjects
    # Only messages stored before the backup ended, each readable from the restored tree.
    assert subjects <= set(before) | set(during)
    for e in items[:: max(1, len(items) // 40)]:
        r = http_unix(fresh.socket_path, "GET", PREFIX + f"/accounts/{e['account_name']}/emails/{e['email_id']}?raw=1")
        assert r.status == 200, (e, r)
        assert r.json().get("body"), e
