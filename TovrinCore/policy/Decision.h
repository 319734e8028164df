#pragma once

#include <string_view>

#include "TovrinCore/policy/ListID.h"
#include "TovrinCore/rules/RuleAction.h"

namespace tovrin {

// The verdict for one flow: what to do with it and why.
struct Decision {
    struct Reason {
        enum class Kind {
            blocklist,          // a blocklist holds the host or a parent domain; listID names it
            appDomainRule,      // a rule of an app or signer limited to some destinations or ports
            appRule,            // a rule of an app or signer covering all of its traffic
            domainRule,         // a rule for every app, or an allow no rule of the app explains
            protectedApp,       // a protected system app
            organization,       // the organization's policy
            newApp,             // the mode blocks apps that are neither Apple's nor the product's own
            everythingBlocked,  // the mode blocks everything but loopback
            defaultAllow,       // nothing blocked the flow
        };

        Kind kind = Kind::defaultAllow;
        ListID listID;  // only for Kind::blocklist

        Reason() = default;
        // Every reason without a payload.
        Reason(Kind kind) : kind(kind) {}  // NOLINT(google-explicit-constructor): reads as the case name
        static Reason blocklist(std::string_view id) {
            Reason reason(Kind::blocklist);
            reason.listID = ListID(id);
            return reason;
        }

        // The case name, as logs and diagnostics show it.
        std::string_view name() const;

        friend bool operator==(const Reason& a, const Reason& b) {
            return a.kind == b.kind && (a.kind != Kind::blocklist || a.listID == b.listID);
        }
    };

    RuleAction action = RuleAction::allow;
    Reason reason;

    friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace tovrin
