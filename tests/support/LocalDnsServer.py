"""A DNS server on UDP for the live-filtering tests: it answers A questions for the names it was
given and NXDOMAIN for any other name; other question types get an empty answer.

Usage: LocalDnsServer.py ADDRESS PORT NAME=IPV4 [NAME=IPV4 ...]

Prints "ready" once it listens. The server ends by itself after two minutes.
"""

import socket
import struct
import sys
import threading
import os

address, port = sys.argv[1], int(sys.argv[2])
records = {}
for pair in sys.argv[3:]:
    name, ipv4 = pair.split("=", 1)
    records[name.lower().rstrip(".")] = socket.inet_aton(ipv4)


def question(message):
    """The first question's name, type and the offset after it; None for anything unreadable."""
    labels, offset = [], 12
    while True:
        if offset >= len(message):
            return None
        length = message[offset]
        offset += 1
        if length == 0:
            break
        if length >= 64 or offset + length > len(message):
            return None
        labels.append(message[offset:offset + length].decode("ascii", "replace"))
        offset += length
    if offset + 4 > len(message):
        return None
    qtype = struct.unpack("!H", message[offset:offset + 2])[0]
    return ".".join(labels).lower(), qtype, offset + 4


def answer(message):
    if len(message) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", message[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    asked = question(message)
    if asked is None:
        return None
    name, qtype, end = asked
    known = name in records
    rcode = 0 if known else 3
    answers = b""
    if known and qtype == 1:
        # A pointer to the question's name, type A, class IN, a TTL of 60 seconds, four bytes.
        answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + records[name]
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
    return header + message[12:end] + answers


threading.Timer(120, lambda: os._exit(0)).start()
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, port))
print("ready", flush=True)
while True:
    message, client = server.recvfrom(4096)
    reply = answer(message)
    if reply is not None:
        server.sendto(reply, client)
