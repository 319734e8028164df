// Reads arbitrary bytes as a code requirement text. Whatever compiles is one of the three known
// forms with identifiers of the allowed characters only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TovrinPlatform/identity/CodeRequirement.h"

namespace {

bool onlyAllowed(std::string_view text, bool dotsAndDashes) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && !(dotsAndDashes && (c == '.' || c == '-'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto requirement = tovrin::CodeRequirement::compile(text);
    if (!requirement) return 0;
    if (auto* team = std::get_if<tovrin::CodeRequirement::Team>(&requirement->form)) {
        if (!onlyAllowed(team->teamID, false)) std::abort();
    } else if (auto* app = std::get_if<tovrin::CodeRequirement::App>(&requirement->form)) {
        if (!onlyAllowed(app->teamID, false) || !onlyAllowed(app->identifier, true)) std::abort();
    } else if (text != "anchor apple") {
        std::abort();
    }
    return 0;
}
