// Feeds arbitrary bytes to the DNS response reader as one message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto response = DNSResponseParser::parse(std::span<const uint8_t>(data, size));
    if (!response) return 0;
    // A message that reads must give its question already in canonical form, so normalising it
    // again changes nothing.
    if (Hostname::normalize(response->question) != response->question) __builtin_trap();
    // However many answers the message carries, the reader may keep no more than maxAnswers
    // addresses.
    if (response->addresses.size() > static_cast<size_t>(DNSResponseParser::maxAnswers)) __builtin_trap();
    return 0;
}
