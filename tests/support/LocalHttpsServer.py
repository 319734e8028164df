"""An HTTPS server on loopback for the download tests, with a plain HTTP twin.

Usage: LocalHttpsServer.py CERTIFICATE KEY FOLDER REQUEST_LOG

Prints "<https port> <http port>" once both listen. Paths:
  /files/NAME            the file FOLDER/NAME, or 404
  /status/CODE           that status with a one-line list as body
  /to-https/PATH         302 to https://127.0.0.1:<https port>/PATH
  /to-http/PATH          302 to http://127.0.0.1:<http port>/PATH
  /size/N                200 with N bytes: "a.example\\n" and then one long comment line
  /endless               200 without a length, bytes until the client goes away
  /stall                 200 announcing 1000 bytes, 10 sent, then nothing
Every request's path is appended to REQUEST_LOG. The server ends by itself after two minutes.
"""

import http.server
import os
import ssl
import sys
import threading
import time

certificate, key, folder, request_log = sys.argv[1:5]
log_lock = threading.Lock()
ports = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with log_lock, open(request_log, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""
        try:
            if kind == "files":
                path = os.path.join(folder, os.path.basename(rest))
                if not os.path.isfile(path):
                    return self.send_body(404, b"not found\n")
                with open(path, "rb") as file:
                    return self.send_body(200, file.read())
            if kind == "status":
                return self.send_body(int(rest), b"status.example\n")
            if kind in ("to-https", "to-http"):
                scheme = "https" if kind == "to-https" else "http"
                location = "%s://127.0.0.1:%d/%s" % (scheme, ports[scheme], rest)
                return self.send_body(302, b"", [("Location", location)])
            if kind == "size":
                size = int(rest)
                return self.send_body(200, b"a.example\n#" + b"x" * (size - 11))
            if kind == "endless":
                self.send_response(200)
                self.end_headers()
                chunk = b"\n" * 65536
                while True:
                    self.wfile.write(chunk)
            if kind == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"a.example\n")
                self.wfile.flush()
                time.sleep(60)
                return
            self.send_body(404, b"not found\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


secure = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
plain = Server(("127.0.0.1", 0), Handler)
ports["https"] = secure.server_address[1]
ports["http"] = plain.server_address[1]

for server in (secure, plain):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(ports["https"], ports["http"], flush=True)
time.sleep(120)
os._exit(0)
