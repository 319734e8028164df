"""A DNS server for the live-filtering tests, on UDP and TCP: it answers A questions for the names
it was given and NXDOMAIN for any other name; other question types get an empty answer. A name may
have several addresses; a UDP answer that would pass 512 bytes carries the records that fit and the
TC bit, as a server does for a client that offered no larger size, and the client asks again over
TCP, where every record is answered (RFC 1035 section 4.2, RFC 7766).

Usage: LocalDnsServer.py ADDRESS PORT NAME=IPV4[,IPV4...] [NAME=IPV4[,IPV4...] ...]

Prints "ready" once it listens. The server ends by itself after two minutes.
"""

import os
import socket
import struct
import sys
import threading

address, port = sys.argv[1], int(sys.argv[2])
records = {}
for pair in sys.argv[3:]:
    name, addresses = pair.split("=", 1)
    records[name.lower().rstrip(".")] = [socket.inet_aton(a) for a in addresses.split(",")]

UDP_LIMIT = 512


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


def answer(message, limit=None):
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
    # Each: a pointer to the question's name, type A, class IN, a TTL of 60 seconds, four bytes.
    answers = [struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + a for a in records[name]] if known and qtype == 1 else []
    truncated = 0
    if limit is not None:
        room = (limit - end) // 16
        if len(answers) > room:
            answers, truncated = answers[:room], 0x0200
    header = struct.pack("!HHHHHH", ident, 0x8180 | truncated | rcode, 1, len(answers), 0, 0)
    return header + message[12:end] + b"".join(answers)


def serve_connection(connection):
    with connection:
        while True:
            # Whole messages, each after its two-byte length; a short read is the client's end.
            length = connection.recv(2, socket.MSG_WAITALL)
            if len(length) < 2:
                return
            size = struct.unpack("!H", length)[0]
            message = connection.recv(size, socket.MSG_WAITALL)
            if len(message) < size:
                return
            reply = answer(message)
            if reply is not None:
                connection.sendall(struct.pack("!H", len(reply)) + reply)


def serve_tcp(listener):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(connection,), daemon=True).start()


threading.Timer(120, lambda: os._exit(0)).start()
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind((address, port))
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(16)
threading.Thread(target=serve_tcp, args=(listener,), daemon=True).start()
print("ready", flush=True)
while True:
    message, client = server.recvfrom(4096)
    reply = answer(message, UDP_LIMIT)
    if reply is not None:
        server.sendto(reply, client)
