"""A fake Ostrel node on TCP (127.0.0.1): it records every request and answers 201 unless scripted (see
scripted_http). `parse_stream` reads the posted Ostrel stream back.

    with OstrelFake() as node:          # node.url is the endpoint to configure as Ostrel.Url
        node.answer("default", status=200)
        ...
        version, containers = parse_stream(node.requests()[0].body)

    python3 ostrel_fake.py [--port N] [--log req.jsonl] [--script answers.json]
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scripted_http import Answer, ScriptedHTTPServer, main  # noqa: E402

MAGIC = b"\xea\xff\xe6"


class OstrelFake(ScriptedHTTPServer):
    def __init__(self, port=0, log_path=None, script_path=None):
        super().__init__(port=port, log_path=log_path, script_path=script_path, default=Answer(201))

    def posts(self):
        return [r for r in self.requests() if r.method == "POST"]


def parse_stream(data):
    """(version, [(type, value bytes)]) of an Ostrel stream: magic, version byte, then type / 32-bit big-endian
    length / value containers. Raises ValueError on a malformed stream."""
    if data[:3] != MAGIC or len(data) < 4:
        raise ValueError("bad magic")
    version = data[3]
    pos, out = 4, []
    while pos < len(data):
        if pos + 5 > len(data):
            raise ValueError("truncated container head")
        kind = data[pos]
        (length,) = struct.unpack(">I", data[pos + 1:pos + 5])
        pos += 5
        if pos + length > len(data):
            raise ValueError("truncated container value")
        out.append((kind, data[pos:pos + length]))
        pos += length
    return version, out


if __name__ == "__main__":
    main("fake Ostrel node", lambda args: OstrelFake(port=args.port, log_path=args.log, script_path=args.script))
