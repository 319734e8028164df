#pragma once

// Builds protected QUIC client Initial packets, for tests and fuzz targets, so that cases the
// published examples do not cover (split ClientHellos, odd frame mixes, coalesced packets) can be
// made. The payload is sealed and the header masked with the crypto library directly, not with the
// code under test; only the key derivation, which is checked against published vectors, is shared.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "TovrinCore/inspection/QUICInitialKeys.h"

namespace tovrin::test {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& out, uint64_t value, size_t width) {
    for (size_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

inline void putVarint(Bytes& out, uint64_t value) {
    if (value < 0x40) {
        put(out, value, 1);
    } else if (value < 0x4000) {
        put(out, value | 0x4000, 2);
    } else if (value < 0x40000000) {
        put(out, value | 0x80000000u, 4);
    } else {
        put(out, value | 0xC000000000000000ull, 8);
    }
}

inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A datagram padded with zeros after its packets to the size a client pads datagrams with
// Initials to.
inline Bytes padded(Bytes datagram, size_t size = 1200) {
    if (datagram.size() < size) datagram.resize(size, 0);
    return datagram;
}

// Frames of an Initial payload.
inline Bytes cryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
    Bytes out{0x06};
    putVarint(out, offset);
    putVarint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes ackFrame(uint64_t ranges, bool ecn = false) {
    Bytes out{static_cast<uint8_t>(ecn ? 0x03 : 0x02)};
    putVarint(out, 1000);  // largest acknowledged
    putVarint(out, 25);    // delay
    putVarint(out, ranges);
    putVarint(out, 0);  // first range
    for (uint64_t i = 0; i < ranges; ++i) {
        putVarint(out, 1);    // gap
        putVarint(out, 300);  // range length, two bytes wide
    }
    if (ecn) {
        putVarint(out, 1);
        putVarint(out, 2);
        putVarint(out, 70000);
    }
    return out;
}

struct InitialPacket {
    QUICInitialKeys::Version version = QUICInitialKeys::Version::v1;
    Bytes destination = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    Bytes source = {0xc0, 0xff, 0xee};
    Bytes token;
    // The full packet number, which the nonce takes; its low numberLength bytes are sent.
    uint64_t packetNumber = 0;
    size_t numberLength = 2;  // 1 to 4
    Bytes payload;            // the frames, in the clear
    // The connection ID the keys come from, when not this packet's own: a client keeps the keys of
    // its first Initial after it has switched to the server's connection ID.
    std::optional<Bytes> keysFrom;
    // Sent with the fixed bit clear, as a client may once a server offered to accept it.
    bool clearFixedBit = false;
    // A server's Initial is sealed with the server's keys, derived from the client's first
    // connection ID (keysFrom), and addressed to the client's own ID.
    QUICInitialKeys::Sender sender = QUICInitialKeys::Sender::client;

    // The packet as its sender sends it: header protected, payload sealed.
    Bytes protect() const {
        auto keys = QUICInitialKeys::make(version, keysFrom.value_or(destination), sender);
        if (!keys) throw std::runtime_error("no keys");
        Bytes frames = payload;
        // Header protection samples 4 bytes past the packet number's start: pad short payloads.
        while (numberLength + frames.size() < 4) frames.push_back(0);

        const bool v2 = version == QUICInitialKeys::Version::v2;
        Bytes packet;
        put(packet, (clearFixedBit ? 0x80 : 0xC0) | (v2 ? 0x10 : 0x00) | (numberLength - 1), 1);
        put(packet, v2 ? QUICInitialKeys::v2Number : QUICInitialKeys::v1Number, 4);
        put(packet, destination.size(), 1);
        packet.insert(packet.end(), destination.begin(), destination.end());
        put(packet, source.size(), 1);
        packet.insert(packet.end(), source.begin(), source.end());
        putVarint(packet, token.size());
        packet.insert(packet.end(), token.begin(), token.end());
        putVarint(packet, numberLength + frames.size() + 16);
        const size_t numberStart = packet.size();
        for (size_t i = 0; i < numberLength; ++i) {
            packet.push_back(static_cast<uint8_t>(packetNumber >> (8 * (numberLength - 1 - i))));
        }
        std::array<uint8_t, 12> nonce = keys->iv;
        for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));

        const size_t sealedStart = packet.size();
        packet.resize(sealedStart + frames.size() + 16);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        int written = 0;
        const bool sealed =
            EVP_EncryptInit_ex(gcm.get(), EVP_aes_128_gcm(), nullptr, keys->key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(gcm.get(), nullptr, &written, packet.data(), static_cast<int>(sealedStart)) ==
                1 &&
            (frames.empty() || EVP_EncryptUpdate(gcm.get(), packet.data() + sealedStart, &written,
                                                 frames.data(), static_cast<int>(frames.size())) == 1) &&
            EVP_EncryptFinal_ex(gcm.get(), packet.data() + sealedStart + frames.size(), &written) == 1 &&
            EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                packet.data() + sealedStart + frames.size()) == 1;
        if (!sealed) throw std::runtime_error("seal failed");

        // The header-protection key is round key 0 of the header-protection cipher.
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ecb(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        std::array<uint8_t, 32> mask{};
        if (EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr,
                               keys->headerProtection.roundKeys().data(), nullptr) != 1 ||
            EVP_EncryptUpdate(ecb.get(), mask.data(), &written, packet.data() + numberStart + 4, 16) != 1) {
            throw std::runtime_error("mask failed");
        }
        packet[0] ^= mask[0] & 0x0F;
        for (size_t i = 0; i < numberLength; ++i) packet[numberStart + i] ^= mask[1 + i];
        return packet;
    }
};

// A server's Retry (RFC 9000, section 17.2.5) to the client's first Initial sent to originalID: it
// gives the client newID and a token, under the integrity tag of RFC 9001, section 5.8 (RFC 9369,
// section 3.3.3, for version 2), sealed with the crypto library directly.
inline Bytes retryPacket(const Bytes& originalID, const Bytes& newID, const Bytes& clientID = {0xc0, 0xff, 0xee},
                         QUICInitialKeys::Version version = QUICInitialKeys::Version::v1,
                         const Bytes& token = {0x74, 0x6f, 0x6b, 0x65, 0x6e}) {
    const bool v2 = version == QUICInitialKeys::Version::v2;
    Bytes packet;
    put(packet, v2 ? 0xCF : 0xFF, 1);
    put(packet, v2 ? QUICInitialKeys::v2Number : QUICInitialKeys::v1Number, 4);
    put(packet, clientID.size(), 1);
    packet.insert(packet.end(), clientID.begin(), clientID.end());
    put(packet, newID.size(), 1);
    packet.insert(packet.end(), newID.begin(), newID.end());
    packet.insert(packet.end(), token.begin(), token.end());
    Bytes pseudo;
    put(pseudo, originalID.size(), 1);
    pseudo.insert(pseudo.end(), originalID.begin(), originalID.end());
    pseudo.insert(pseudo.end(), packet.begin(), packet.end());
    const Bytes key = v2 ? Bytes{0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2, 0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92}
                         : Bytes{0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
    const Bytes nonce = v2 ? Bytes{0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a}
                           : Bytes{0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    std::array<uint8_t, 16> tag{};
    if (EVP_EncryptInit_ex(gcm.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(gcm.get(), nullptr, &written, pseudo.data(), static_cast<int>(pseudo.size())) != 1 ||
        EVP_EncryptFinal_ex(gcm.get(), tag.data(), &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
        throw std::runtime_error("retry tag failed");
    }
    packet.insert(packet.end(), tag.begin(), tag.end());
    return packet;
}

// A long-header packet of another type, which a reader skips by its length.
inline Bytes otherLongHeaderPacket(uint8_t typeBits, size_t bodySize,
                                   uint32_t version = QUICInitialKeys::v1Number,
                                   const Bytes& destination = Bytes(8, 0)) {
    Bytes out;
    put(out, 0xC0 | (typeBits << 4), 1);
    put(out, version, 4);
    put(out, destination.size(), 1);
    out.insert(out.end(), destination.begin(), destination.end());
    put(out, 0, 1);
    putVarint(out, bodySize);
    for (size_t i = 0; i < bodySize; ++i) out.push_back(static_cast<uint8_t>(i * 7));
    return out;
}

// A long-header packet of a reserved version (0x?a?a?a?a), which a client may send to force version
// negotiation; everything after its connection IDs is opaque, here filled up to size bytes.
inline Bytes reservedVersionPacket(size_t size, uint32_t version = 0x1A2A3A4A) {
    Bytes out;
    put(out, 0xC0, 1);
    put(out, version, 4);
    put(out, 8, 1);
    for (uint8_t i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(0x50 + i));
    put(out, 0, 1);
    for (size_t i = 0; out.size() < size; ++i) out.push_back(static_cast<uint8_t>(i * 13));
    return out;
}

}  // namespace tovrin::test
