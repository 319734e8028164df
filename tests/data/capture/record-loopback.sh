#!/usr/bin/env bash
# Records loopback.pcapng: real traffic on the loopback interface carrying messages of
# tests/data. Needs root (to capture and to listen on port 53), dumpcap, openssl, curl, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=example.com -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

dumpcap -q -i lo -f 'not port 2024' -w "$work/capture.pcapng" &
sleep 2

openssl s_server -quiet -accept 127.0.0.1:8443 -cert "$work/cert.pem" -key "$work/key.pem" </dev/null >/dev/null 2>&1 &
openssl s_server -quiet -accept '[::1]:8443' -cert "$work/cert.pem" -key "$work/key.pem" </dev/null >/dev/null 2>&1 &
(cd "$work" && python3 -m http.server 8080 --bind 127.0.0.1 >/dev/null 2>&1) &
python3 - "$data" <<'PY' &
import socket, sys, select
data = sys.argv[1]
answers = {("127.0.0.2", 0): "www-a.bin", ("127.0.0.2", 1): "multi-a.bin", ("::1", 0): "www-aaaa.bin"}
served = {}
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); v4.bind(("127.0.0.2", 53))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); v6.bind(("::1", 53))
while len(served) < 3:
    ready, _, _ = select.select([v4, v6], [], [], 20)
    if not ready: break
    for sock in ready:
        query, peer = sock.recvfrom(4096)
        host = "127.0.0.2" if sock is v4 else "::1"
        count = sum(1 for key in served if key[0] == host)
        name = answers[(host, count)]
        sock.sendto(open(f"{data}/dns/{name}", "rb").read(), peer)
        served[(host, count)] = True
PY
sleep 1

# TLS: curl (IPv4) and openssl s_client (IPv6), each a whole handshake.
curl -sk --resolve www.example.org:8443:127.0.0.1 https://www.example.org:8443/ -o /dev/null -m 5 || true
echo | openssl s_client -connect '[::1]:8443' -servername example.com >/dev/null 2>&1 || true
# A ClientHello written in two parts, so it spans two segments.
python3 - "$data" <<'PY'
import socket, sys, time
hello = open(f"{sys.argv[1]}/tls/clienthello-gnutls-ffdhe.bin", "rb").read()
s = socket.create_connection(("127.0.0.1", 8443))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(hello[:600]); time.sleep(0.2); s.sendall(hello[600:]); time.sleep(0.5); s.close()
PY
# HTTP with a Host header.
curl -s -H 'Host: www.example.net' http://127.0.0.1:8080/ -o /dev/null -m 5 || true
# DNS lookups answered with the captured dnsmasq answers, and a QUIC Initial nobody answers.
python3 - "$data" <<'PY'
import socket, sys, time
data = sys.argv[1]
query = open(f"{data}/dns/query-www-a.bin", "rb").read()
for family, server in ((socket.AF_INET, ("127.0.0.2", 53)), (socket.AF_INET, ("127.0.0.2", 53)), (socket.AF_INET6, ("::1", 53))):
    s = socket.socket(family, socket.SOCK_DGRAM); s.settimeout(5)
    s.sendto(query, server); s.recvfrom(4096); s.close()
initial = bytes.fromhex(open(f"{data}/rfc9001-client-initial.hex").read().replace("\n", ""))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(initial, ("127.0.0.1", 443)); time.sleep(0.2); s.close()
PY
sleep 1
kill %1
wait %1 || true
cp "$work/capture.pcapng" "$here/loopback.pcapng"
echo "wrote $here/loopback.pcapng"
