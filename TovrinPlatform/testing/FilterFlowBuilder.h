#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinPlatform/provider/FilterFlow.h"

namespace tovrin {

// Makes flows for tests, the way a host would hand them over: by default a TCP socket flow with a
// new random identifier, no remote end, no host name and no tokens.
//
//     FilterFlowRef flow = FilterFlowBuilder().udp().remoteAddress("::ffff:10.0.0.1", 53)
//                              .remoteHostname("example.com").appToken(token).build();
class FilterFlowBuilder {
  public:
    FilterFlowBuilder();

    FilterFlowBuilder& identifier(const UUID& identifier);
    FilterFlowBuilder& tcp() { return socketProtocol(FilterFlow::tcp); }
    FilterFlowBuilder& udp() { return socketProtocol(FilterFlow::udp); }
    FilterFlowBuilder& socketProtocol(uint8_t protocol);
    // A flow that is no socket flow: it keeps its identifier and tokens only.
    FilterFlowBuilder& notSocketFlow();

    // A remote address written as IPv4 or IPv6 text, kept in the raw bytes of its family (so
    // "::ffff:10.0.0.1" stays 16 bytes); anything else throws std::invalid_argument.
    FilterFlowBuilder& remoteAddress(std::string_view text, uint16_t port);
    // A remote end the system names by host name.
    FilterFlowBuilder& remoteName(std::string name, uint16_t port);
    FilterFlowBuilder& remoteHostname(std::string hostname);
    FilterFlowBuilder& appToken(std::vector<uint8_t> token);
    FilterFlowBuilder& senderToken(std::vector<uint8_t> token);

    FilterFlowRef build() const;

  private:
    FilterFlow flow_;
};

}  // namespace tovrin
