/*
 * Builds changed copies of a data verdict and writes its text for test messages; the changers
 * touch only a pass-and-peek action and return allow and drop as they were.
 */
#include "TovrinPlatform/provider/DataVerdict.h"

#include <cstdio>

namespace tovrin {

DataVerdict DataVerdict::showingOnlyDatagrams(uint8_t mask, uint8_t value) const {
    DataVerdict copy = *this;
    if (auto* passPeek = std::get_if<PassPeek>(&copy.action)) {
        passPeek->datagramMask = mask;
        // Masking the value drops bits no masked first byte can have: mask 0x80 with value 0xFF
        // stores 0x80, so the selector can still match and equal selectors compare equal.
        passPeek->datagramValue = static_cast<uint8_t>(value & mask);
    }
    return copy;
}

DataVerdict DataVerdict::hearingTheEnd() const {
    DataVerdict copy = *this;
    if (auto* passPeek = std::get_if<PassPeek>(&copy.action)) passPeek->endWanted = true;
    return copy;
}

std::string DataVerdict::description() const {
    std::string text;
    if (std::holds_alternative<Allow>(action)) {
        text = "allow";
    } else if (std::holds_alternative<Drop>(action)) {
        text = "drop";
    } else {
        const PassPeek& passPeek = std::get<PassPeek>(action);
        text = "pass " + std::to_string(passPeek.passBytes) + " peek " + std::to_string(passPeek.peekBytes);
        // A mask of 0 shows every datagram, so no selector is written.
        if (passPeek.datagramMask != 0) {
            // The selector text is at most 17 characters, two hex digits each for mask and value,
            // plus the terminator.
            char selector[24];
            std::snprintf(selector, sizeof selector, " datagrams &%02x=%02x", passPeek.datagramMask,
                          passPeek.datagramValue);
            text += selector;
        }
        if (passPeek.endWanted) text += " +end";
    }
    if (shouldReport) text += " +reports";
    return text;
}

}  // namespace tovrin
