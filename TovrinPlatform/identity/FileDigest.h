#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovrin {

// The checksum of a file's content: SHA-256 (what the trust store records) or MD5 (what dpkg
// records for every file of a package).
struct FileDigest {
    enum class Algorithm : uint8_t { sha256, md5 };

    Algorithm algorithm = Algorithm::sha256;
    std::array<uint8_t, 32> bytes{};  // MD5 uses the first 16

    static constexpr size_t size(Algorithm algorithm) { return algorithm == Algorithm::sha256 ? 32 : 16; }
    std::span<const uint8_t> digest() const { return std::span(bytes).first(size(algorithm)); }

    // The digest written as hexadecimal digits (either case), exactly as long as the algorithm's.
    static std::optional<FileDigest> fromHex(Algorithm algorithm, std::string_view hex);

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

}  // namespace tovrin
