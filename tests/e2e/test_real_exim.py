"""Releases against Debian's own Exim (exim4-daemon-light with the package's default configuration, which delivers
local mail only): a held message released over the API as root lands in the local user's mailbox with the stream's
sender as envelope sender and its bytes unchanged, and a recipient starting with "-" is an address, never an
option. No network and no Exim daemon: Exim delivers the message itself once it has taken it."""

import os
import pwd
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from apihelpers import PREFIX, TOKEN, db_rows, lines, ostrel, start_api, store_headers
from svhelpers import http_tcp, http_unix

EXIM = "/usr/sbin/exim"
USER = "svrealexim"
MAILBOX = Path("/var/mail") / USER
ALIASES = Path("/etc/aliases")
DASH_ALIAS = f"-{USER}"


def _problem():
    if os.geteuid() != 0:
        return "needs root: a release submits to Exim as root and Exim delivers to a local user"
    if not os.access(EXIM, os.X_OK) or not os.path.exists("/usr/sbin/exim4"):
        return "Debian package exim4-daemon-light is not installed: no real Exim to test against"
    probe = subprocess.run([EXIM, "-bV"], capture_output=True, text=True)
    if probe.returncode != 0 or "Exim version" not in probe.stdout:
        return f"{EXIM} is not a working Exim: {probe.stderr.strip() or probe.stdout.strip()}"
    return None


_SKIP = _problem()
pytestmark = pytest.mark.skipif(_SKIP is not None, reason=_SKIP or "")


def _exim_queue_ids(recipient_part):
    """Messages still in Exim's queue for this local part (a delivery that failed leaves one)."""
    r = subprocess.run([EXIM, "-bp"], capture_output=True, text=True)
    ids, current = [], None
    for line in r.stdout.splitlines():
        m = re.match(r"^\s*\S+\s+\S+\s+(\S{6}-\S{6,11}-\S{2,4})\s", line)
        if m:
            current = m.group(1)
        elif current and recipient_part in line:
            ids.append(current)
    return ids


@pytest.fixture(scope="module")
def local_user():
    """The local user the messages go to, with the home directory Exim's delivery changes into."""
    home = Path("/home") / USER
    try:
        pwd.getpwnam(USER)
    except KeyError:
        useradd = shutil.which("useradd") or "/usr/sbin/useradd"
        subprocess.run([useradd, "--home-dir", str(home), "--shell", "/usr/sbin/nologin", "--user-group", USER],
                       check=True, capture_output=True)
    pw = pwd.getpwnam(USER)
    home = Path(pw.pw_dir)
    if not home.is_dir():
        home.mkdir(parents=True)
        os.chown(home, pw.pw_uid, pw.pw_gid)
    return USER


@pytest.fixture
def mailbox(local_user):
    MAILBOX.unlink(missing_ok=True)
    yield MAILBOX
    for qid in _exim_queue_ids(local_user):
        subprocess.run([EXIM, "-Mrm", qid], capture_output=True)
    MAILBOX.unlink(missing_ok=True)


@pytest.fixture
def dash_alias(local_user):
    """An alias whose name starts with "-", for the local user (the system alias file, restored afterwards)."""
    saved = ALIASES.read_bytes() if ALIASES.exists() else None
    text = saved.decode() if saved else ""
    if text and not text.endswith("\n"):
        text += "\n"
    ALIASES.write_text(text + f"{DASH_ALIAS}: {local_user}\n")
    yield f"{DASH_ALIAS}@localhost"
    if saved is None:
        ALIASES.unlink(missing_ok=True)
    else:
        ALIASES.write_bytes(saved)


@pytest.fixture
def api(start_service, config):
    config.set("Server.RspamdToken", TOKEN)
    return start_api(start_service, config)


def _message(marker):
    """LF line ends (Exim's own), every header Exim would otherwise add, 8-bit text, and a line of a single dot,
    which must not end the message."""
    return (f"From: Sender Real <sender-real@x.test>\nTo: {USER}@localhost\nSubject: released {marker}\n"
            f"Message-Id: <{marker}@x.test>\nDate: Wed, 16 Dec 2026 09:00:00 +0000\n"
            "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
            f"first line of {marker}\n.\nGrüße aus der Quarantäne\nlast line\n").encode()


def _store_and_release(config, sender, recipients, message):
    stream = ostrel(account="realexim", direction="out", sender=sender, recipients=recipients, subject="released",
                    message=message)
    r = http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=stream, headers=store_headers())
    assert r.status == 201, r
    [(email_id,)] = db_rows(config, "SELECT email_id FROM eh")
    rel = http_unix(config.socket_path, "PUT", PREFIX + f"/accounts/realexim/emails?ids={email_id}&operation=release")
    return email_id, rel


def _delivered(mailbox, marker, timeout=30):
    """The one message of the mailbox that carries the marker, once Exim has written it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if mailbox.exists():
            data = mailbox.read_bytes()
            if b"last line" in data and marker.encode() in data:
                return data
        time.sleep(0.1)
    log = Path("/var/log/exim4/mainlog")
    tail = log.read_text(errors="replace").splitlines()[-20:] if log.exists() else []
    raise AssertionError(f"no delivery to {mailbox} within {timeout}s; Exim's log:\n" + "\n".join(tail))


def _split_mbox(data):
    """mbox messages as (From_ line, trace headers Exim put in front, the rest)."""
    out = []
    for chunk in re.split(rb"(?m)^(?=From \S+ )", data):
        if not chunk:
            continue
        from_line, _, rest = chunk.partition(b"\n")
        out.append((from_line, rest))
    return out


def test_release_delivers_to_the_local_mailbox(api, config, mailbox, local_user):
    sender = "sender-real@x.test"
    message = _message("mark-one")
    email_id, rel = _store_and_release(config, sender, (f"{local_user}@localhost",), message)
    assert rel.status == 200, rel
    assert db_rows(config, "SELECT count(*) FROM eh") == [(0,)]
    assert lines(api, "failed to release email") == []

    [(from_line, rest)] = _split_mbox(_delivered(mailbox, "mark-one"))
    assert from_line.startswith(f"From {sender} ".encode()), from_line
    # Exim's trace headers come first, then the stored message byte for byte (mbox adds one empty line).
    head, sep, tail = rest.partition(message)
    assert sep, rest
    assert tail == b"\n"
    assert head.startswith(f"Return-path: <{sender}>\n".encode()), head
    assert f"Envelope-to: {local_user}@localhost\n".encode() in head
    assert b"with spam-scanner" in head  # the protocol the release names
    assert not (config.storage_dir / email_id[:2] / email_id[2:4] / email_id).exists()


@pytest.mark.parametrize("sender, from_line, return_path", [
    ("", b"From MAILER-DAEMON ", b"Return-path: <>\n"),  # the null sender
    ("-dash-sender@x.test", b"From -dash-sender@x.test ", b"Return-path: <-dash-sender@x.test>\n"),
], ids=["empty", "dash"])
def test_sender_forms(api, config, mailbox, local_user, sender, from_line, return_path):
    message = _message("mark-sender")
    _, rel = _store_and_release(config, sender, (f"{local_user}@localhost",), message)
    assert rel.status == 200, rel
    [(got_from, rest)] = _split_mbox(_delivered(mailbox, "mark-sender"))
    assert got_from.startswith(from_line), got_from
    assert rest.startswith(return_path), rest
    assert message in rest


def test_recipient_starting_with_dash_is_an_address(api, config, mailbox, local_user, dash_alias):
    message = _message("mark-dash")
    _, rel = _store_and_release(config, "sender-real@x.test", (dash_alias,), message)
    assert rel.status == 200, api.log_text()
    assert lines(api, "failed to release email") == []
    [(_, rest)] = _split_mbox(_delivered(mailbox, "mark-dash"))
    assert f"Envelope-to: {dash_alias}\n".encode() in rest
    assert message in rest


def test_a_recipient_with_a_comma_is_never_handed_to_exim(api, config, mailbox, local_user):
    # Exim reads every argument as an address list: this one would also deliver to root.
    bad_rcpt = f"{local_user}@localhost,root@localhost"
    for marker, rcpt in (("mark-comma", bad_rcpt), ("mark-plain", f"{local_user}@localhost")):
        stream = ostrel(account="realexim", direction="out", sender="sender-real@x.test", recipients=(rcpt,),
                        subject=marker, message=_message(marker))
        assert http_tcp(config.tcp_port, "POST", PREFIX + "/emails", body=stream, headers=store_headers()).status \
            == 201
    held = dict(db_rows(config, "SELECT subject, email_id FROM eh"))
    ids = "&".join(f"ids={i}" for i in held.values())
    rel = http_unix(config.socket_path, "PUT", PREFIX + f"/accounts/realexim/emails?{ids}&operation=release")
    assert rel.status == 207, rel
    assert rel.json() == {"successItemCount": 1, "failItemCount": 1, "total": 2}
    assert len(lines(api, "release failed", emailId=held["mark-comma"], error=f'invalid recipient "{bad_rcpt}"')) == 1

    _delivered(mailbox, "mark-plain")
    assert db_rows(config, "SELECT email_id FROM eh") == [(held["mark-comma"],)]
    assert db_rows(config, "SELECT recipient FROM er") == [(bad_rcpt,)]
    time.sleep(1)
    for box in Path("/var/mail").iterdir():
        if box.is_file():
            assert b"mark-comma" not in box.read_bytes(), box
