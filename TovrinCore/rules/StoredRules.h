#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/values/VersionedReadError.h"

namespace tovrin {

// The codec of the rules file: the user's rule set inside a small envelope that carries a format
// version, so that a file of a later format is told apart from a damaged one. A document that
// holds a bare rule set, without the envelope, reads as well. No input or output happens here.
struct StoredRules {
    static constexpr int64_t currentVersion = 1;

    // What the file holds: {"version": 1, "rules": <rule set>}.
    struct Envelope {
        int64_t version = currentVersion;
        RuleSet rules;

        nlohmann::ordered_json toJSON() const;
        // Both keys required.
        static Envelope fromJSON(const nlohmann::json& json);
    };

    // The first look at a document: only "version", which may be absent or null.
    struct VersionOnly {
        std::optional<int64_t> version;

        static VersionOnly fromJSON(const nlohmann::json& json);
    };

    // Why a file did not read: newerVersion or unreadable.
    struct ReadError : VersionedReadError<ReadError> {
        using VersionedReadError::VersionedReadError;
        const char* what() const noexcept override;
    };

    // The file's bytes: compact JSON of the envelope with the current version. Raises only the
    // JSON writer's own error, EncodingError (a date that is not finite, a text that is not UTF-8).
    static std::string encode(const RuleSet& rules);
    // The rule set a file holds; raises ReadError and nothing else. One rule that does not read
    // makes the whole file unreadable: no partial rule set is ever given.
    static RuleSet decode(std::string_view bytes);
};

}  // namespace tovrin
