/*
 * Builds byte-string keys from the raw host bytes (or name text), the port high byte first, and
 * the host variant's index. For example, an IPv4 endpoint on port 53 adds 4 address bytes, 0x00
 * 0x35 and one index byte, 7 bytes in all.
 */
#include "TovrinPlatform/live/DatagramFlowKey.h"

#include <type_traits>
#include <variant>

namespace tovrin {

namespace {

void appendEndpoint(std::string& key, const NetworkEndpoint& endpoint) {
    std::visit(
        [&](const auto& host) {
            using Host = std::decay_t<decltype(host)>;
            if constexpr (std::is_same_v<Host, NetworkEndpoint::Name>) {
                key += host.text;
            } else {
                key.append(reinterpret_cast<const char*>(host.data()), host.size());
            }
        },
        endpoint.host);
    key += static_cast<char>(endpoint.port >> 8);
    key += static_cast<char>(endpoint.port & 0xff);
    key += static_cast<char>(endpoint.host.index());
}

}  // namespace

std::string DatagramFlowKey::of(const NetworkEndpoint& local, const NetworkEndpoint& remote) {
    std::string key;
    appendEndpoint(key, local);
    appendEndpoint(key, remote);
    return key;
}

std::string DatagramFlowKey::resolverAnswers(const NetworkEndpoint& server) {
    std::string key = of(server, server);
    // The trailing NUL makes this key one byte longer than a flow key for the same server.
    key += '\0';
    return key;
}

}  // namespace tovrin
