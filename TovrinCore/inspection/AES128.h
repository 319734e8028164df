#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tovrin {

// The AES-128 block cipher, encryption direction only. QUIC header protection needs exactly one
// block encrypted per packet with a key derived from the packet itself; a full cipher context
// from the crypto library would cost more to set up than the single block costs to encrypt.
//
// It runs on the processor's AES instructions where it has them, and on tables elsewhere. Both
// give the same expanded key, so a cipher made by one can be run by the other.
class AES128 {
  public:
    static constexpr size_t blockSize = 16;
    static constexpr size_t keySize = 16;
    using Block = std::array<uint8_t, blockSize>;

    enum class Engine { table, processor };

    // Whether this machine can run engine; the table engine runs everywhere.
    static bool runs(Engine engine);
    // The processor engine where it runs, else the table engine.
    static Engine fastest();

    // The cipher keyed with key; none unless key holds exactly 16 bytes, or when the engine does
    // not run here.
    static std::optional<AES128> fromKey(std::span<const uint8_t> key) { return fromKey(key, fastest()); }
    static std::optional<AES128> fromKey(std::span<const uint8_t> key, Engine engine);

    // The encryption of block; none unless block holds exactly 16 bytes, or when the engine does
    // not run here.
    std::optional<Block> encrypt(std::span<const uint8_t> block) const { return encrypt(block, fastest()); }
    std::optional<Block> encrypt(std::span<const uint8_t> block, Engine engine) const;

    // The expanded key: 11 round keys of 16 bytes, round 0 first.
    const std::array<uint8_t, 176>& roundKeys() const { return roundKeys_; }

  private:
    AES128() = default;

    std::array<uint8_t, 176> roundKeys_{};
};

}  // namespace tovrin
