#pragma once

// Synthetic traffic for the replay benchmarks: four of five flows are TLS connections (handshake,
// a 517-byte ClientHello, a reply, more data, FINs), one of five a DNS lookup and its answer, each
// from its own local address and naming a host of its own, as real traffic does (a name the flow
// path has not met before is hashed, looked up and recorded anew); flow i leaves from local port
// 20000 + i % localPorts (flows of one port can be given one app).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "bench/TestDataFiles.h"

namespace tovrin::bench {

using Bytes = std::vector<uint8_t>;

// The host named by flow i: distinct for every flow, of varied lengths, as names of real sites.
inline std::string hostOfFlow(int i) {
    static constexpr const char* labels[] = {"www", "api", "cdn", "static", "img", "edge", "login", "m"};
    return std::string(labels[i % 8]) + "." + std::to_string(i) + "-site" + std::to_string(i % 977) +
           (i % 3 == 0 ? ".example.com" : ".example.org");
}

namespace traffic_detail {

inline size_t numberAt(const Bytes& bytes, size_t at, size_t width) {
    if (at + width > bytes.size()) throw std::runtime_error("the captured ClientHello ends early");
    size_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
    return value;
}

inline void putNumber(Bytes& bytes, size_t at, size_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

}  // namespace traffic_detail

// A captured ClientHello record (one server name, a padding extension after it) sending `host`
// instead: its padding gives or takes the difference, as the client pads its hello to one size,
// so that every length outside the two extensions stays as captured.
inline Bytes helloNaming(const Bytes& captured, std::string_view host) {
    using traffic_detail::numberAt;
    size_t at = 5 + 4 + 2 + 32;           // record and handshake headers, version, random
    at += 1 + numberAt(captured, at, 1);  // session id
    at += 2 + numberAt(captured, at, 2);  // cipher suites
    at += 1 + numberAt(captured, at, 1);  // compression methods
    const size_t end = at + 2 + numberAt(captured, at, 2);
    at += 2;
    size_t nameExtension = 0, padding = 0;
    for (; at + 4 <= end; at += 4 + numberAt(captured, at + 2, 2)) {
        if (numberAt(captured, at, 2) == 0) nameExtension = at;
        if (numberAt(captured, at, 2) == 21) padding = at;
    }
    if (nameExtension == 0 || padding < nameExtension)
        throw std::runtime_error("the ClientHello cannot be renamed");
    // The extension holds a list of one host_name entry: list length, type 0, name length, name.
    const size_t oldName = numberAt(captured, nameExtension + 7, 2);
    const size_t paddingBytes = numberAt(captured, padding + 2, 2);
    if (oldName + paddingBytes < host.size())
        throw std::runtime_error("the host does not fit the ClientHello");
    Bytes hello(captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(nameExtension + 9));
    hello.insert(hello.end(), host.begin(), host.end());
    hello.insert(hello.end(), captured.begin() + static_cast<std::ptrdiff_t>(nameExtension + 9 + oldName),
                 captured.begin() + static_cast<std::ptrdiff_t>(padding + 4));
    const size_t newPadding = oldName + paddingBytes - host.size();
    hello.insert(hello.end(), newPadding, 0);
    hello.insert(hello.end(), captured.begin() + static_cast<std::ptrdiff_t>(padding + 4 + paddingBytes),
                 captured.end());
    traffic_detail::putNumber(hello, nameExtension + 2, host.size() + 5);
    traffic_detail::putNumber(hello, nameExtension + 4, host.size() + 3);
    traffic_detail::putNumber(hello, nameExtension + 7, host.size());
    const size_t movedPadding = padding + host.size() - oldName;
    traffic_detail::putNumber(hello, movedPadding + 2, newPadding);
    return hello;
}

// A DNS query for the host's address (id, recursion desired) and its answer of two addresses, as
// a resolver sends them.
inline std::pair<Bytes, Bytes> lookupOf(std::string_view host, uint16_t id) {
    Bytes question;
    size_t start = 0;
    while (start <= host.size()) {
        const size_t dot = std::min(host.find('.', start), host.size());
        question.push_back(static_cast<uint8_t>(dot - start));
        question.insert(question.end(), host.begin() + static_cast<std::ptrdiff_t>(start),
                        host.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    question.insert(question.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
    const auto header = [&](uint8_t flags1, uint8_t flags2, uint8_t answers) {
        Bytes message{static_cast<uint8_t>(id >> 8),
                      static_cast<uint8_t>(id),
                      flags1,
                      flags2,
                      0,
                      1,
                      0,
                      answers,
                      0,
                      0,
                      0,
                      0};
        message.insert(message.end(), question.begin(), question.end());
        return message;
    };
    Bytes query = header(0x01, 0x00, 0);
    Bytes answer = header(0x81, 0x80, 2);
    for (const uint8_t last : {21, 22}) {
        // The name by a pointer to the question, type A, class IN, TTL 600, 192.0.2.x.
        answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x02, 0x58, 0, 4, 192, 0, 2, last});
    }
    return {std::move(query), std::move(answer)};
}

struct Traffic {
    std::vector<std::pair<double, Bytes>> packets;
};

inline Traffic makeTraffic(int flowCount, int localPorts = 40000) {
    const Bytes capturedHello = readTestData("tls/clienthello-curl.bin");
    const Bytes reply(1400, 'r'), more(600, 'm');
    const PacketBuilder builder;
    Traffic traffic;
    double time = 0;
    auto add = [&](Bytes frame) { traffic.packets.emplace_back(time += 0.0001, std::move(frame)); };
    for (int i = 0; i < flowCount; ++i) {
        const std::string local = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
        const uint16_t port = static_cast<uint16_t>(20000 + i % localPorts);
        const std::string host = hostOfFlow(i);
        if (i % 5 == 4) {
            const auto [query, answer] = lookupOf(host, static_cast<uint16_t>(i));
            const PacketBuilder::Endpoint from{local, port}, resolver{"192.0.2.53", 53};
            add(builder.udp(from, resolver, query));
            add(builder.udp(resolver, from, answer));
            continue;
        }
        const Bytes hello = helloNaming(capturedHello, host);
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
