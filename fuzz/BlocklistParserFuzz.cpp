// Feeds arbitrary text to the list parser, with a limit taken from the first byte, and compiles
// what it returns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TovrinCore/policy/BlocklistParser.h"
#include "TovrinCore/policy/CompiledBlocklists.h"
#include "TovrinCore/values/Hostname.h"

using namespace tovrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // 0 to 254 names, or no practical limit for 255.
    const int64_t limit = data[0] == 255 ? 1'000'000 : int64_t{data[0]};
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto names = BlocklistParser::domains(text, limit);
    if (static_cast<int64_t>(names.size()) > limit) __builtin_trap();
    for (const auto& name : names) {
        // Every name is canonical, and no loopback name slips through. ("c." is a dotted line whose
        // name "c" has no dot left once normalised.)
        if (Hostname::normalize(name) != name || name == "localhost.localdomain") __builtin_trap();
    }
    // A smaller limit gives a prefix of the same names.
    if (!names.empty()) {
        const auto fewer = BlocklistParser::domains(text, static_cast<int64_t>(names.size()) - 1);
        for (size_t i = 0; i < fewer.size(); ++i) {
            if (fewer[i] != names[i]) __builtin_trap();
        }
        if (fewer.size() + 1 != names.size()) __builtin_trap();
    }

    const auto probe = names;
    const CompiledBlocklists compiled({Blocklist{"custom-fuzz", std::move(names)}});
    for (const auto& name : probe) {
        if ((compiled.bits(name) & 1) == 0) __builtin_trap();
    }
    return 0;
}
