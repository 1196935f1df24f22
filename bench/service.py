"""Starting the built service for the benchmarks: every process, as it normally runs."""

import http.client
import os
import subprocess
import sys
import time


def start(binary, cfg, port, what="the service"):
    """Starts `binary run --config cfg` and waits for the first 200 from /health on the TCP port: (the process, ms
    from the start to that answer). Exits the caller when the service ends first or does not answer within 30 s."""
    env = {k: v for k, v in os.environ.items() if k not in ("ZQ_PROCESSES_TO_RUN", "ZQ_PROCESSES_TO_EXCLUDE")}
    t0 = time.monotonic()
    p = subprocess.Popen([binary, "run", "--config", str(cfg)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    while time.monotonic() - t0 < 30:
        if p.poll() is not None:
            sys.exit(f"{what} ended with {p.returncode} before /health answered")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return p, (time.monotonic() - t0) * 1000
        except OSError:
            pass
        time.sleep(0.001)
    p.kill()
    sys.exit("no 200 from /health within 30 s")
