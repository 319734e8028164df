#pragma once

// Synthetic traffic for the replay benchmarks, shaped as a busy desktop's: a flow begins every
// millisecond and its packets follow a 20 ms round trip, so some ninety connections are open at
// once and their packets interleave. Each flow names a host of its own, as real traffic does (a
// name the flow path has not met before is hashed, looked up and recorded anew). Of every 20 flows:
// - 15 are TLS connections with the payloads of a real curl exchange with openssl s_server
//   (tests/data/capture/loopback.pcapng): the handshake, the captured curl ClientHello naming the
//   flow's host, the server's real first answer (its ServerHello, ChangeCipherSpec and encrypted
//   flight, 1,341 bytes), the client's Finished and request, the server's two session tickets,
//   close_notify both ways and FINs;
// - 4 are DNS lookups of the flow's host and their answers;
// - 1 is a QUIC connection: the client's Initial (the same ClientHello, sealed under a connection
//   ID of its own and padded to 1,200 bytes), the server's Initial (its ServerHello, under the ID
//   it chose) with a Handshake packet in one datagram, the client's Handshake packet, then 48
//   short-header datagrams: 32 of 1,200 bytes from the server and 16 acknowledgements.
// Flow i leaves from local port 20000 + i % localPorts (flows of one port can be given one app).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TovrinPlatform/testing/PacketBuilder.h"
#include "TovrinPlatform/testing/TCPConversation.h"
#include "bench/TestDataFiles.h"
#include "tests/support/QUICProtector.h"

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
        const uint8_t fixed[12] = {static_cast<uint8_t>(id >> 8),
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
        // Sized once and filled, rather than grown by an insert (whose reallocation GCC 12 warns of).
        Bytes message(sizeof fixed + question.size());
        std::copy(std::begin(fixed), std::end(fixed), message.begin());
        std::copy(question.begin(), question.end(), message.begin() + sizeof fixed);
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

namespace traffic_detail {

constexpr double flowSpacing = 0.001;
constexpr double roundTrip = 0.020;
constexpr double back = 0.0001;  // between packets one side sends in a row

// A flow's packets, each at its time from the flow's start.
using FlowPackets = std::vector<std::pair<double, Bytes>>;

// Eight bytes naming flow i, different for each purpose.
inline Bytes connectionID(int i, uint8_t purpose) {
    Bytes id{purpose, 0x51};
    for (int shift = 40; shift >= 0; shift -= 8)
        id.push_back(static_cast<uint8_t>(static_cast<uint64_t>(i) >> shift));
    return id;
}

struct Samples {
    Bytes clientHello = readTestData("tls/clienthello-curl.bin");
    Bytes serverFlight = readTestData("tls/serverflight-openssl-s_server.bin");
};

inline FlowPackets tlsFlow(const PacketBuilder& builder, const PacketBuilder::Endpoint& local, int i,
                           const Bytes& hello, const Bytes& serverFlight) {
    const TCPConversation tcp(builder, local, {"192.0.2.10", 443}, 1000u * static_cast<uint32_t>(i),
                              7u * static_cast<uint32_t>(i));
    // The sizes of the captured exchange after the server's first answer.
    const Bytes finished(80, 0x17), request(106, 0x17), ticket(255, 0x17), closeNotify(24, 0x15);
    FlowPackets packets;
    double at = 0;
    const auto add = [&](double after, Bytes frame) { packets.emplace_back(at += after, std::move(frame)); };
    uint64_t client = 0, server = 0;
    add(0, tcp.syn());
    add(roundTrip, tcp.synAck());
    add(back, tcp.ack());
    add(back, tcp.client(client, hello));
    client += hello.size();
    add(roundTrip, tcp.server(server, serverFlight));
    server += serverFlight.size();
    for (const Bytes* bytes : {&finished, &request}) {
        add(back, tcp.client(client, *bytes));
        client += bytes->size();
    }
    for (const Bytes* bytes : {&ticket, &ticket, &closeNotify}) {
        add(roundTrip, tcp.server(server, *bytes));
        server += bytes->size();
    }
    add(back, tcp.client(client, closeNotify));
    client += closeNotify.size();
    add(back, tcp.clientFin(client));
    add(roundTrip, tcp.serverFin(server));
    return packets;
}

inline FlowPackets dnsFlow(const PacketBuilder& builder, const PacketBuilder::Endpoint& local, int i,
                           std::string_view host) {
    const auto [query, answer] = lookupOf(host, static_cast<uint16_t>(i));
    const PacketBuilder::Endpoint resolver{"192.0.2.53", 53};
    return {{0, builder.udp(local, resolver, query)}, {roundTrip, builder.udp(resolver, local, answer)}};
}

// A QUIC version 1 Initial sealed as its sender seals it, padded to at least `size` bytes.
inline Bytes sealedInitial(test::InitialPacket packet, size_t size) {
    const size_t sealed = packet.protect().size();
    if (sealed < size) packet.payload.resize(packet.payload.size() + (size - sealed), 0);
    return packet.protect();
}

// A 1-RTT packet: a short header to the connection ID, a four-byte packet number and opaque
// protected bytes, `size` in all.
inline Bytes shortHeaderPacket(const Bytes& destination, uint32_t number, size_t size) {
    Bytes packet{0x43};
    packet.insert(packet.end(), destination.begin(), destination.end());
    test::put(packet, number, 4);
    for (size_t at = packet.size(); at < size; ++at) packet.push_back(static_cast<uint8_t>(at * 31 + number));
    return packet;
}

// A packet with every default, copied for each one made: GCC 12's optimizer takes the default
// connection IDs of a packet built in place in a long function for uninitialized bytes.
inline const test::InitialPacket& blankInitial() {
    static const test::InitialPacket blank;
    return blank;
}

inline FlowPackets quicFlow(const PacketBuilder& builder, const PacketBuilder::Endpoint& local, int i,
                            const Bytes& hello, const Bytes& serverFlight) {
    const PacketBuilder::Endpoint server{"192.0.2.30", 443};
    const Bytes picked = connectionID(i, 0xC1), client = connectionID(i, 0xC2),
                chosen = connectionID(i, 0x5E);
    // The handshake messages alone, without their records' headers: the ClientHello's record is
    // one message, the server's first record its ServerHello.
    const auto message = [](const Bytes& record) {
        const size_t length = size_t{record[3]} << 8 | record[4];
        return std::span<const uint8_t>(record).subspan(5, length);
    };

    test::InitialPacket initial = blankInitial();
    initial.destination = picked;
    initial.source = client;
    initial.payload = test::cryptoFrame(0, message(hello));
    test::InitialPacket answer = blankInitial();
    answer.sender = QUICInitialKeys::Sender::server;
    answer.keysFrom = picked;
    answer.destination = client;
    answer.source = chosen;
    answer.payload = test::join({test::ackFrame(0), test::cryptoFrame(0, message(serverFlight))});
    Bytes serverFirst = sealedInitial(answer, 0);
    const Bytes handshake =
        test::otherLongHeaderPacket(2, 1200 - serverFirst.size() - 20, QUICInitialKeys::v1Number, client);
    serverFirst.insert(serverFirst.end(), handshake.begin(), handshake.end());

    FlowPackets packets;
    double at = 0;
    const auto add = [&](double after, Bytes frame) { packets.emplace_back(at += after, std::move(frame)); };
    add(0, builder.udp(local, server, sealedInitial(initial, 1200)));
    add(roundTrip, builder.udp(server, local, serverFirst));
    add(back,
        builder.udp(local, server, test::otherLongHeaderPacket(2, 60, QUICInitialKeys::v1Number, chosen)));
    for (uint32_t number = 0; number < 32; ++number) {
        add(roundTrip / 40, builder.udp(server, local, shortHeaderPacket(client, number, 1200)));
        if (number % 2) add(back, builder.udp(local, server, shortHeaderPacket(chosen, number / 2, 40)));
    }
    return packets;
}

}  // namespace traffic_detail

// Calls sink(time, frame) for each packet of the traffic of flowCount flows, in time order.
template <class Sink>
void forEachPacket(int flowCount, int localPorts, Sink&& sink) {
    using namespace traffic_detail;
    const Samples samples;
    const PacketBuilder builder;
    // Packets of the flows begun so far that are still to come, earliest on top; those before the
    // next flow's start are given out before it begins, so that few wait at any time.
    struct Waiting {
        double at;
        uint64_t order;
        Bytes frame;
        bool operator>(const Waiting& other) const {
            return at != other.at ? at > other.at : order > other.order;
        }
    };
    std::vector<Waiting> waiting;
    uint64_t order = 0;
    const auto giveOutUntil = [&](double until) {
        while (!waiting.empty() && waiting.front().at <= until) {
            std::pop_heap(waiting.begin(), waiting.end(), std::greater<>{});
            sink(waiting.back().at, waiting.back().frame);
            waiting.pop_back();
        }
    };
    for (int i = 0; i < flowCount; ++i) {
        const double start = flowSpacing * (i + 1);
        giveOutUntil(start);
        const std::string local = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
        const PacketBuilder::Endpoint from{local, static_cast<uint16_t>(20000 + i % localPorts)};
        const std::string host = hostOfFlow(i);
        FlowPackets packets;
        if (i % 20 == 19) {
            packets =
                quicFlow(builder, from, i, helloNaming(samples.clientHello, host), samples.serverFlight);
        } else if (i % 5 == 4) {
            packets = dnsFlow(builder, from, i, host);
        } else {
            packets = tlsFlow(builder, from, i, helloNaming(samples.clientHello, host), samples.serverFlight);
        }
        for (auto& [after, frame] : packets) {
            waiting.push_back({start + after, order++, std::move(frame)});
            std::push_heap(waiting.begin(), waiting.end(), std::greater<>{});
        }
    }
    giveOutUntil(std::numeric_limits<double>::infinity());
}

struct Traffic {
    std::vector<std::pair<double, Bytes>> packets;
};

inline Traffic makeTraffic(int flowCount, int localPorts = 40000) {
    Traffic traffic;
    forEachPacket(flowCount, localPorts,
                  [&](double time, const Bytes& frame) { traffic.packets.emplace_back(time, frame); });
    return traffic;
}

}  // namespace tovrin::bench
