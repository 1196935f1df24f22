#!/usr/bin/env python3
"""Writes the seed streams of the stream-reader fuzzer into fuzz/corpus/ (valid Ostrel streams, one per file)."""

import json
import pathlib

MAGIC = b"\xea\xff\xe6"


def c(code, value):
    if isinstance(value, str):
        value = value.encode()
    return bytes([code]) + len(value).to_bytes(4, "big") + value


MESSAGE = b"Subject: hi\r\nFrom: a@x.test\r\nTo: b@y.test\r\n\r\nbody\r\n"
ATTACHMENT = json.dumps({"name": "a.pdf", "size": 1200, "content_type": "application/pdf"})
SCRIPT = json.dumps({"uid": 1001, "path": "/home/alice/public_html/mail.php", "ip": "198.51.100.7"})
SENDER_OBJECT = json.dumps({"account": "alice", "domain": "x.test", "email": "a@x.test", "script": "mail.php"})

SEEDS = {
    # What the spam filter posts for an outgoing message.
    "outgoing_v1": MAGIC + b"\x01" + c(0x44, "out") + c(0x55, "alice") + c(0x73, "a@x.test")
    + c(0x72, "b@y.test") + c(0x72, "c@y.test") + c(0x74, "hi") + c(0x52, "BAYES_SPAM,R_DKIM_REJECT")
    + c(0x65, MESSAGE),
    "incoming_v2": MAGIC + b"\x02" + c(0x44, "in") + c(0x55, "bob") + c(0x48, "mx.example.test")
    + c(0x49, "203.0.113.9") + c(0x68, "mx.example.test") + c(0x73, "x@z.test") + c(0x72, "bob@y.test")
    + c(0x54, "1700000000") + c(0x65, MESSAGE),
    "attachments_script": MAGIC + b"\x02" + c(0x44, "out") + c(0x55, "alice") + c(0x69, "alice@x.test")
    + c(0x66, ATTACHMENT) + c(0x66, ATTACHMENT) + c(0x70, SCRIPT) + c(0x75, SENDER_OBJECT)
    + c(0x73, "a@x.test") + c(0x72, "b@y.test") + c(0x65, MESSAGE),
    # Containers the store drops, before and after the message, and a second message.
    "unknown_codes": MAGIC + b"\x01" + c(0x23, b"\x00\x01mac") + c(0x44, "out") + c(0x01, "x")
    + c(0x65, MESSAGE) + c(0xF0, b"\xff" * 16) + c(0x65, b"second"),
    "minimal": MAGIC + b"\x02" + c(0x65, b"") + c(0x44, ""),
    "empty_values": MAGIC + b"\x01" + c(0x44, "out") + c(0x74, "") + c(0x72, "") + c(0x22, "fp") + c(0x65, b"x"),
}


def main():
    out = pathlib.Path(__file__).resolve().parent / "corpus"
    out.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
