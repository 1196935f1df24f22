"""Reading what the fake Exim (fakes/exim/exim) recorded, for the tests that run it."""

import json
import os
import shutil
import subprocess

EXIM_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exim")
EXIM_PATH = os.path.join(EXIM_DIR, "exim")


def bind_problem():
    """Why the fake Exim cannot be bound over /usr/sbin in a private mount namespace here, or None when it can."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" /usr/sbin && test -x /usr/sbin/exim', EXIM_DIR],
        capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot bind the fake Exim over /usr/sbin: {probe.stderr.strip() or probe.returncode}"
    return None


def runs(record_dir):
    """The recorded runs in start order: dicts with "argv", "start", "end", "exit" and "stdin" (bytes)."""
    out = []
    for name in os.listdir(record_dir):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(record_dir, name), encoding="utf-8") as f:
            run = json.load(f)
        run["stdin"] = b""
        if run.get("stdin_file") and os.path.exists(run["stdin_file"]):
            with open(run["stdin_file"], "rb") as f:
                run["stdin"] = f.read()
        out.append(run)
    return sorted(out, key=lambda r: r["start"])


def max_concurrent(record_dir):
    """The most runs that were alive at one moment."""
    events = []
    for r in runs(record_dir):
        events.append((r["start"], 1))
        events.append((r["end"] if r["end"] is not None else float("inf"), -1))
    best = cur = 0
    for _, d in sorted(events, key=lambda e: (e[0], e[1])):
        cur += d
        best = max(best, cur)
    return best
