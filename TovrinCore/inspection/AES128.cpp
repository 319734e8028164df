#include "TovrinCore/inspection/AES128.h"

namespace tovrin {
namespace {

uint8_t rotateLeft(uint8_t value, int bits) {
    return static_cast<uint8_t>((value << bits) | (value >> (8 - bits)));
}

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t times2(uint8_t value) {
    return static_cast<uint8_t>((value << 1) ^ ((value & 0x80) ? 0x1B : 0x00));
}

// The S-box is generated rather than typed in, so that no table entry can be mistyped: p walks
// all non-zero field elements as powers of the generator 3 while q walks their inverses, and
// each entry is the affine transform of the inverse.
struct SBox {
    std::array<uint8_t, 256> table{};

    SBox() {
        uint8_t p = 1;
        uint8_t q = 1;
        do {
            p = static_cast<uint8_t>(p ^ times2(p));  // p * 3
            // q / 3: multiply by 0xF6, the inverse of 3, via the shift-xor cascade
            q = static_cast<uint8_t>(q ^ (q << 1));
            q = static_cast<uint8_t>(q ^ (q << 2));
            q = static_cast<uint8_t>(q ^ (q << 4));
            if (q & 0x80) q ^= 0x09;
            table[p] = static_cast<uint8_t>(q ^ rotateLeft(q, 1) ^ rotateLeft(q, 2) ^ rotateLeft(q, 3) ^
                                            rotateLeft(q, 4) ^ 0x63);
        } while (p != 1);
        table[0] = 0x63;
    }
};

// Built on first use; the language guarantees one construction even under concurrent first use.
const std::array<uint8_t, 256>& sbox() {
    static const SBox box;
    return box.table;
}

}  // namespace

std::optional<AES128> AES128::fromKey(std::span<const uint8_t> key) {
    if (key.size() != keySize) return std::nullopt;
    const auto& s = sbox();
    AES128 cipher;
    auto& w = cipher.roundKeys_;
    for (size_t i = 0; i < keySize; ++i) w[i] = key[i];
    uint8_t roundConstant = 1;
    for (size_t i = keySize; i < w.size(); i += 4) {
        uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
        if (i % keySize == 0) {
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(s[t[1]] ^ roundConstant);
            t[1] = s[t[2]];
            t[2] = s[t[3]];
            t[3] = s[first];
            roundConstant = times2(roundConstant);
        }
        for (size_t j = 0; j < 4; ++j) w[i + j] = static_cast<uint8_t>(w[i + j - keySize] ^ t[j]);
    }
    return cipher;
}

std::optional<AES128::Block> AES128::encrypt(std::span<const uint8_t> block) const {
    if (block.size() != blockSize) return std::nullopt;
    const auto& s = sbox();
    // The state holds the bytes in column order: byte 4c + r is row r of column c.
    Block state;
    for (size_t i = 0; i < blockSize; ++i) state[i] = static_cast<uint8_t>(block[i] ^ roundKeys_[i]);
    static constexpr uint8_t shiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
    for (size_t round = 1; round <= 10; ++round) {
        Block shifted;
        for (size_t i = 0; i < blockSize; ++i) shifted[i] = s[state[shiftRows[i]]];
        if (round < 10) {
            for (size_t c = 0; c < 16; c += 4) {
                const uint8_t a0 = shifted[c], a1 = shifted[c + 1], a2 = shifted[c + 2], a3 = shifted[c + 3];
                const uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
                shifted[c] = static_cast<uint8_t>(a0 ^ all ^ times2(static_cast<uint8_t>(a0 ^ a1)));
                shifted[c + 1] = static_cast<uint8_t>(a1 ^ all ^ times2(static_cast<uint8_t>(a1 ^ a2)));
                shifted[c + 2] = static_cast<uint8_t>(a2 ^ all ^ times2(static_cast<uint8_t>(a2 ^ a3)));
                shifted[c + 3] = static_cast<uint8_t>(a3 ^ all ^ times2(static_cast<uint8_t>(a3 ^ a0)));
            }
        }
        const uint8_t* roundKey = roundKeys_.data() + round * blockSize;
        for (size_t i = 0; i < blockSize; ++i) state[i] = static_cast<uint8_t>(shifted[i] ^ roundKey[i]);
    }
    return state;
}

}  // namespace tovrin
