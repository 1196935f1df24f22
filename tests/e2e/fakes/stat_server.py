"""A fake statistics server on TCP 127.0.0.1 (see scripted_http for the scripting and the request log).

Every POST /api/v2/send-message/<METRIC> is recorded with its headers (X-Auth among them) and body. The answers
follow a list of statuses, one per request in arrival order ("500,500,200"); once the list is used up every request
gets the last status. Answers other than 200 carry the body "denied" (or --body); 200 carries "ok". A script entry
("POST /api/v2/send-message/SV_ZQ_API_CALLS": {...}) wins over the list.

    with StatServer(statuses=[500, 500, 200]) as fake:
        ... Stat.StatServer = f"127.0.0.1:{fake.port}", Stat.Insecure = true ...
        req = fake.wait_for_requests(3)[0]
        assert req.header("X-Auth") == "token" and req.path.endswith("/SV_ZQ_API_CALLS")
        json.loads(req.body)["method"]

    python3 stat_server.py [--port 0] [--statuses 500,500,200] [--body denied] [--log req.jsonl] [--script a.json]
"""

import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import scripted_http  # noqa: E402
from scripted_http import Answer, ScriptedHTTPServer  # noqa: E402

PATH_PREFIX = "/api/v2/send-message/"


class StatServer(ScriptedHTTPServer):
    def __init__(self, port=0, statuses=None, body="denied", log_path=None, script_path=None):
        self._statuses = list(statuses or [200])
        self._next = 0
        self._body = body
        self._status_lock = threading.Lock()
        super().__init__(port=port, log_path=log_path, script_path=script_path)

    def unscripted(self, req):
        with self._status_lock:
            status = self._statuses[min(self._next, len(self._statuses) - 1)]
            self._next += 1
        return Answer(status, body="ok" if status == 200 else self._body)

    def portions(self, metric=None):
        """The decoded bodies of the posts (of one metric when given), in arrival order."""
        out = []
        for r in self.requests():
            if r.method == "POST" and r.path.startswith(PATH_PREFIX):
                if metric is None or r.path[len(PATH_PREFIX):] == metric:
                    out.append(json.loads(r.body))
        return out


def main(argv=None):
    def own(p):
        p.add_argument("--statuses", default="200", help="answer statuses in order, e.g. 500,500,200; the last repeats")
        p.add_argument("--body", default="denied", help="body of answers other than 200")

    def make(args):
        statuses = [int(s) for s in args.statuses.split(",") if s.strip()]
        return StatServer(port=args.port, statuses=statuses, body=args.body, log_path=args.log,
                          script_path=args.script)

    scripted_http.main("fake statistics server", make, argv, add_arguments=own, unix=False)


if __name__ == "__main__":
    main()
