#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/AppIdentity.h"
#include "TovrinCore/values/Date.h"

namespace tovrin {

// A notable change the traffic history reveals about an app, worked out afresh on every request:
// an established app that began to reach registrable domains it never reached before, or an app
// whose code signer changed.
struct Insight {
    // An app seen well before the window reached new registrable domains within it.
    struct NewDomains {
        AppIdentity app;
        std::vector<std::string> domains;          // the first new ones, at most 5, earliest first
        int64_t total = 0;                         // how many are new; may exceed 5
        std::optional<std::string> sinceVersion;  // the version the app was updated to shortly before

        friend bool operator==(const NewDomains&, const NewDomains&) = default;
    };
    // The code of one identifier is now signed by another signer.
    struct SignerChanged {
        std::string identifier;
        AppIdentity::Signer from;
        AppIdentity::Signer to;

        friend bool operator==(const SignerChanged&, const SignerChanged&) = default;
    };
    using Kind = std::variant<NewDomains, SignerChanged>;

    static constexpr size_t maxListedDomains = 5;

    Kind kind;
    Date date = 0;  // when the change happened: the first new domain's first sighting, or the new signer's

    // The insight's identity across requests: "domains:" + the app's storage key, or "signer:" +
    // identifier + ":" + the new signer's storage key with an empty identifier ("apple:",
    // "team:" + team + ":").
    std::string id() const;

    // {"kind": {"newDomains": {"app", "domains", "total", "sinceVersion"}} or
    // {"signerChanged": {"identifier", "from", "to"}}, "date": seconds since 2001}; "sinceVersion" is
    // left out when absent. Keys are written in that order; writing raises EncodingError for a date
    // that is not finite. Reading raises DecodingError; a kind object must name exactly one case.
    nlohmann::ordered_json toJSON() const;
    static Insight fromJSON(const nlohmann::json& json);
    static nlohmann::ordered_json kindToJSON(const Kind& kind);
    static Kind kindFromJSON(const nlohmann::json& json);

    friend bool operator==(const Insight&, const Insight&) = default;
};

}  // namespace tovrin
