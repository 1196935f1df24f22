"""The README's "First requests" lines, run exactly as printed against the example configuration.

The lines name fixed places (TCP 127.0.0.1:8080, ./var, ./build/sv-quarantine, /usr/sbin/exim), so they run in a
scratch copy of the repository's layout, inside a network namespace of their own (a loopback of its own: port
8080 collides with nothing) and a mount namespace where the fake Exim stands in for /usr/sbin."""

import base64
import json
import re
import shutil
import sqlite3
import subprocess

import pytest

import svhelpers
from fakes import exim_fake

README = svhelpers.REPO_DIR / "README.md"
MARK = "@@ line "


def _namespace_problem():
    problem = exim_fake.bind_problem()
    if problem:
        return problem
    probe = subprocess.run(["unshare", "--net", "sh", "-c", "ip link set lo up"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot make a network namespace: {probe.stderr.strip() or probe.returncode}"
    return None


_SKIP = _namespace_problem()
pytestmark = pytest.mark.skipif(_SKIP is not None, reason=_SKIP or "")


def section(title):
    """The text of one "## " section of the README."""
    text = README.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def first_requests():
    """The command lines of the section: its indented code lines, comments and blank lines left out."""
    lines = []
    for line in section("First requests").splitlines():
        if line.startswith("    ") and line.strip() and not line.strip().startswith("#"):
            lines.append(line[4:])
    return lines


# Starts the example service as scripts/run-example.sh does, waits for both listeners, runs the README's lines in
# one shell (each after a marker, stopping at the first that fails), then stops the service.
DRIVER = r"""
set -u
ip link set lo up
mount --bind "$EXIM_DIR" /usr/sbin
mkdir -p var/run
./build/sv-quarantine run --config examples/quarantine.yaml > service.out 2>&1 &
svc=$!
up=0
for _ in $(seq 300); do
    if curl -sf --unix-socket var/run/quarantine.sock http://localhost/health > /dev/null &&
       curl -sf http://127.0.0.1:8080/health > /dev/null; then up=1; break; fi
    kill -0 $svc 2> /dev/null || break
    sleep 0.1
done
rc=3
if [ $up = 1 ]; then
    bash -e -o pipefail readme.sh > lines.out 2> lines.err
    rc=$?
fi
kill -TERM $svc
wait $svc
echo "service exit $?" >> service.out
exit $rc
"""


@pytest.fixture
def checkout():
    """A scratch directory laid out like the repository: the example configuration, scripts/ and the built binary
    as build/sv-quarantine."""
    work = svhelpers.make_public_dir("sv-readme-")
    (work / "examples").mkdir()
    shutil.copy(svhelpers.REPO_DIR / "examples" / "quarantine.yaml", work / "examples")
    (work / "scripts").symlink_to(svhelpers.REPO_DIR / "scripts")
    (work / "build").mkdir()
    (work / "build" / "sv-quarantine").symlink_to(svhelpers.sv_bin())
    (work / "exim-runs").mkdir()
    yield work
    shutil.rmtree(work, ignore_errors=True)


def outputs(text, count):
    """The output of each line, split at the markers."""
    out = [""] * count
    current = None
    for line in text.splitlines(keepends=True):
        if line.startswith(MARK):
            current = int(line[len(MARK):])
            continue
        if current is not None:
            out[current] += line
    return out


def test_first_requests_run_as_printed(checkout):
    lines = first_requests()
    assert len(lines) >= 8, lines
    script = ""
    for i, line in enumerate(lines):
        # A line of its own, also after an answer without a final line feed.
        script += f"printf '\\n{MARK}{i}\\n'; printf '\\n{MARK}{i}\\n' >&2\n{line}\n"
    (checkout / "readme.sh").write_text(script)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(checkout),
           "EXIM_DIR": exim_fake.EXIM_DIR, "FAKE_EXIM_DIR": str(checkout / "exim-runs")}
    r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "bash", "-c", DRIVER],
                       cwd=checkout, env=env, capture_output=True, text=True, timeout=120)
    stdout = (checkout / "lines.out").read_text() if (checkout / "lines.out").exists() else ""
    stderr = (checkout / "lines.err").read_text() if (checkout / "lines.err").exists() else ""
    report = (f"driver exit {r.returncode}\n{r.stderr}\n--- lines stdout\n{stdout}\n--- lines stderr\n{stderr}\n"
              f"--- service\n{(checkout / 'service.out').read_text(errors='replace')}")
    assert r.returncode == 0, report
    out = outputs(stdout, len(lines))

    # What each kind of line must have printed.
    stores = [i for i, l in enumerate(lines) if "/quarantine/api/v1/emails " in l + " " and "--data-binary" in l]
    verdicts = [i for i, l in enumerate(lines) if "/zavozedi" in l]
    lists = [i for i, l in enumerate(lines) if re.search(r"/accounts/alice/emails'?\"?$", l) and "ID=" not in l]
    reads = [i for i, l in enumerate(lines) if "/accounts/alice/emails/$ID" in l]
    deletes = [i for i, l in enumerate(lines) if "operation=delete" in l]
    releases = [i for i, l in enumerate(lines) if " release " in l]
    assert stores and verdicts and lists and reads and deletes and releases, lines
    for i in stores:
        assert out[i].strip() == "201", (lines[i], out[i])
    for i in verdicts:
        objects = {(o["type"], o["name"]) for o in json.loads(out[i])["zavozedi"]}
        assert objects == {("account", "alice"), ("domain", "example.test"), ("sender_email", "a@example.test")}
    held = [json.loads(out[i]) for i in lists]
    assert held[0]["max_count"] == len(stores), held
    for i in reads:
        read = json.loads(out[i])
        assert read["email_id"] in [e["email_id"] for e in held[0]["items"]], read
        assert read["header"]["Subject"] == ["hello"], read
        assert base64.b64decode(read["body"]) in (checkout / "message.eml").read_bytes(), read
    for i in deletes:
        assert out[i].strip() == "200", (lines[i], out[i])
    for i in releases:
        assert f'All "out" emails have been released, count {len(stores) - len(deletes)}' in out[i], out[i]
        # Without the Ostrel node and the spam filter, as the README says.
        assert "failed to dump email to the ostrel" in out[i] and "learn ham failed" in out[i], out[i]

    # The released message went to the MTA with its envelope; nothing is held any more.
    runs = exim_fake.runs(checkout / "exim-runs")
    assert len(runs) == len(stores) - len(deletes), runs
    assert "b@example.test" in runs[0]["argv"] and b"Subject: hello" in runs[0]["stdin"], runs[0]
    db = sqlite3.connect(checkout / "var" / "quarantine" / "quarantine.db")
    try:
        assert db.execute("SELECT COUNT(*) FROM eh").fetchone()[0] == 0
    finally:
        db.close()
    assert "service exit 0" in (checkout / "service.out").read_text()
