/*
 * Writes a new-flow verdict as the short text that test messages show.
 */
#include "TovrinPlatform/provider/NewFlowVerdict.h"

namespace tovrin {

std::string NewFlowVerdict::description() const {
    std::string text;
    if (std::holds_alternative<Allow>(action)) {
        text = "allow";
    } else if (std::holds_alternative<Drop>(action)) {
        text = "drop";
    } else if (std::holds_alternative<Pause>(action)) {
        text = "pause";
    } else {
        // An unfiltered direction prints "-" whatever its peek count, so peekOutbound(318) gives
        // "filterData(in -, out 318)".
        const FilterData& data = std::get<FilterData>(action);
        text = "filterData(in " +
               (data.filterInbound ? std::to_string(data.peekInboundBytes) : std::string("-")) + ", out " +
               (data.filterOutbound ? std::to_string(data.peekOutboundBytes) : std::string("-")) + ")";
    }
    if (shouldReport) text += " +reports";
    return text;
}

}  // namespace tovrin
