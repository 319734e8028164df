#!/usr/bin/env bash
# Records retry-and-spaces.pcapng: real traffic on the loopback interface of a private network
# namespace (so nothing else is captured). Needs root (unshare -n), dumpcap, openssl, curl, python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ "${1:-}" != "--inside" ]]; then
  exec unshare -n "$0" --inside
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=retry.example -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

dumpcap -q -i lo -w "$work/capture.pcapng" &
sleep 2

# A TLS 1.3 server that takes only secp256r1, and a client whose first ClientHello offers a key
# share of X25519 only: the server answers with a HelloRetryRequest, the client sends its second
# ClientHello (the same name) with a secp256r1 share, and the handshake completes.
openssl s_server -quiet -accept 127.0.0.1:8443 -tls1_3 -groups P-256 -cert "$work/cert.pem" \
  -key "$work/key.pem" </dev/null >/dev/null 2>&1 &
# Python's http.server parses the request line on runs of whitespace.
(cd "$work" && python3 -m http.server 8080 --bind 127.0.0.1 >/dev/null 2>&1) &
sleep 1

echo | openssl s_client -connect 127.0.0.1:8443 -servername retry.example -tls1_3 \
  -groups X25519:P-256 >/dev/null 2>&1 || true
# curl writes its method, a space and the target: a method of "GET " gives a run of two spaces.
curl -s -X 'GET ' -H 'Host: spaces.example' http://127.0.0.1:8080/ -o /dev/null -m 5 || true
sleep 1
kill %1
wait %1 || true
cp "$work/capture.pcapng" "$here/retry-and-spaces.pcapng"
echo "wrote $here/retry-and-spaces.pcapng"
