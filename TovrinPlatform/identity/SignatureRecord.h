#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TovrinPlatform/identity/FileDigest.h"

namespace tovrin {

// One trust-store record: the signature the administrator vouches for of one executable. As JSON:
//   {"path": "/usr/lib/systemd/systemd-resolved", "identifier": "...", "teamIdentifier": "AB12CD34EF",
//    "platformBinary": true, "sha256": "<64 hex digits>", "info": {"CFBundleShortVersionString": "1.0"}}
// "path" (absolute) and "identifier" are required. Without "sha256" the file must match the checksum
// that its Debian package recorded, so that a record for a packaged daemon survives its updates.
struct SignatureRecord {
    std::string path;
    std::string identifier;
    std::optional<std::string> teamIdentifier;
    bool platformBinary = false;
    std::optional<FileDigest> sha256;
    std::optional<nlohmann::json> info;  // an object

    // Raises DecodingError for a record that does not read.
    static SignatureRecord fromJSON(const nlohmann::json& json);
};

}  // namespace tovrin
