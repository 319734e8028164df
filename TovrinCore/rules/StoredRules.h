#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/rules/RuleSet.h"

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

    // Why a file did not read. The cause beyond these two cases is not kept.
    class ReadError : public std::exception {
      public:
        enum class Kind { newerVersion, unreadable };

        static ReadError newerVersion(int64_t version) { return ReadError(Kind::newerVersion, version); }
        static ReadError unreadable() { return ReadError(Kind::unreadable, 0); }

        Kind kind() const noexcept { return kind_; }
        // The version found; only meaningful for newerVersion.
        int64_t version() const noexcept { return version_; }
        const char* what() const noexcept override;

        friend bool operator==(const ReadError& a, const ReadError& b) {
            return a.kind_ == b.kind_ && (a.kind_ != Kind::newerVersion || a.version_ == b.version_);
        }

      private:
        ReadError(Kind kind, int64_t version) : kind_(kind), version_(version) {}

        Kind kind_;
        int64_t version_;
    };

    // The file's bytes: compact JSON of the envelope with the current version. Raises only the
    // JSON writer's own error, EncodingError (a date that is not finite, a text that is not UTF-8).
    static std::string encode(const RuleSet& rules);
    // The rule set a file holds; raises ReadError and nothing else. One rule that does not read
    // makes the whole file unreadable: no partial rule set is ever given.
    static RuleSet decode(std::string_view bytes);
};

}  // namespace tovrin
