// Address and network text and bytes from outside (rule files, the companion app, flows, DNS
// answers): every reading must stay in bounds, and whatever reads must print and read back as the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/values/DecodingError.h"
#include "TovrinCore/values/IPAddress.h"
#include "TovrinCore/values/IPNetwork.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tovrin::IPAddress;
    using tovrin::IPNetwork;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto address = IPAddress::fromText(text)) {
        check(IPAddress::fromText(address->description()) == address);
        (void)address->isLoopback();
        (void)address->isLocalNetwork();
    }

    if (const auto network = IPNetwork::fromText(text)) {
        check(IPNetwork::fromText(network->description()) == network);
        check(network->contains(network->address()));
        check(network->isSubset(*network));
        check(network->prefix() <= (network->address().isV4() ? 32 : 128));
    }

    const auto fromBytes = IPAddress::fromBytes(std::span<const uint8_t>(data, size));
    check(fromBytes.has_value() == (size == 4 || size == 16));
    if (fromBytes) {
        check(IPAddress::fromText(fromBytes->description()) == fromBytes);
        if (size > 0) {
            const auto network = IPNetwork::make(*fromBytes, data[0]);
            check(network.has_value() == (data[0] <= (fromBytes->isV4() ? 32 : 128)));
            if (network) check(network->contains(*fromBytes));
        }
    }

    // The JSON form reads text the same way, and fails with a decoding error otherwise.
    try {
        const IPNetwork network = IPNetwork::fromJSON(nlohmann::json(std::string(text)));
        check(IPNetwork::fromText(text) == network);
    } catch (const tovrin::DecodingError&) {
        check(!IPNetwork::fromText(text));
    }
    return 0;
}
