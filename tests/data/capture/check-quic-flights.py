#!/usr/bin/env python3
"""Checks against a real QUIC server what it reads of hand-built client Initials, the ways the QUIC
first-bytes cases build them: for each case it prints which connections the server answered with a
ServerHello, that is, whose ClientHello it read. Needs root (unshare -n), openssl, python3's
cryptography and ngtcp2's example client and server (Debian's ngtcp2-client and ngtcp2-server:
gtlsclient, gtlsserver), which only this script uses. The client Initials are protected here, with
the cryptography package, after RFC 9001 (nothing of the filter is used); the ClientHellos are the
real ones gtlsclient sends, taken from its first datagram."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
SERVER = ("127.0.0.1", 4433)


def hkdf_extract(salt, key):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(key)
    return h.finalize()


def hkdf_expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    out, block, counter = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256())
        h.update(block + info + bytes([counter]))
        block = h.finalize()
        out += block
        counter += 1
    return out[:length]


def keys(dcid, server=False):
    initial = hkdf_extract(SALT, dcid)
    secret = hkdf_expand_label(initial, b"server in" if server else b"client in", 32)
    return (hkdf_expand_label(secret, b"quic key", 16), hkdf_expand_label(secret, b"quic iv", 12),
            hkdf_expand_label(secret, b"quic hp", 16))


def mask(hp, sample):
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return encryptor.update(sample) + encryptor.finalize()


def varint(value):
    if value < 0x40:
        return bytes([value])
    if value < 0x4000:
        return struct.pack("!H", value | 0x4000)
    return struct.pack("!I", value | 0x80000000)


def read_varint(data, at):
    first = data[at]
    length = 1 << (first >> 6)
    value = first & 0x3F
    for i in range(1, length):
        value = value << 8 | data[at + i]
    return value, at + length


def initial(dcid, scid, number, frames, token=b"", keys_from=None, pad_to=1200):
    key, iv, hp = keys(keys_from if keys_from is not None else dcid)
    start = bytes([0xC1]) + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
    start += varint(len(token)) + token
    # PADDING frames fill the datagram to pad_to bytes: the Length field takes two bytes.
    payload = frames + b"\x00" * max(0, pad_to - len(start) - 2 - 2 - len(frames) - 16)
    header = start + struct.pack("!H", 0x4000 | (2 + len(payload) + 16))
    pn = struct.pack("!H", number & 0xFFFF)
    nonce = bytes(a ^ b for a, b in zip(iv, number.to_bytes(12, "big")))
    sealed = AESGCM(key).encrypt(nonce, payload, header + pn)
    packet = bytearray(header + pn + sealed)
    start = len(header)
    m = mask(hp, bytes(packet[start + 4:start + 20]))
    packet[0] ^= m[0] & 0x0F
    for i in range(2):
        packet[start + i] ^= m[1 + i]
    return bytes(packet)


def retry_tag_holds(datagram, original):
    """The Retry's integrity tag (RFC 9001, section 5.8) holds over the client's first ID."""
    pseudo = bytes([len(original)]) + original + datagram[:-16]
    key = bytes.fromhex("be0c690b9f66575a1d766b54e368c84e")
    nonce = bytes.fromhex("461599d35d632bf2239825bb")
    try:
        AESGCM(key).decrypt(nonce, datagram[-16:], pseudo)
        return True
    except Exception:
        return False


def crypto_frame(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def open_initials(datagram, dcid_keys, server):
    """The Initial packets of a datagram that the keys of dcid_keys open: (destination, source, frames)."""
    found, at = [], 0
    while at < len(datagram) and datagram[at] & 0x80:
        first = datagram[at]
        ptype = (first >> 4) & 3
        dlen = datagram[at + 5]
        dcid = datagram[at + 6:at + 6 + dlen]
        slen = datagram[at + 6 + dlen]
        scid = datagram[at + 7 + dlen:at + 7 + dlen + slen]
        p = at + 7 + dlen + slen
        if ptype == 3:  # Retry
            found.append(("retry", dcid, scid, datagram[p:-16]))
            break
        if ptype == 0:
            tlen, p = read_varint(datagram, p)
            p += tlen
        length, p = read_varint(datagram, p)
        end = p + length
        if ptype == 0:
            key, iv, hp = keys(dcid_keys, server)
            m = mask(hp, datagram[p + 4:p + 20])
            plen = ((first ^ m[0]) & 3) + 1
            header = bytearray(datagram[at:p + plen])
            header[0] ^= m[0] & 0x0F
            number = 0
            for i in range(plen):
                header[p - at + i] ^= m[1 + i]
                number = number << 8 | header[p - at + i]
            nonce = bytes(a ^ b for a, b in zip(iv, number.to_bytes(12, "big")))
            try:
                frames = AESGCM(key).decrypt(nonce, datagram[p + plen:end], bytes(header))
                found.append(("initial", dcid, scid, frames))
            except Exception:
                pass
        at = end
    return found


def crypto_of(frames):
    """The CRYPTO data of a payload's frames, by offset."""
    out, at = {}, 0
    while at < len(frames):
        ftype = frames[at]
        if ftype == 0 or ftype == 1:
            at += 1
        elif ftype in (2, 3):
            at += 1
            for _ in range(4):
                value, at = read_varint(frames, at)
                if _ == 2:
                    ranges = value
            for _ in range(ranges * 2 + (3 if ftype == 3 else 0)):
                _, at = read_varint(frames, at)
        elif ftype == 6:
            offset, at = read_varint(frames, at + 1)
            length, at = read_varint(frames, at)
            out[offset] = frames[at:at + length]
            at += length
        else:
            break
    return out


def named(hello, name):
    """The ClientHello with its server_name extension naming name instead, the lengths around it
    changed to match."""
    at = 4 + 2 + 32
    at += 1 + hello[at]
    at += 2 + int.from_bytes(hello[at:at + 2], "big")
    at += 1 + hello[at]
    extensions_at = at
    at += 2
    end = at + int.from_bytes(hello[extensions_at:at], "big")
    out = b""
    while at < end:
        etype = int.from_bytes(hello[at:at + 2], "big")
        elen = int.from_bytes(hello[at + 2:at + 4], "big")
        body = hello[at + 4:at + 4 + elen]
        if etype == 0:
            entry = b"\x00" + struct.pack("!H", len(name)) + name
            body = struct.pack("!H", len(entry)) + entry
        out += struct.pack("!HH", etype, len(body)) + body
        at += 4 + elen
    body = hello[4:extensions_at] + struct.pack("!H", len(out)) + out
    return b"\x01" + len(body).to_bytes(3, "big") + body


def client_hello(sni, scid, dcid):
    """The ClientHello gtlsclient sends with its own ID scid to dcid, naming sni (gtlsclient 0.12
    names localhost for an address whatever --sni says, so the name is put in here)."""
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(3)
    client = subprocess.Popen(["gtlsclient", "--quiet", "--scid=" + scid.hex(),
                               "--dcid=" + dcid.hex(), "127.0.0.1", str(sink.getsockname()[1])],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stream = b""
    try:
        while True:
            datagram, _ = sink.recvfrom(65535)
            for kind, _, _, frames in open_initials(datagram, dcid, False):
                for offset, data in sorted(crypto_of(frames).items()):
                    if offset == len(stream):
                        stream += data
            if len(stream) >= 4 and len(stream) >= 4 + int.from_bytes(stream[1:4], "big"):
                return named(stream[:4 + int.from_bytes(stream[1:4], "big")], sni.encode())
    finally:
        client.kill()
        client.wait()
        sink.close()


class Server:
    def __init__(self, folder, extra=()):
        self.log = open(os.path.join(folder, "server.log"), "w")
        self.process = subprocess.Popen(["gtlsserver", "--timeout=1s", *extra, SERVER[0], str(SERVER[1]),
                                         os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")],
                                        stdout=self.log, stderr=subprocess.STDOUT, cwd=folder)
        time.sleep(0.5)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class Client:
    """One UDP socket: its datagrams to the server, and what the server answered each flight."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.3)
        self.flights = {}  # first DCID -> client SCID
        self.answers = []

    def send(self, datagram):
        self.socket.sendto(datagram, SERVER)
        time.sleep(0.05)
        self.receive()

    def receive(self):
        try:
            while True:
                datagram, _ = self.socket.recvfrom(65535)
                for flight in self.flights:
                    for kind, dcid, scid, frames in open_initials(datagram, flight, True):
                        if kind == "retry":
                            if retry_tag_holds(datagram, flight):
                                self.answers.append((flight, "Retry", scid, frames, dcid))
                        else:
                            hello = crypto_of(frames).get(0, b"")[:1] == b"\x02"
                            self.answers.append((flight, "ServerHello" if hello else "Initial", scid, None, dcid))
        except socket.timeout:
            pass

    def note(self, what):
        self.answers.append((None, what, b"", None, b""))

    def chosen(self, flight):
        for f, kind, scid, _, _ in self.answers:
            if f == flight and kind in ("Initial", "ServerHello"):
                return scid
        return None

    def summary(self):
        """The server's answers in order (repeats of the same one left out)."""
        lines = []
        for flight, kind, scid, _, to in self.answers:
            if flight is None:
                line = "-- " + kind
            else:
                line = f"{kind} to the flight under {flight.hex()} (client ID {to.hex()}, server ID {scid.hex()})"
            if not lines or lines[-1] != line:
                lines.append(line)
        return lines


def main():
    folder = tempfile.mkdtemp()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=example",
                    "-days", "1", "-keyout", os.path.join(folder, "key.pem"), "-out",
                    os.path.join(folder, "cert.pem")], check=True, capture_output=True)
    first, other, chosen_other = bytes.fromhex("8394c8f03e515708"), bytes.fromhex("112233445566778899"), None
    own = bytes.fromhex("c0ffee0001")
    blocked = client_hello("blocked.example", own, first)
    decoy = client_hello("allowed.example", own, first)
    other_own = bytes.fromhex("5a5b5c5d5e")
    blocked_other = client_hello("blocked.example", other_own, first)
    cut = 100
    results = []

    def case(name, run, extra=()):
        server = Server(folder, extra)
        client = Client()
        try:
            run(client)
        finally:
            server.stop()
        results.append((name, client.summary()))

    def tiny_first(c):
        c.flights[first] = own
        for i in range(8):
            c.send(bytes([0x40 | i]))
        c.send(initial(first, own, 0, crypto_frame(0, blocked)))
    case("eight tiny datagrams before the Initial", tiny_first)

    def restart(c):
        c.flights[first] = own
        c.flights[other] = own
        c.send(initial(first, own, 0, crypto_frame(0, decoy[:cut])))
        c.send(initial(other, own, 0, crypto_frame(0, blocked)))
    case("half a ClientHello, then a whole one under another connection ID", restart)

    def after_retry(c):
        c.flights[first] = own
        c.send(initial(first, own, 0, crypto_frame(0, decoy[:cut])))
        retries = [a for a in c.answers if a[1] == "Retry"]
        if not retries:
            return
        _, _, new_id, token, _ = retries[0]
        c.flights[new_id] = own
        c.send(initial(new_id, own, 1, crypto_frame(0, blocked), token=token))
        # The first attempt's end under its own ID, which the server keeps nothing of.
        c.note("the first attempt's end sent under its own ID")
        c.send(initial(first, own, 2, crypto_frame(cut, decoy[cut:])))
    case("whole ClientHello after a Retry (server with -V)", after_retry, ("-V",))

    def other_id_after_choice(c):
        c.flights[first] = own
        c.send(initial(first, own, 0, crypto_frame(0, blocked[:cut])))
        server_id = c.chosen(first)
        if server_id is None:
            return
        # The decoy's end under an ID the server did not choose, with the flight's keys: dropped.
        c.send(initial(bytes.fromhex("3132333435363738"), own, 1, crypto_frame(cut, decoy[cut:]),
                       keys_from=first))
        c.note("the decoy's end sent under an ID the server did not choose")
        c.note("the ClientHello's own end sent under the ID the server chose")
        c.send(initial(server_id, own, 2, crypto_frame(cut, blocked[cut:]), keys_from=first))
    case("CRYPTO data under another ID once the server's choice is known", other_id_after_choice)

    def repeated(c):
        c.flights[first] = own
        c.send(initial(first, own, 0, crypto_frame(0, blocked[:cut])))
        c.note("the same bytes sent again under an ID no server chose")
        c.send(initial(bytes.fromhex("3132333435363738"), own, 1, crypto_frame(0, blocked[:cut]),
                       keys_from=first))
        c.note("the ClientHello's end sent under the flight's own ID")
        c.send(initial(first, own, 2, crypto_frame(cut, blocked[cut:])))
    case("CRYPTO data repeated under an ID no server chose", repeated)

    def reused(c, wait):
        c.flights[first] = own
        c.send(initial(first, own, 0, crypto_frame(0, decoy)))
        time.sleep(wait)
        c.receive()
        c.flights[first] = own
        c.note("a second connection sent under the first one's ID, another client ID, packet number 0")
        c.send(initial(first, other_own, 0, crypto_frame(0, blocked_other)))
    case("second connection reusing the first one's ID while the first lives", lambda c: reused(c, 0.1))
    case("second connection reusing the first one's ID once the server let it go", lambda c: reused(c, 3.5))

    for name, summary in results:
        print(name)
        for line in summary:
            print("  " + line)


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "--inside":
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), "--inside"])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    main()
