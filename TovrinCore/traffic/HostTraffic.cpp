/*
 * Orders hosts for a view by handing TrafficViewOrder the host text as its final tie-break key.
 */
#include "TovrinCore/traffic/HostTraffic.h"

#include "TovrinCore/traffic/TrafficViewOrder.h"

namespace tovrin {

bool HostTraffic::before(const HostTraffic& a, const HostTraffic& b) {
    return TrafficViewOrder::before(a, b, [](const HostTraffic& line) -> const std::string& { return line.host; });
}

}  // namespace tovrin
