#include "TovrinPlatform/provider/DataVerdict.h"

namespace tovrin {

std::string DataVerdict::description() const {
    std::string text;
    if (std::holds_alternative<Allow>(action)) {
        text = "allow";
    } else if (std::holds_alternative<Drop>(action)) {
        text = "drop";
    } else {
        const PassPeek& passPeek = std::get<PassPeek>(action);
        text = "pass " + std::to_string(passPeek.passBytes) + " peek " + std::to_string(passPeek.peekBytes);
    }
    if (shouldReport) text += " +reports";
    return text;
}

}  // namespace tovrin
