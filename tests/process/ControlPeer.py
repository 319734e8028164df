#!/usr/bin/env python3
"""A control client written apart from the filter's code, for the process tests: it speaks the
control socket's framing by hand (a 4-byte big-endian length, then version 1, kind, id, method and
the values) and misbehaves on purpose. It reports one JSON line on standard error.

  ControlPeer.py SOCKET hold COUNT   opens COUNT connections one after another, asks each for the
                                     status, reports how many were answered and how many closed
                                     without a reply, then keeps them open until standard input ends
  ControlPeer.py SOCKET abuse KIND   once admitted (a status answered), sends KIND: "oversize" (a
                                     length past the cap), "half" (half a frame, then the end),
                                     "garbage" (a body that does not decode) or "text" (bytes that
                                     are no frame at all); reports whether a reply came before the close
  ControlPeer.py SOCKET exit         connects and exits at once
"""

import json
import os
import socket
import struct
import sys

STATUS = 1
CAP = 80 * 1024 * 1024


def request(request_id, method, body=b""):
    payload = struct.pack(">BBQB", 1, 1, request_id, method) + body
    return struct.pack(">I", len(payload)) + payload


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def reply_id(connection):
    """The id of the next reply, or None when the connection closes first."""
    header = read_exactly(connection, 4)
    if header is None:
        return None
    body = read_exactly(connection, struct.unpack(">I", header)[0])
    if body is None or body[0] != 1 or body[1] != 2:
        return None
    return struct.unpack(">Q", body[2:10])[0]


def connect(path):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(60)  # only keeps a broken filter from hanging the test
    connection.connect(path)
    return connection


def admitted(connection, request_id=1):
    """Whether the status request is answered; a refused peer is closed without a reply."""
    try:
        connection.sendall(request(request_id, STATUS))
        return reply_id(connection) == request_id
    except ConnectionError:
        return False


def report(**values):
    sys.stderr.write(json.dumps(values) + "\n")
    sys.stderr.flush()


def hold(path, count):
    held, answered, closed = [], 0, 0
    for _ in range(count):
        connection = connect(path)
        if admitted(connection):
            answered += 1
        else:
            closed += 1
        held.append(connection)
    report(answered=answered, closed=closed)
    sys.stdin.read()


def abuse(path, kind):
    connection = connect(path)
    if not admitted(connection):
        report(admitted=False, replied=False)
        return
    try:
        send_abuse(connection, kind)
    except ConnectionError:
        pass
    try:
        replied = reply_id(connection) is not None
    except ConnectionError:
        replied = False
    report(admitted=True, replied=replied)


def send_abuse(connection, kind):
    if kind == "oversize":
        connection.sendall(struct.pack(">I", CAP + 1) + b"\x01\x01")
    elif kind == "half":
        connection.sendall(request(2, STATUS)[:7])
        connection.shutdown(socket.SHUT_WR)
    elif kind == "garbage":
        body = b"\x01\x01" + struct.pack(">Q", 2) + b"\x63\x05\xff\xff"
        connection.sendall(struct.pack(">I", len(body)) + body)
    elif kind == "text":
        connection.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "hold":
        hold(path, int(sys.argv[3]))
    elif mode == "abuse":
        abuse(path, sys.argv[3])
    elif mode == "exit":
        connect(path)
        os._exit(0)


if __name__ == "__main__":
    main()
