/*
 * Reads one trust-store record from JSON and throws DecodingError with a description at the first
 * field that fails its check; fields left out take their defaults.
 */
#include "TovrinPlatform/identity/SignatureRecord.h"

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/JSONFields.h"

namespace tovrin {

SignatureRecord SignatureRecord::fromJSON(const nlohmann::json& json) {
    using F = JSONFields;
    SignatureRecord record;
    record.path = F::requiredString(json, "path");
    // Only an absolute path is accepted, so a relative one such as "bin/x" is rejected here.
    if (!record.path.starts_with('/'))
        throw DecodingError(DecodingError::Kind::dataCorrupted, "The path \"" + record.path + "\" is not absolute.");
    record.identifier = F::requiredString(json, "identifier");
    if (record.identifier.empty())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "The identifier is empty.");
    record.teamIdentifier = F::optionalString(json, "teamIdentifier");
    record.platformBinary = F::optionalBool(json, "platformBinary").value_or(false);
    // A "sha256" that is present but that FileDigest cannot read is an error, not dropped, so a
    // mistyped checksum never turns a record into one without content.
    if (auto hex = F::optionalString(json, "sha256")) {
        record.sha256 = FileDigest::fromHex(FileDigest::Algorithm::sha256, *hex);
        if (!record.sha256)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "The sha256 is not 64 hexadecimal digits.");
    }
    if (auto* info = F::optional(json, "info")) record.info = F::object(*info, "Dictionary");
    return record;
}

}  // namespace tovrin
