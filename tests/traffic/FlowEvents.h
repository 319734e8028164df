#pragma once

// Flow events as the filter makes them, for the aggregator's tests: verdicts and byte reports of
// flows named by a small number, at dates given in Unix seconds.
#include <cstdint>
#include <optional>
#include <string>

#include "TovrinCore/traffic/FlowEvent.h"

namespace tovrin::test {

// Apps of the three kinds of signer, and the apps events draw from: these and none.
inline const AppIdentity safari{AppIdentity::Signer::apple(), "com.apple.Safari"};
inline const AppIdentity mail{AppIdentity::Signer::team("ABCDE12345"), "com.example.mail"};
inline const AppIdentity curl{AppIdentity::Signer::unverified(), "/usr/bin/curl"};
inline const std::optional<AppIdentity> eventApps[] = {std::nullopt, safari, mail, curl};

// A fixed identity per flow number, so that a report finds its verdict's flow.
inline UUID flowID(uint64_t number) {
    UUID id;
    for (int i = 0; i < 8; ++i) id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
    id.bytes[15] = 0x7f;
    return id;
}

inline Date unixDate(double seconds) {
    return ReferenceDate::fromUnix(seconds);
}

struct Verdict {
    uint64_t flow = 0;
    std::optional<AppIdentity> app = std::nullopt;
    std::string host = "example.com";
    double at = 0;  // Unix seconds
    bool blocked = false;
    std::optional<BlockCause> cause = std::nullopt;
    uint32_t owner = 0;
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> list = std::nullopt;
    bool hostIsAddress = false;
};

inline FlowEvent decided(const Verdict& v) {
    return FlowEvent::decided({.flow = flowID(v.flow),
                               .app = v.app,
                               .host = v.host,
                               .hostIsAddress = v.hostIsAddress,
                               .blocked = v.blocked,
                               .at = unixDate(v.at),
                               .version = v.version,
                               .blockedByList = v.list,
                               .cause = v.cause,
                               .owner = v.owner});
}

inline FlowEvent bytes(uint64_t flow, uint64_t inbound, uint64_t outbound, double at, bool closed = false) {
    return FlowEvent::bytes(
        {.flow = flowID(flow), .inbound = inbound, .outbound = outbound, .closed = closed, .at = unixDate(at)});
}

}  // namespace tovrin::test
