/*
 * Supplies GoogleTest PrintTo overloads so failed comparisons of SNIInspection and
 * ParseOutcome<TLSClientHello> show their kind, and any name, in words.
 */
#pragma once

// Reader outcomes in test messages as what they say, not as their bytes.
#include <ostream>

#include "TovrinCore/inspection/ParseOutcome.h"
#include "TovrinCore/inspection/SNIInspection.h"
#include "TovrinCore/inspection/TLSClientHello.h"

namespace tovrin {

// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in namespace
// tovrin, next to the types.
inline void PrintTo(const SNIInspection& inspection, std::ostream* out) {
    // The switch has no default, so a kind added later prints nothing here.
    switch (inspection.kind()) {
        case SNIInspection::Kind::found:
            *out << "found " << inspection.name();
            break;
        case SNIInspection::Kind::notFound:
            *out << "notFound";
            break;
        case SNIInspection::Kind::needMoreData:
            *out << "needMoreData";
            break;
        case SNIInspection::Kind::limitReached:
            *out << "limitReached";
            break;
    }
}

inline void PrintTo(const ParseOutcome<TLSClientHello>& outcome, std::ostream* out) {
    switch (outcome.kind()) {
        case ParseOutcome<TLSClientHello>::Kind::parsed:
            *out << "parsed " << outcome.value()->serverName.value_or("(no name)");
            break;
        case ParseOutcome<TLSClientHello>::Kind::needMoreData:
            *out << "needMoreData";
            break;
        case ParseOutcome<TLSClientHello>::Kind::invalid:
            *out << "invalid";
            break;
        case ParseOutcome<TLSClientHello>::Kind::limitReached:
            *out << "limitReached";
            break;
    }
}

}  // namespace tovrin
