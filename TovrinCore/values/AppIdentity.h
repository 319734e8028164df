#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/SipHasher.h"

namespace tovrin {

// An app as the filter sees it: who signed its code, and the identifier under which that
// signature names it (the bundle identifier, or the executable path for unverified code).
struct AppIdentity {
    // How the app's code is signed: by the platform vendor, by a developer team, or not validly.
    struct Signer {
        enum class Kind { apple, team, unverified };

        Kind kind = Kind::apple;
        std::string teamID;  // only for Kind::team

        static Signer apple() { return Signer{Kind::apple, {}}; }
        static Signer team(std::string teamID) { return Signer{Kind::team, std::move(teamID)}; }
        static Signer unverified() { return Signer{Kind::unverified, {}}; }

        bool isTeam() const { return kind == Kind::team; }

        friend bool operator==(const Signer& a, const Signer& b) {
            return a.kind == b.kind && (a.kind != Kind::team || a.teamID == b.teamID);
        }
        friend void hashAppend(SipHasher& hasher, const Signer& signer) {
            hasher.add(static_cast<uint8_t>(signer.kind));
            if (signer.kind == Kind::team) hashAppend(hasher, signer.teamID);
        }

        // {"apple":{}}, {"team":{"_0":T}} or {"unverified":{}}.
        nlohmann::ordered_json toJSON() const;
        static Signer fromJSON(const nlohmann::json& json);
    };

    Signer signer;
    std::string identifier;

    AppIdentity() = default;
    AppIdentity(Signer signer, std::string identifier)
        : signer(std::move(signer)), identifier(std::move(identifier)) {}

    // "apple:" + id, "team:" + team + ":" + id, or "path:" + id.
    std::string storageKey() const;
    // The identity a storage key names; none for any malformed key.
    static std::optional<AppIdentity> fromStorageKey(std::string_view key);

    nlohmann::ordered_json toJSON() const;
    static AppIdentity fromJSON(const nlohmann::json& json);

    friend bool operator==(const AppIdentity& a, const AppIdentity& b) {
        return a.signer == b.signer && a.identifier == b.identifier;
    }
    friend void hashAppend(SipHasher& hasher, const AppIdentity& app) {
        hashAppend(hasher, app.signer);
        hashAppend(hasher, app.identifier);
    }
};

}  // namespace tovrin
