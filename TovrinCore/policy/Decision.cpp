/*
 * Gives each Decision::Reason kind its text name, spelled exactly as the enumerator.
 */
#include "TovrinCore/policy/Decision.h"

namespace tovrin {

std::string_view Decision::Reason::name() const {
    switch (kind) {
        case Kind::blocklist:
            return "blocklist";
        case Kind::appDomainRule:
            return "appDomainRule";
        case Kind::appRule:
            return "appRule";
        case Kind::domainRule:
            return "domainRule";
        case Kind::protectedApp:
            return "protectedApp";
        case Kind::organization:
            return "organization";
        case Kind::newApp:
            return "newApp";
        case Kind::everythingBlocked:
            return "everythingBlocked";
        case Kind::defaultAllow:
            return "defaultAllow";
    }
    // Only a value outside the enumerators reaches this line; it is named defaultAllow.
    return "defaultAllow";
}

}  // namespace tovrin
