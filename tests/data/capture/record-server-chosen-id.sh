#!/usr/bin/env bash
# Records server-chosen-id.pcapng: a real QUIC connection on the loopback interface of a private
# network namespace whose ClientHello is finished under the connection ID the server chose. Needs
# root (unshare -n -m), dumpcap, nft, openssl and ngtcp2's example client and server (Debian's
# ngtcp2-client and ngtcp2-server: gtlsclient, gtlsserver), which only this script uses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ "${1:-}" != "--inside" ]]; then
  exec unshare -n -m "$0" --inside
fi
ip link set lo up
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The client connects by name, so that it sends the name: this mount namespace's own hosts file.
echo '127.0.0.1 chosen-id.example' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=chosen-id.example -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# The client's second datagram to port 443 is lost once, after it left the client and before the
# capture sees it: conntrack counts the flow's packets in the output hook and marks the second,
# and the loopback device's egress hook, which runs before packet sockets see the datagram, drops
# it. (A drop in the output hook would fail the client's sendmsg with EPERM instead.)
sysctl -qw net.netfilter.nf_conntrack_acct=1
nft -f - <<'NFT'
table inet loss {
  chain output {
    type filter hook output priority filter; policy accept;
    udp dport 443 ct original packets 2 meta mark set 0x1
  }
}
table netdev loss {
  chain egress {
    type filter hook egress device lo priority filter; policy accept;
    meta mark 0x1 drop
  }
}
NFT

dumpcap -q -i lo -w "$work/capture.pcapng" &
sleep 2

gtlsserver --quiet 127.0.0.1 443 "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
sleep 1

# An FFDHE8192 key share (1,024 bytes) makes the ClientHello 1,326 bytes: CRYPTO data in two
# Initials, each in a datagram of its own. The first arrives, and the server answers it with an
# Initial that acknowledges it under the connection ID it chose; the second is lost, and the
# client sends its CRYPTO data again after its probe timeout, now to the server's connection ID.
timeout 10 gtlsclient --quiet --exit-on-all-streams-close --groups='-GROUP-ALL:+GROUP-FFDHE8192:+GROUP-X25519' \
  chosen-id.example 443 https://chosen-id.example/ >/dev/null 2>&1 || true
sleep 1
kill %1
wait %1 || true
cp "$work/capture.pcapng" "$here/server-chosen-id.pcapng"
echo "wrote $here/server-chosen-id.pcapng"
