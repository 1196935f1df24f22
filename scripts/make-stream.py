#!/usr/bin/env python3
"""Writes the Ostrel stream of one message to standard output: the body that the spam filter posts to
POST /quarantine/api/v1/emails to hold a message.

    scripts/make-stream.py --direction out --account alice --sender a@example.test --rcpt b@example.test \\
        message.eml > msg.bin

The stream is the 4-byte header (magic EA FF E6, version 1) and one container per value (a type byte, a 32-bit
big-endian length, the value), the message itself last. Python's standard library only."""

import argparse
import email.parser
import email.policy
import sys

MAGIC = b"\xea\xff\xe6"
VERSION = 1

# Type codes of the containers written here.
EMAIL_DIRECTION = 0x44
REMOTE_CLIENT_HOSTNAME = 0x48
REMOTE_CLIENT_IP = 0x49
CLASSIFICATION_REASON = 0x52
RSPAMD_UID = 0x55
EMAIL_MESSAGE = 0x65
SMTP_HELO = 0x68
SMTP_RECIPIENTS = 0x72
SMTP_MAIL_FROM = 0x73
EMAIL_SUBJECT = 0x74

MAX_VALUE = 0xFFFFFFFF


def container(ctype, value):
    if isinstance(value, str):
        value = value.encode()
    if len(value) > MAX_VALUE:
        raise ValueError(f"a value of {len(value)} bytes does not fit a container")
    return bytes([ctype]) + len(value).to_bytes(4, "big") + value


def header_subject(message):
    """The message's Subject header, decoded; empty when it has none."""
    headers = email.parser.BytesHeaderParser(policy=email.policy.default).parsebytes(message)
    return str(headers.get("Subject", "") or "")


def stream(message, direction, account="", sender="", recipients=(), subject=None, reason="", helo="", ip="",
           hostname=""):
    """The stream bytes. Empty values are left out; the message container is always written, last."""
    if subject is None:
        subject = header_subject(message)
    out = MAGIC + bytes([VERSION]) + container(EMAIL_DIRECTION, direction)
    for ctype, value in ((RSPAMD_UID, account), (SMTP_MAIL_FROM, sender), (EMAIL_SUBJECT, subject),
                         (CLASSIFICATION_REASON, reason), (SMTP_HELO, helo), (REMOTE_CLIENT_IP, ip),
                         (REMOTE_CLIENT_HOSTNAME, hostname)):
        if value:
            out += container(ctype, value)
    for r in recipients:
        out += container(SMTP_RECIPIENTS, r)
    return out + container(EMAIL_MESSAGE, message)


def main(argv=None):
    p = argparse.ArgumentParser(description="Writes the Ostrel stream of one message (the body of a store request) "
                                            "to standard output.")
    p.add_argument("--direction", required=True, choices=["in", "out"], help="incoming or outgoing message")
    p.add_argument("--account", default="", help="the hosting account that owns the message")
    p.add_argument("--sender", default="", help="the envelope sender (MAIL FROM)")
    p.add_argument("--rcpt", action="append", default=[], help="an envelope recipient; repeat for several")
    p.add_argument("--subject", help="the subject (default: the message's Subject header)")
    p.add_argument("--reason", default="", help="the verdict reasons, separated by commas")
    p.add_argument("--helo", default="", help="the SMTP HELO name")
    p.add_argument("--ip", default="", help="the remote client's address")
    p.add_argument("--hostname", default="", help="the remote client's host name")
    p.add_argument("message", help="the message file (RFC 5322), or - for standard input")
    args = p.parse_args(argv)

    try:
        if args.message == "-":
            message = sys.stdin.buffer.read()
        else:
            with open(args.message, "rb") as f:
                message = f.read()
        data = stream(message, args.direction, args.account, args.sender, args.rcpt, args.subject, args.reason,
                      args.helo, args.ip, args.hostname)
    except (OSError, ValueError) as e:
        print(f"make-stream: {e}", file=sys.stderr)
        return 1
    if sys.stdout.isatty():
        print("make-stream: standard output is a terminal; redirect it to a file", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
