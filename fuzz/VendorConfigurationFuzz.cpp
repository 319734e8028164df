// Reads arbitrary bytes as a vendor configuration file. A text either fails with a decoding error or
// reads as a dictionary, which the policy reader then takes without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/values/DecodingError.h"
#include "TovrinPlatform/provider/VendorConfigurationReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto configuration = tovrin::VendorConfigurationReader::read(text);
        (void)tovrin::OrganizationPolicy::fromVendorConfiguration(configuration);
    } catch (const tovrin::DecodingError&) {
    }
    return 0;
}
