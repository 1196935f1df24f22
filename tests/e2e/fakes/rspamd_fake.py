"""A fake of the spam filter's controller on a Unix-domain socket (see scripted_http for the scripting and the log).

Unscripted routes answer as a quiet controller does: learnham {"success": true}, statreset all counters zero,
history and sv/in_stat [], and plugins/sv/attachment_filter keeps the switch that a POST sets (false at start).
`count_actions` adds to the action counters that the next statreset answers (and resets, as the controller does);
`set_incoming` sets what every GET /sv/in_stat answers.

    with RspamdFake("/tmp/x/rspamd.sock") as fake:
        fake.answer("POST /learnham", status=208, reason="Already Reported", body='{"error": "already learned"}')
        fake.count_actions(reject=2, uptime=100)
        fake.set_incoming([{"account": "alice", "domains": [{"domain": "a.com", "reject": 3, "no_action": 4}]}])
        ...
        assert fake.requests()[0].chunked

    python3 rspamd_fake.py --socket /tmp/x/rspamd.sock [--log req.jsonl] [--script answers.json]
"""

import copy
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_http import Answer, ScriptedHTTPServer, main  # noqa: E402

ZERO_COUNTERS = {
    "actions": {"add_header": 0, "greylist": 0, "no action": 0, "reject": 0, "rewrite subject": 0, "soft reject": 0},
    "uptime": 0,
}


# count_actions() names of the counters in the controller's answer.
ACTION_KEYS = {"add_header": "add_header", "greylist": "greylist", "no_action": "no action", "reject": "reject",
               "rewrite_subject": "rewrite subject", "soft_reject": "soft reject"}


class RspamdFake(ScriptedHTTPServer):
    def __init__(self, socket_path, log_path=None, script_path=None):
        self._allow = False
        self._allow_lock = threading.Lock()
        self._counters = copy.deepcopy(ZERO_COUNTERS)
        self._incoming = []
        super().__init__(unix_path=socket_path, log_path=log_path, script_path=script_path)

    def count_actions(self, uptime=None, **actions):
        """count_actions(reject=2, no_action=5, uptime=100): added to what the next statreset answers."""
        with self._allow_lock:
            for name, n in actions.items():
                self._counters["actions"][ACTION_KEYS[name]] += n
            if uptime is not None:
                self._counters["uptime"] = uptime
        return self

    def set_incoming(self, stats):
        """The list every GET /sv/in_stat answers: [{"account": ..., "domains": [{"domain", "reject", "no_action"}]}]."""
        with self._allow_lock:
            self._incoming = copy.deepcopy(stats)
        return self

    def unscripted(self, req):
        path = req.path.split("?", 1)[0]
        if (req.method, path) == ("POST", "/learnham"):
            return Answer(200, body='{"success":true}')
        if (req.method, path) == ("POST", "/statreset"):
            with self._allow_lock:
                body = json.dumps(self._counters)
                # A reading resets the action counters; the uptime stays.
                self._counters["actions"] = copy.deepcopy(ZERO_COUNTERS["actions"])
            return Answer(200, body=body)
        if (req.method, path) == ("GET", "/sv/in_stat"):
            with self._allow_lock:
                return Answer(200, body=json.dumps(self._incoming))
        if (req.method, path) == ("GET", "/history"):
            return Answer(200, body="[]")
        if path == "/plugins/sv/attachment_filter":
            with self._allow_lock:
                if req.method == "POST":
                    try:
                        self._allow = bool(json.loads(req.body)["allow_windows_executable_attachments"])
                    except (ValueError, KeyError, TypeError):
                        return Answer(400, body='{"error":"bad request"}')
                    return Answer(200, body='{"success":true}')
                if req.method == "GET":
                    return Answer(200, body=json.dumps({"allow_windows_executable_attachments": self._allow}))
        return Answer(404, reason="Not Found", body='{"error":"path not found"}')


if __name__ == "__main__":
    def make(args):
        if not args.socket:
            sys.exit("--socket is required")
        return RspamdFake(args.socket, log_path=args.log, script_path=args.script)

    main("fake spam-filter controller", make)
