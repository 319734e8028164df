#include "TovrinCore/inspection/AES128.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOVRIN_AES_INSTRUCTIONS 1
#endif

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

void expandWithTables(std::span<const uint8_t> key, std::array<uint8_t, 176>& w) {
    const auto& s = sbox();
    for (size_t i = 0; i < AES128::keySize; ++i) w[i] = key[i];
    uint8_t roundConstant = 1;
    for (size_t i = AES128::keySize; i < w.size(); i += 4) {
        uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
        if (i % AES128::keySize == 0) {
            const uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(s[t[1]] ^ roundConstant);
            t[1] = s[t[2]];
            t[2] = s[t[3]];
            t[3] = s[first];
            roundConstant = times2(roundConstant);
        }
        for (size_t j = 0; j < 4; ++j) w[i + j] = static_cast<uint8_t>(w[i + j - AES128::keySize] ^ t[j]);
    }
}

AES128::Block encryptWithTables(std::span<const uint8_t> block, const std::array<uint8_t, 176>& roundKeys) {
    const auto& s = sbox();
    // The state holds the bytes in column order: byte 4c + r is row r of column c.
    AES128::Block state;
    for (size_t i = 0; i < AES128::blockSize; ++i) state[i] = static_cast<uint8_t>(block[i] ^ roundKeys[i]);
    static constexpr uint8_t shiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};
    for (size_t round = 1; round <= 10; ++round) {
        AES128::Block shifted;
        for (size_t i = 0; i < AES128::blockSize; ++i) shifted[i] = s[state[shiftRows[i]]];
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
        const uint8_t* roundKey = roundKeys.data() + round * AES128::blockSize;
        for (size_t i = 0; i < AES128::blockSize; ++i)
            state[i] = static_cast<uint8_t>(shifted[i] ^ roundKey[i]);
    }
    return state;
}

#ifdef TOVRIN_AES_INSTRUCTIONS

// The processor's AES instructions, compiled for them whatever the build's target and run only
// after the processor has said it has them. The key schedule they make is byte for byte the one
// the tables make.
#define TOVRIN_WITH_AES __attribute__((target("aes,sse2")))

TOVRIN_WITH_AES inline __m128i nextRoundKey(__m128i key, __m128i assisted) {
    // assisted holds the rotated, substituted last word XORed with the round constant in its top
    // word; every word of the new key is the running XOR of the old words with it.
    assisted = _mm_shuffle_epi32(assisted, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assisted);
}

// The round constant is an immediate operand of the instruction, hence a template parameter.
template <int roundConstant>
TOVRIN_WITH_AES inline __m128i expandRound(__m128i key) {
    return nextRoundKey(key, _mm_aeskeygenassist_si128(key, roundConstant));
}

TOVRIN_WITH_AES void expandWithInstructions(std::span<const uint8_t> key,
                                            std::array<uint8_t, 176>& roundKeys) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    k[1] = expandRound<0x01>(k[0]);
    k[2] = expandRound<0x02>(k[1]);
    k[3] = expandRound<0x04>(k[2]);
    k[4] = expandRound<0x08>(k[3]);
    k[5] = expandRound<0x10>(k[4]);
    k[6] = expandRound<0x20>(k[5]);
    k[7] = expandRound<0x40>(k[6]);
    k[8] = expandRound<0x80>(k[7]);
    k[9] = expandRound<0x1B>(k[8]);
    k[10] = expandRound<0x36>(k[9]);
    auto* out = reinterpret_cast<__m128i*>(roundKeys.data());
    for (int round = 0; round < 11; ++round) _mm_storeu_si128(out + round, k[round]);
}

TOVRIN_WITH_AES AES128::Block encryptWithInstructions(std::span<const uint8_t> block,
                                                      const std::array<uint8_t, 176>& roundKeys) {
    const auto* keys = reinterpret_cast<const __m128i*>(roundKeys.data());
    __m128i state =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block.data())), _mm_loadu_si128(keys));
    for (int round = 1; round < 10; ++round) state = _mm_aesenc_si128(state, _mm_loadu_si128(keys + round));
    state = _mm_aesenclast_si128(state, _mm_loadu_si128(keys + 10));
    AES128::Block out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), state);
    return out;
}

bool processorHasAES() {
    static const bool has = __builtin_cpu_supports("aes");
    return has;
}

#else

bool processorHasAES() {
    return false;
}

#endif

}  // namespace

bool AES128::runs(Engine engine) {
    return engine == Engine::table || processorHasAES();
}

AES128::Engine AES128::fastest() {
    return processorHasAES() ? Engine::processor : Engine::table;
}

std::optional<AES128> AES128::fromKey(std::span<const uint8_t> key, Engine engine) {
    if (key.size() != keySize || !runs(engine)) return std::nullopt;
    AES128 cipher;
#ifdef TOVRIN_AES_INSTRUCTIONS
    if (engine == Engine::processor) {
        expandWithInstructions(key, cipher.roundKeys_);
        return cipher;
    }
#endif
    expandWithTables(key, cipher.roundKeys_);
    return cipher;
}

std::optional<AES128::Block> AES128::encrypt(std::span<const uint8_t> block, Engine engine) const {
    if (block.size() != blockSize || !runs(engine)) return std::nullopt;
#ifdef TOVRIN_AES_INSTRUCTIONS
    if (engine == Engine::processor) return encryptWithInstructions(block, roundKeys_);
#endif
    return encryptWithTables(block, roundKeys_);
}

}  // namespace tovrin
