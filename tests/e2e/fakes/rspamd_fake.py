"""A fake of the spam filter's controller on a Unix-domain socket (see scripted_http for the scripting and the log).

Unscripted routes answer as a quiet controller does: learnham {"success": true}, statreset all counters zero,
history and sv/in_stat [], and plugins/sv/attachment_filter keeps the switch that a POST sets (false at start).

    with RspamdFake("/tmp/x/rspamd.sock") as fake:
        fake.answer("POST /learnham", status=208, reason="Already Reported", body='{"error": "already learned"}')
        ...
        assert fake.requests()[0].chunked

    python3 rspamd_fake.py --socket /tmp/x/rspamd.sock [--log req.jsonl] [--script answers.json]
"""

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


class RspamdFake(ScriptedHTTPServer):
    def __init__(self, socket_path, log_path=None, script_path=None):
        self._allow = False
        self._allow_lock = threading.Lock()
        super().__init__(unix_path=socket_path, log_path=log_path, script_path=script_path)

    def unscripted(self, req):
        path = req.path.split("?", 1)[0]
        if (req.method, path) == ("POST", "/learnham"):
            return Answer(200, body='{"success":true}')
        if (req.method, path) == ("POST", "/statreset"):
            return Answer(200, body=json.dumps(ZERO_COUNTERS))
        if (req.method, path) in (("GET", "/history"), ("GET", "/sv/in_stat")):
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
