#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TovrinCore/values/IPAddress.h"

namespace tovrin {

// The name a DNS response answers and the A and AAAA addresses of its answer section, in message
// order (duplicates included), each with its time to live as sent.
struct DNSResponse {
    struct Address {
        IPAddress address;
        uint32_t ttl = 0;

        friend bool operator==(const Address&, const Address&) = default;
    };

    std::string question;  // normalised: lower case, no trailing dot
    std::vector<Address> addresses;

    friend bool operator==(const DNSResponse&, const DNSResponse&) = default;
};

}  // namespace tovrin
