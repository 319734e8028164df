#!/usr/bin/env python3
"""A control client written apart from the filter's code, for the process tests: it speaks the
control socket's framing by hand (a 4-byte big-endian length, then version 1, kind, id, method and
the values) and misbehaves on purpose. It reports one JSON line on standard error.

  ControlPeer.py SOCKET hold COUNT   opens COUNT connections one after another, asks each for the
                                     status, reports how many were answered, how many closed
                                     without a reply and the reasons the filter gave, then keeps
                                     them open until standard input ends
  ControlPeer.py SOCKET abuse KIND   once admitted (a status answered), sends KIND: "oversize" (a
                                     length past the cap), "half" (half a frame, then the end),
                                     "garbage" (a body that does not decode) or "text" (bytes that
                                     are no frame at all); reports whether a reply came before the close
  ControlPeer.py SOCKET exit         connects and exits at once
  ControlPeer.py SOCKET hold-partial COUNT
                                     opens COUNT connections, each announcing a request of 80 MiB
                                     and sending up to 8 MiB of it; reports how many were closed
                                     on the way (and the reasons given) and how many hold their
                                     part, then keeps them open until standard input ends
  ControlPeer.py SOCKET slow-reader COUNT REQUESTS SECONDS
                                     opens COUNT connections and sends REQUESTS traffic-records
                                     requests on each at once, then reads 16 KiB of each every
                                     half second for SECONDS and reports; once a line comes
                                     on standard input it reads every reply, reports how many came,
                                     and waits for standard input to end

Other processes than the one the filter checked, on its connection; each reports whether it was
greeted and whether its status request was answered:
  ControlPeer.py SOCKET fork                once greeted, a forked child asks
  ControlPeer.py SOCKET handoff PROGRAM     once greeted, hands the connection over SCM_RIGHTS to
                                            PROGRAM (another Python) running this script, which asks
  ControlPeer.py SOCKET write-first PROGRAM asks before it is greeted, then runs PROGRAM (another
                                            Python) on this script, which waits for the reply
  ControlPeer.py SOCKET fork-exec PROGRAM   a forked child keeps the connection and asks once the
                                            filter greets it, while this process runs PROGRAM
  ControlPeer.py SOCKET sibling PROGRAM     once greeted, a forked child runs PROGRAM (an unsigned
                                            Python) on this script, which asks with credentials
                                            that name this process (in a user and pid namespace
                                            of their own, the kernel lets it name any process)
  ControlPeer.py SOCKET run PROGRAM         once its status is answered, this process runs
                                            PROGRAM (an unsigned Python) on this script, which
                                            asks on the inherited connection
"""

import json
import os
import socket
import struct
import subprocess
import sys

STATUS = 1
TRAFFIC_RECORDS = 2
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


def opening(connection):
    """(greeted, reason): whether the filter greets the connection, and the reason of the closing
    frame it sends instead when it ends the connection for a limit; a refused program hears
    nothing (None)."""
    try:
        header = read_exactly(connection, 4)
        if header == struct.pack(">I", 2):
            return read_exactly(connection, 2) == b"\x01\x03", None
        if header == struct.pack(">I", 3):
            body = read_exactly(connection, 3)
            if body is not None and body[:2] == b"\x01\x04":
                return False, body[2]
    except (ConnectionError, socket.timeout):
        pass
    return False, None


def greeted(connection):
    """Whether the filter greets the connection; it closes a refused peer without a word."""
    return opening(connection)[0]


def closing_reason(connection):
    """The reason of the closing frame among what is left to read, once the filter ended the
    connection; None when it gave none."""
    data = b""
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionError, socket.timeout):
        pass
    while len(data) >= 4:
        length = struct.unpack(">I", data[:4])[0]
        body = data[4:4 + length]
        if length == 3 and body[:2] == b"\x01\x04":
            return body[2]
        data = data[4 + length:]
    return None


def answered(connection, request_id=2):
    """Whether a status request sent now is answered."""
    try:
        connection.sendall(request(request_id, STATUS))
        return reply_id(connection) == request_id
    except (ConnectionError, socket.timeout):
        return False


def admitted(connection, request_id=1):
    """Whether the status request is answered; a refused peer is closed without a reply."""
    if not greeted(connection):
        return False
    try:
        connection.sendall(request(request_id, STATUS))
        return reply_id(connection) == request_id
    except ConnectionError:
        return False


def report(**values):
    sys.stderr.write(json.dumps(values) + "\n")
    sys.stderr.flush()


def hold(path, count):
    held, served, closed, reasons = [], 0, 0, []
    for _ in range(count):
        connection = connect(path)
        was_greeted, reason = opening(connection)
        if was_greeted and answered(connection, 1):
            served += 1
        else:
            closed += 1
            if reason is not None:
                reasons.append(reason)
        held.append(connection)
    report(answered=served, closed=closed, reasons=reasons)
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


def fork(path, in_child):
    """Once greeted, a forked child does IN_CHILD with the connection."""
    connection = connect(path)
    if not greeted(connection):
        report(greeted=False, replied=False)
        return
    child = os.fork()
    if child == 0:
        in_child(connection)
        os._exit(0)
    os.waitpid(child, 0)


def ask_in_child(connection):
    report(greeted=True, replied=answered(connection))


def handoff(path, program):
    connection = connect(path)
    if not greeted(connection):
        report(greeted=False, replied=False)
        return
    ours, theirs = socket.socketpair()
    receiver = subprocess.Popen([program, sys.argv[0], path, "receive", str(theirs.fileno())],
                                pass_fds=[theirs.fileno()])
    theirs.close()
    socket.send_fds(ours, [b"x"], [connection.fileno()])
    connection.close()
    receiver.wait()


def receive(descriptor):
    pair = socket.socket(fileno=descriptor)
    _, descriptors, _, _ = socket.recv_fds(pair, 1, 1)
    connection = socket.socket(fileno=descriptors[0])
    connection.settimeout(60)
    report(greeted=True, replied=answered(connection))


def run_on(program, path, mode, connection, *arguments):
    """Runs PROGRAM on this script in MODE, handing it the connection."""
    connection.set_inheritable(True)
    os.execv(program, [program, sys.argv[0], path, mode, str(connection.fileno()), *arguments])


def inherited(descriptor):
    connection = socket.socket(fileno=descriptor)
    connection.settimeout(60)
    return connection


def write_first(path, program):
    connection = connect(path)
    try:
        connection.sendall(request(1, STATUS))
    except ConnectionError:  # refused already: the filter checked this program, not the next
        report(greeted=False, replied=False)
        return
    run_on(program, path, "await-reply", connection)


def await_reply(descriptor):
    connection = inherited(descriptor)
    was_greeted = greeted(connection)
    try:
        replied = was_greeted and reply_id(connection) == 1
    except (ConnectionError, socket.timeout):
        replied = False
    report(greeted=was_greeted, replied=replied)


def fork_exec(path, program):
    connection = connect(path)
    child = os.fork()
    if child == 0:
        connection.settimeout(10)
        was_greeted = greeted(connection)
        report(greeted=was_greeted, replied=was_greeted and answered(connection))
        os._exit(0)
    # The socket closes on exec here; the child keeps it.
    os.execv(program, [program, "-c", "import os; os.waitpid(%d, 0)" % child])


def sibling(path, program):
    fork(path, lambda connection: run_on(program, path, "ask-as", connection, str(os.getppid())))


def ask_as(descriptor, pid):
    """Asks for the status with credentials that name another process, and reports the answer."""
    connection = inherited(descriptor)
    credentials = struct.pack("3i", pid, os.getuid(), os.getgid())
    try:
        connection.sendmsg([request(2, STATUS)], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, credentials)])
    except PermissionError:  # outside a namespace of its own the kernel refuses the credentials
        report(greeted=True, replied=False, refusedByKernel=True)
        return
    try:
        replied = reply_id(connection) == 2
    except (ConnectionError, socket.timeout):
        replied = False
    report(greeted=True, replied=replied)


def run(path, program):
    connection = connect(path)
    if not admitted(connection):
        report(admitted=False, replied=False)
        return
    run_on(program, path, "ask-on", connection)


def ask_on(descriptor):
    report(admitted=True, replied=answered(inherited(descriptor)))


def hold_partial(path, count):
    held, closed, reasons = [], 0, []
    chunk = b"x" * 65536
    for _ in range(count):
        connection = connect(path)
        try:
            if not greeted(connection):
                raise ConnectionError
            connection.sendall(struct.pack(">I", CAP) + b"\x01\x01")
            for _ in range(128):
                connection.sendall(chunk)
            held.append(connection)
        except (ConnectionError, socket.timeout):
            closed += 1
            reason = closing_reason(connection)
            if reason is not None:
                reasons.append(reason)
    report(held=len(held), closed=closed, reasons=reasons)
    sys.stdin.read()


def whole_frames(buffered):
    """The number of whole frames at the start of `buffered`, and what follows them."""
    count = 0
    while len(buffered) >= 4 and len(buffered) >= 4 + struct.unpack(">I", buffered[:4])[0]:
        buffered = buffered[4 + struct.unpack(">I", buffered[:4])[0]:]
        count += 1
    return count, buffered


def slow_reader(path, count, requests, seconds):
    import time
    connections = []
    since = b"\x03" + struct.pack(">d", 0.0)
    for _ in range(count):
        connection = connect(path)
        if greeted(connection):
            connections.append([connection, b""])
    asked = b"".join(request(i + 1, TRAFFIC_RECORDS, since) for i in range(requests))
    for entry in connections:
        entry[0].sendall(asked)
        entry[0].setblocking(False)  # a socket with a time-out would wait in recv for its data
    # Slowly, yet enough for the filter to write more before its stall limit ends the connection.
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for entry in connections:
            try:
                entry[1] += entry[0].recv(16384)
            except (BlockingIOError, ConnectionError, socket.timeout):
                pass
        time.sleep(0.5)
    report(connections=len(connections), phase="slow")
    sys.stdin.readline()
    # Every connection in turn: the replies of one wait while the user's others hold its share.
    served = [0] * len(connections)
    ended = [False] * len(connections)
    last = time.monotonic()
    while not all(ended) and time.monotonic() - last < 60:
        for index, entry in enumerate(connections):
            if ended[index]:
                continue
            try:
                chunk = entry[0].recv(1 << 20)
                if not chunk:
                    ended[index] = True
                entry[1] += chunk
                last = time.monotonic()
            except BlockingIOError:
                pass
            except (ConnectionError, socket.timeout):
                ended[index] = True
            got, entry[1] = whole_frames(entry[1])
            served[index] += got
            ended[index] = ended[index] or served[index] >= requests
        time.sleep(0.001)
    report(answered=sum(served))
    sys.stdin.read()


def main():
    path, mode = sys.argv[1], sys.argv[2]
    if mode == "hold":
        hold(path, int(sys.argv[3]))
    elif mode == "abuse":
        abuse(path, sys.argv[3])
    elif mode == "exit":
        connect(path)
        os._exit(0)
    elif mode == "hold-partial":
        hold_partial(path, int(sys.argv[3]))
    elif mode == "slow-reader":
        slow_reader(path, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "fork":
        fork(path, ask_in_child)
    elif mode == "handoff":
        handoff(path, sys.argv[3])
    elif mode == "receive":
        receive(int(sys.argv[3]))
    elif mode == "write-first":
        write_first(path, sys.argv[3])
    elif mode == "await-reply":
        await_reply(int(sys.argv[3]))
    elif mode == "fork-exec":
        fork_exec(path, sys.argv[3])
    elif mode == "sibling":
        sibling(path, sys.argv[3])
    elif mode == "ask-as":
        ask_as(int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "run":
        run(path, sys.argv[3])
    elif mode == "ask-on":
        ask_on(int(sys.argv[3]))


if __name__ == "__main__":
    main()
