#!/usr/bin/env python3
"""Sends hand-built first bytes past the old reading windows to real servers on loopback and prints
what each read: openssl s_server (TLS 1.3) for large ClientHellos, ClientHellos in small records and
a second ClientHello after a HelloRetryRequest, Python's http.server and Node for a Host line after
many other headers. A server configured with -servername NAME -servername_fatal answers a
ClientHello naming NAME and refuses any other name with the alert unrecognized_name (112), so its
answer says which name it read.

Usage: tests/data/capture/check-read-limits.py   (needs openssl, python3 and, for Node, node)
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

RETRY_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def extension(kind, data):
    return struct.pack(">HH", kind, len(data)) + data


def client_hello(host, size=None, share=None, suites=1, early_data=False):
    """A TLS 1.3 ClientHello naming host with a key share of X25519 (or the P-256 point given),
    grown to size bytes by a padding extension; suites - 1 unknown cipher suites come first. With
    early_data it offers early data under a pre-shared key (one no server knows), as a client that
    sends early data after it must."""

    def build(padding):
        name = host.encode()
        entry = b"\x00" + struct.pack(">H", len(name)) + name
        if share is None:
            key = b"\x00\x1d" + struct.pack(">H", 32) + os.urandom(32)
        else:
            key = b"\x00\x17" + struct.pack(">H", len(share)) + share
        extensions = (extension(0, struct.pack(">H", len(entry)) + entry)
                      + extension(10, b"\x00\x04\x00\x1d\x00\x17")
                      + extension(43, b"\x02\x03\x04")
                      + extension(13, b"\x00\x08\x04\x03\x08\x04\x04\x01\x08\x07")
                      + extension(51, struct.pack(">H", len(key)) + key)
                      + extension(21, bytes(padding)))
        if early_data:
            identity = struct.pack(">H", 32) + os.urandom(32) + bytes(4)
            binder = b"\x20" + os.urandom(32)
            extensions += (extension(42, b"") + extension(45, b"\x01\x01")
                           + extension(41, struct.pack(">H", len(identity)) + identity
                                       + struct.pack(">H", len(binder)) + binder))
        cipher = b"\xfe\xfe" * (suites - 1) + b"\x13\x01"
        body = (b"\x03\x03" + os.urandom(32) + b"\x20" + b"\x11" * 32 + struct.pack(">H", len(cipher)) + cipher
                + b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
        return b"\x01" + struct.pack(">I", len(body))[1:] + body

    message = build(0)
    return build(size - len(message)) if size else message


def records(message, size):
    return b"".join(b"\x16\x03\x01" + struct.pack(">H", len(message[i:i + size])) + message[i:i + size]
                    for i in range(0, len(message), size))


def tls_answer(sock):
    sock.settimeout(3)
    data = b""
    try:
        while len(data) < 43:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    if len(data) >= 6 and data[0] == 22 and data[5] == 2:
        return "HelloRetryRequest" if data[11:43] == RETRY_RANDOM else "ServerHello"
    if len(data) >= 7 and data[0] == 21:
        return "alert %d" % data[6]
    return "nothing"


def wait_for(port):
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.1)


def main():
    work = tempfile.mkdtemp()
    servers = []
    try:
        for name in ("allowed", "blocked"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s.example" % name,
                            "-days", "1", "-keyout", f"{work}/{name}.key", "-out", f"{work}/{name}.pem"],
                           check=True, capture_output=True)
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", f"{work}/ec.pem"],
                       check=True)
        der = subprocess.run(["openssl", "ec", "-in", f"{work}/ec.pem", "-pubout", "-conv_form", "uncompressed",
                              "-outform", "DER"], check=True, capture_output=True).stdout
        point = der[-65:]

        def s_server(port, expected, *options):
            servers.append(subprocess.Popen(
                ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-tls1_3", "-cert", f"{work}/allowed.pem",
                 "-key", f"{work}/allowed.key", "-servername", expected, "-servername_fatal", "-cert2",
                 f"{work}/blocked.pem", "-key2", f"{work}/blocked.key", "-www", *options],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(port)

        s_server(24443, "blocked.example")
        for what, host, stream in [
                ("16 KB ClientHello in 64-byte records", "blocked.example",
                 records(client_hello("blocked.example", 16380), 64)),
                ("the same naming another host", "other.example", records(client_hello("other.example", 16380), 64)),
                ("5,000-byte ClientHello in one-byte records", "blocked.example",
                 records(client_hello("blocked.example", 5000), 1)),
                ("100 KB ClientHello", "blocked.example",
                 records(client_hello("blocked.example", 100000, suites=20000), 16384))]:
            with socket.create_connection(("127.0.0.1", 24443)) as sock:
                sock.sendall(stream)
                print(f"s_server -servername blocked.example: {what} ({len(stream)} stream bytes, names {host}): "
                      f"{tls_answer(sock)}")

        # Only P-256 key shares: a first ClientHello with an X25519 share gets a HelloRetryRequest.
        s_server(24444, "allowed.example", "-groups", "P-256")
        for second in ("blocked.example", "allowed.example"):
            with socket.create_connection(("127.0.0.1", 24444)) as sock:
                sock.sendall(records(client_hello("allowed.example", 16380), 16384))
                first = tls_answer(sock)
                sock.sendall(b"\x14\x03\x03\x00\x01\x01" + records(client_hello(second, share=point), 16384))
                print(f"s_server -servername allowed.example -groups P-256: 16 KB first ClientHello: {first}; "
                      f"second ClientHello naming {second}: {tls_answer(sock)}")
        with socket.create_connection(("127.0.0.1", 24444)) as sock:
            sock.sendall(records(client_hello("allowed.example"), 16384))
            first = tls_answer(sock)
            early = (b"\x17\x03\x03\x3f\xf0" + bytes(0x3ff0)) * 13
            sock.sendall(b"\x14\x03\x03\x00\x01\x01" + early + records(client_hello("allowed.example", share=point), 16384))
            print(f"s_server -groups P-256: second ClientHello after {len(early)} bytes of application_data "
                  f"records: {tls_answer(sock)}")
        # Early data offered and sent with the first ClientHello, which the server rejects with its
        # HelloRetryRequest and skips (RFC 8446, section 4.2.10), up to its max_early_data.
        for second in ("blocked.example", "allowed.example"):
            with socket.create_connection(("127.0.0.1", 24444)) as sock:
                early = (b"\x17\x03\x03\x13\x88" + bytes(5000)) * 3
                sock.sendall(records(client_hello("allowed.example", early_data=True), 16384) + early)
                first = tls_answer(sock)
                sock.sendall(b"\x14\x03\x03\x00\x01\x01" + records(client_hello(second, share=point), 16384))
                print(f"s_server -servername allowed.example -groups P-256: first ClientHello offering early data "
                      f"and {len(early)} bytes of it: {first}; second ClientHello naming {second}: {tls_answer(sock)}")

        handler = ("import http.server,sys\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def do_GET(self):\n"
                   "        b=('host=%s'%self.headers.get('Host')).encode()\n"
                   "        self.send_response(200);self.send_header('Content-Length',str(len(b)));"
                   "self.end_headers();self.wfile.write(b)\n"
                   "    def log_message(self,*a):pass\n"
                   "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n")
        http_servers = [("Python http.server", 28080, ["python3", "-c", handler, "28080"])]
        if shutil.which("node"):
            http_servers.append(("Node", 28081, ["node", "-e", "require('http').createServer((q,r)=>r.end('host='+"
                                 "q.headers.host)).listen(28081,'127.0.0.1')"]))
        for name, port, command in http_servers:
            servers.append(subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for(port)
            for lines in (9, 70):
                request = ("GET / HTTP/1.1\r\n" + "".join("X-Filler-%d: %s\r\n" % (i, "f" * 1000) for i in range(lines))
                           + "Host: blocked.example\r\nConnection: close\r\n\r\n").encode()
                with socket.create_connection(("127.0.0.1", port)) as sock:
                    sock.sendall(request)
                    sock.settimeout(3)
                    reply = b""
                    try:
                        while chunk := sock.recv(65536):
                            reply += chunk
                    except OSError:
                        pass
                status = reply.split(b"\r\n")[0].decode() if reply else "connection reset"
                body = reply.split(b"\r\n\r\n")[-1].decode() if reply else ""
                print(f"{name}: Host after {request.index(b'Host:')} bytes of request line and headers: {status} {body}")
    finally:
        for server in servers:
            server.kill()
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
