/*
 * FlowEndpoint::of reads a flow's remote end as a host text, an optional parsed address and a
 * port. These tests cover a flow named by host name, flows given by IPv6, IPv4-mapped and IPv4
 * addresses, and a flow with no remote end at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TovrinFilter/FlowEndpoint.h"
#include "TovrinPlatform/testing/FilterFlowBuilder.h"

namespace tovrin {
namespace {

// A named remote keeps its name as host with no address. An address remote's host is the address's
// own text form, e.g. "::1" written as eight zero groups.
TEST(FlowEndpointTest, ReadsTheRemoteEndInOneTextForm) {
    struct Case {
        FilterFlowRef flow;
        std::string host;
        std::optional<std::string> address;  // as text
        uint16_t port;
    };
    const Case cases[] = {
        {FilterFlowBuilder().remoteName("www.example.com", 443).build(), "www.example.com", std::nullopt,
         443},
        {FilterFlowBuilder().remoteAddress("::1", 53).build(), "0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", 53},
        // An IPv4-mapped address is folded into IPv4, so logs and history name it once.
        {FilterFlowBuilder().remoteAddress("::ffff:10.0.0.1", 8080).build(), "10.0.0.1", "10.0.0.1", 8080},
        {FilterFlowBuilder().remoteAddress("192.0.2.10", 0).build(), "192.0.2.10", "192.0.2.10", 0},
    };
    for (const Case& c : cases) {
        const std::optional<FlowEndpoint> endpoint = FlowEndpoint::of(*c.flow);
        ASSERT_TRUE(endpoint) << c.host;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->address ? std::optional(endpoint->address->description()) : std::nullopt,
                  c.address);
        EXPECT_EQ(endpoint->port, c.port);
    }
    // A flow with neither a remote name nor an address has no endpoint.
    EXPECT_EQ(FlowEndpoint::of(*FilterFlowBuilder().build()), std::nullopt);
}

// Compares address values, not text, so the folded address equals the parsed IPv4 one.
TEST(FlowEndpointTest, FoldsAMappedAddressIntoIPv4) {
    const auto endpoint = FlowEndpoint::of(*FilterFlowBuilder().remoteAddress("::ffff:10.0.0.1", 1).build());
    ASSERT_TRUE(endpoint && endpoint->address);
    EXPECT_EQ(*endpoint->address, *IPAddress::fromText("10.0.0.1"));
}

}  // namespace
}  // namespace tovrin
