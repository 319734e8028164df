/*
 * Sorts a connect's errno into the four failures a remote answer, or its absence, can cause; any
 * other code, zero included, gives none.
 */
#include "TovrinPlatform/live/ConnectFailure.h"

#include <cerrno>

namespace tovrin {

std::optional<ConnectFailure> connectFailureOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return ConnectFailure::refused;
        case ETIMEDOUT:
            return ConnectFailure::unanswered;
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENONET:
            return ConnectFailure::hostUnreachable;
        case ENETUNREACH:
            return ConnectFailure::networkUnreachable;
        default:
            return std::nullopt;
    }
}

}  // namespace tovrin
