/*
 * Builds ctnetlink requests for one tracked connection, sends them through netlink_, and reads the
 * kernel's replies. original() names the connection by its reply tuple and pulls the original
 * tuple's addresses and ports out of the nested attributes of the CTA_NEW answer. forget() names
 * it by its original tuple and asks for an acknowledgement, whose error code says whether an entry
 * was deleted. Both first check with tupleFits that the request can be built, so a name host,
 * mixed families or another protocol never reaches the kernel.
 */
#include "TovrinPlatform/live/ConnectionTracking.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <variant>

namespace tovrin {

namespace {

// The attributes of one nesting level, by type; absent ones are null.
template <size_t count>
struct Attributes {
    // Indexed by attribute type and null where absent; keep drops any type at or beyond count, so
    // callers index only with constants below count.
    std::array<const nlattr*, count> byType{};

    static int keep(const nlattr* attribute, void* data) {
        auto& self = *static_cast<Attributes*>(data);
        const auto type = static_cast<size_t>(mnl_attr_get_type(attribute));
        // When a type repeats, the later attribute replaces the earlier one.
        if (type < count) self.byType[type] = attribute;
        return MNL_CB_OK;
    }
    const nlattr* operator[](size_t type) const { return byType[type]; }
};

// A null outer attribute gives none, so a missing level anywhere in a chain of nests ends as none
// without a separate check at each level.
template <size_t count>
std::optional<Attributes<count>> nested(const nlattr* outer) {
    if (!outer) return std::nullopt;
    Attributes<count> inner;
    if (mnl_attr_parse_nested(outer, Attributes<count>::keep, &inner) != MNL_CB_OK) return std::nullopt;
    return inner;
}

// Goes through NetworkEndpoint::of only to reach the raw address bytes, so the port 0 is never
// used; exactly one branch applies, putting 4 bytes for IPv4 or 16 for IPv6.
void putAddress(nlmsghdr* message, uint16_t type, const IPAddress& address) {
    const NetworkEndpoint::Host host = NetworkEndpoint::of(address, 0).host;
    if (const auto* v4 = std::get_if<NetworkEndpoint::IPv4>(&host))
        mnl_attr_put(message, type, v4->size(), v4->data());
    if (const auto* v6 = std::get_if<NetworkEndpoint::IPv6>(&host))
        mnl_attr_put(message, type, v6->size(), v6->data());
}

// Payload lengths must match exactly, 4 or 16 for the address and 2 for the port, or the result is
// none. The port arrives in network order: bytes 0x01 0xBB become 443.
std::optional<NetworkEndpoint> endpoint(const nlattr* address, size_t length, const nlattr* port) {
    if (!address || !port || mnl_attr_get_payload_len(address) != length ||
        mnl_attr_get_payload_len(port) != sizeof(uint16_t))
        return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(address));
    NetworkEndpoint made;
    // originalIn passes only 4 or 16, so every other length is IPv6.
    if (length == 4) {
        NetworkEndpoint::IPv4 v4;
        std::memcpy(v4.data(), bytes, v4.size());
        made.host = v4;
    } else {
        NetworkEndpoint::IPv6 v6;
        std::memcpy(v6.data(), bytes, v6.size());
        made.host = v6;
    }
    made.port = ntohs(mnl_attr_get_u16(port));
    return made;
}

// The original addresses in a reply of the kernel.
std::optional<ConnectionTracking::Addresses> originalIn(const nlmsghdr* reply, bool v4, uint8_t protocol) {
    // The top-level attributes start after the nfgenmsg header that follows the netlink header.
    Attributes<CTA_MAX + 1> top;
    if (mnl_attr_parse(reply, sizeof(nfgenmsg), Attributes<CTA_MAX + 1>::keep, &top) != MNL_CB_OK)
        return std::nullopt;
    const auto tuple = nested<CTA_TUPLE_MAX + 1>(top[CTA_TUPLE_ORIG]);
    if (!tuple) return std::nullopt;
    const auto addresses = nested<CTA_IP_MAX + 1>((*tuple)[CTA_TUPLE_IP]);
    const auto ports = nested<CTA_PROTO_MAX + 1>((*tuple)[CTA_TUPLE_PROTO]);
    if (!addresses || !ports) return std::nullopt;
    // A tracked entry of another protocol with the same addresses is rejected here.
    const nlattr* number = (*ports)[CTA_PROTO_NUM];
    if (!number || mnl_attr_get_payload_len(number) != 1 || mnl_attr_get_u8(number) != protocol)
        return std::nullopt;
    // The family comes from the request, not the reply; a reply of the other family fails the
    // length check in endpoint.
    const size_t length = v4 ? 4 : 16;
    auto source =
        endpoint((*addresses)[v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC], length, (*ports)[CTA_PROTO_SRC_PORT]);
    auto destination =
        endpoint((*addresses)[v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST], length, (*ports)[CTA_PROTO_DST_PORT]);
    if (!source || !destination) return std::nullopt;
    return ConnectionTracking::Addresses{std::move(*source), std::move(*destination)};
}

// A request of ctnetlink about one connection, named by one of its tuples.
nlmsghdr* putRequest(std::array<char, 512>& buffer, uint16_t type, uint16_t flags, uint16_t tupleType,
                     uint8_t protocol, const IPAddress& source, uint16_t sourcePort, const IPAddress& destination,
                     uint16_t destinationPort) {
    // tupleFits already made both addresses the same family, so the source's family holds for
    // both.
    const bool v4 = source.isV4();
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    // nfnetlink puts the subsystem in the high byte of the message type and the message in the low
    // byte.
    message->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | type;
    message->nlmsg_flags = flags;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    family->nfgen_family = v4 ? AF_INET : AF_INET6;
    family->version = NFNETLINK_V0;
    // Layout: tuple { ip { src, dst }, proto { number, src port, dst port } }, with ports in
    // network order.
    nlattr* tuple = mnl_attr_nest_start(message, tupleType);
    nlattr* addresses = mnl_attr_nest_start(message, CTA_TUPLE_IP);
    putAddress(message, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, source);
    putAddress(message, v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, destination);
    mnl_attr_nest_end(message, addresses);
    nlattr* ports = mnl_attr_nest_start(message, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(message, CTA_PROTO_NUM, protocol);
    mnl_attr_put_u16(message, CTA_PROTO_SRC_PORT, htons(sourcePort));
    mnl_attr_put_u16(message, CTA_PROTO_DST_PORT, htons(destinationPort));
    mnl_attr_nest_end(message, ports);
    mnl_attr_nest_end(message, tuple);
    return message;
}

// Without two addresses of one family and TCP or UDP, no request is built and the callers answer
// none or false.
bool tupleFits(uint8_t protocol, const std::optional<IPAddress>& source, const std::optional<IPAddress>& destination) {
    return source && destination && source->family() == destination->family() &&
           (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP);
}

}  // namespace

// The socket is opened here, so every later request goes to the namespace the constructing thread
// was in.
ConnectionTracking::ConnectionTracking() : netlink_(NETLINK_NETFILTER) {}

std::optional<ConnectionTracking::Addresses> ConnectionTracking::original(
    uint8_t protocol, const NetworkEndpoint& replySource, const NetworkEndpoint& replyDestination) const {
    // An endpoint whose address() gives none, such as a name, fails tupleFits below.
    const auto source = replySource.address();
    const auto destination = replyDestination.address();
    if (!tupleFits(protocol, source, destination)) return std::nullopt;
    const bool v4 = source->isV4();
    // 512 bytes hold one header and one tuple with room to spare; the alignment lets the start be
    // used as an nlmsghdr.
    alignas(nlmsghdr) std::array<char, 512> request{};
    // Looked up by the reply tuple, which is what the listener's side of the connection shows.
    nlmsghdr* message = putRequest(request, IPCTNL_MSG_CT_GET, NLM_F_REQUEST, CTA_TUPLE_REPLY, protocol, *source,
                                   replySource.port, *destination, replyDestination.port);
    std::optional<Addresses> found;
    netlink_.ask(*message, [&](const nlmsghdr& reply) {
        // An error (no such connection) or the connection.
        if (reply.nlmsg_type == ((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW) &&
            reply.nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg)))
            found = originalIn(&reply, v4, protocol);
    });
    return found;
}

bool ConnectionTracking::forget(uint8_t protocol, const NetworkEndpoint& source,
                                const NetworkEndpoint& destination) const {
    const auto from = source.address();
    const auto to = destination.address();
    if (!tupleFits(protocol, from, to)) return false;
    alignas(nlmsghdr) std::array<char, 512> request{};
    // Acknowledged, so that the kernel's answer says whether there was one.
    nlmsghdr* message = putRequest(request, IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST | NLM_F_ACK, CTA_TUPLE_ORIG,
                                   protocol, *from, source.port, *to, destination.port);
    // Stays false if no acknowledgement arrives.
    bool deleted = false;
    netlink_.ask(*message, [&](const nlmsghdr& reply) {
        // The length is checked before nlmsgerr is read; an error code of 0 is the
        // acknowledgement, while a negative errno, such as -ENOENT when there was no entry, leaves
        // deleted false.
        if (reply.nlmsg_type != NLMSG_ERROR || reply.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return;
        deleted = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(&reply))->error == 0;
    });
    return deleted;
}

}  // namespace tovrin
