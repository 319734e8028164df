/*
 * Fills one FilterFlow field by field through chained setters and copies it out in build, so one
 * builder can produce several flows.
 */
#include "TovrinPlatform/testing/FilterFlowBuilder.h"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

namespace tovrin {

FilterFlowBuilder::FilterFlowBuilder() {
    // Drawn once here, so every flow built from this builder shares this identifier unless
    // identifier() replaces it.
    flow_.identifier = UUID::random();
    flow_.socketProtocol = FilterFlow::tcp;
}

FilterFlowBuilder& FilterFlowBuilder::identifier(const UUID& identifier) {
    flow_.identifier = identifier;
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::socketProtocol(uint8_t protocol) {
    flow_.socketProtocol = protocol;
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::notSocketFlow() {
    flow_.isSocketFlow = false;
    // A later socketProtocol, remoteAddress or remoteName call sets those fields again but leaves
    // isSocketFlow false.
    flow_.socketProtocol = 0;
    flow_.remoteEndpoint.reset();
    flow_.remoteHostname.reset();
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::remoteAddress(std::string_view text, uint16_t port) {
    // inet_pton needs a NUL-terminated string, which a string_view does not promise.
    const std::string terminated(text);
    NetworkEndpoint::IPv4 v4;
    NetworkEndpoint::IPv6 v6;
    // inet_pton returns 1 only on a full parse in that family, so a mapped form fails here and
    // lands in the IPv6 branch.
    if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) {
        flow_.remoteEndpoint = NetworkEndpoint{v4, port};
    } else if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) {
        flow_.remoteEndpoint = NetworkEndpoint{v6, port};
    } else {
        throw std::invalid_argument("not an IP address: " + terminated);
    }
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::remoteName(std::string name, uint16_t port) {
    flow_.remoteEndpoint = NetworkEndpoint{NetworkEndpoint::Name{std::move(name)}, port};
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::remoteHostname(std::string hostname) {
    flow_.remoteHostname = std::move(hostname);
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::appToken(std::vector<uint8_t> token) {
    flow_.sourceAppAuditToken = std::move(token);
    return *this;
}

FilterFlowBuilder& FilterFlowBuilder::senderToken(std::vector<uint8_t> token) {
    flow_.sourceProcessAuditToken = std::move(token);
    return *this;
}

FilterFlowRef FilterFlowBuilder::build() const {
    // The flow is copied into a shared const object, so later setter calls do not change flows
    // already built.
    return std::make_shared<const FilterFlow>(flow_);
}

}  // namespace tovrin
