#pragma once

// Synthetic traffic for the replay benchmarks: four of five flows are TLS connections (handshake,
// a 517-byte ClientHello, a reply, more data, FINs), one of five a DNS lookup and its answer, each
// from its own local address; flow i leaves from local port 20000 + i % localPorts (flows of one
// port can be given one app).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "bench/TestDataFiles.h"

namespace tovrin::bench {

using Bytes = std::vector<uint8_t>;

struct Traffic {
    std::vector<std::pair<double, Bytes>> packets;
};

inline Traffic makeTraffic(int flowCount, int localPorts = 40000) {
    const Bytes hello = readTestData("tls/clienthello-curl.bin");
    const Bytes query = readTestData("dns/query-www-a.bin");
    const Bytes answer = readTestData("dns/multi-a.bin");
    const Bytes reply(1400, 'r'), more(600, 'm');
    const PacketBuilder builder;
    Traffic traffic;
    double time = 0;
    auto add = [&](Bytes frame) { traffic.packets.emplace_back(time += 0.0001, std::move(frame)); };
    for (int i = 0; i < flowCount; ++i) {
        const std::string local =
            "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
        const uint16_t port = static_cast<uint16_t>(20000 + i % localPorts);
        if (i % 5 == 4) {
            const PacketBuilder::Endpoint from{local, port}, resolver{"192.0.2.53", 53};
            add(builder.udp(from, resolver, query));
            add(builder.udp(resolver, from, answer));
            continue;
        }
        const TCPConversation tcp(builder, {local, port}, {"192.0.2.10", 443}, 1000u * i, 7u * i);
        add(tcp.syn());
        add(tcp.synAck());
        add(tcp.ack());
        add(tcp.client(0, hello));
        add(tcp.server(0, reply));
        add(tcp.client(hello.size(), more));
        add(tcp.clientFin(hello.size() + more.size()));
        add(tcp.serverFin(reply.size()));
    }
    return traffic;
}

}  // namespace tovrin::bench
