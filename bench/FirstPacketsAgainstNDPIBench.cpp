// The first packet of a flow read for its server name by our inspector and by nDPI's detection,
// side by side on the same packets in the same run: QUIC client Initials and TLS ClientHellos.
//
// Each iteration times a batch of packets through our inspector (OutboundInspector::quic or ::tls,
// the flow path's entry, given the UDP or TCP payload) and then the same batch through nDPI
// (ndpi_detection_process_packet, given the IPv4 packet around that payload, a fresh flow per
// packet). Batches alternate, so a machine whose load changes during the run slows both alike.
// Counters: ours and nDPI in nanoseconds per packet, and ratio = nDPI / ours (aims: at least 2.5
// for QUIC, about 55 for TLS). Both readers must find the expected name or the case fails.
//
// nDPI is only a peer here: this program is built only when its development package is present.
#include <benchmark/benchmark.h>

extern "C" {
#include <ndpi/ndpi_api.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "bench/TestDataFiles.h"
#include "tests/support/QUICProtector.h"

namespace {

using namespace tovrin;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int batch = 32;

// The curl ClientHello in a client Initial of its own, padded to 1200 bytes as clients do.
Bytes sealedCurlInitial() {
    const Bytes record = bench::readTestData("tls/clienthello-curl.bin");
    test::InitialPacket packet;
    packet.payload = test::cryptoFrame(0, std::span(record).subspan(5));
    const size_t overhead = packet.protect().size();
    packet.payload.resize(packet.payload.size() + (1200 - overhead), 0);
    return packet.protect();
}

enum class Transport { udp, tcp };

// The payload in an IPv4 packet from 10.0.0.2:50000 to 93.184.216.34:443.
Bytes ipv4Packet(const Bytes& payload, Transport transport) {
    const bool tcp = transport == Transport::tcp;
    const size_t total = 20 + (tcp ? 20 : 8) + payload.size();
    Bytes packet = {0x45,
                    0,
                    static_cast<uint8_t>(total >> 8),
                    static_cast<uint8_t>(total),
                    0,
                    1,
                    0x40,
                    0,
                    64,
                    static_cast<uint8_t>(tcp ? 6 : 17),
                    0,
                    0,
                    10,
                    0,
                    0,
                    2,
                    93,
                    184,
                    216,
                    34};
    if (tcp) {
        // Sequence 1, acknowledgement 1, header of 20 bytes, PSH and ACK.
        packet.insert(packet.end(),
                      {0xC3, 0x50, 0x01, 0xBB, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0});
    } else {
        const size_t length = 8 + payload.size();
        packet.insert(packet.end(), {0xC3, 0x50, 0x01, 0xBB, static_cast<uint8_t>(length >> 8),
                                     static_cast<uint8_t>(length), 0, 0});
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

struct DetectionModuleFree {
    void operator()(ndpi_detection_module_struct* module) const { ndpi_exit_detection_module(module); }
};

// nDPI's detection module with every protocol enabled, made once.
ndpi_detection_module_struct* detectionModule() {
    static const std::unique_ptr<ndpi_detection_module_struct, DetectionModuleFree> module = [] {
        std::unique_ptr<ndpi_detection_module_struct, DetectionModuleFree> made(
            ndpi_init_detection_module(ndpi_no_prefs));
        if (!made) throw std::runtime_error("nDPI did not start");
        NDPI_PROTOCOL_BITMASK all;
        NDPI_BITMASK_SET_ALL(all);
        ndpi_set_protocol_detection_bitmask2(made.get(), &all);
        ndpi_finalize_initialization(made.get());
        return made;
    }();
    return module.get();
}

struct Case {
    Bytes payload;
    Transport transport;
    std::string name;  // the server name both must find
};

SNIInspection inspect(const Case& c) {
    return c.transport == Transport::udp ? OutboundInspector::quic(c.payload)
                                         : OutboundInspector::tls(c.payload);
}

// nDPI's detection of one packet on a fresh flow; the name it found.
std::string detect(ndpi_detection_module_struct* module, ndpi_flow_struct* flow, const Bytes& packet) {
    std::memset(flow, 0, SIZEOF_FLOW_STRUCT);
    ndpi_detection_process_packet(module, flow, packet.data(), static_cast<unsigned short>(packet.size()),
                                  1000);
    std::string name = flow->host_server_name;
    ndpi_free_flow_data(flow);
    return name;
}

void firstPacket(benchmark::State& state, const Case& c) {
    ndpi_detection_module_struct* module = detectionModule();
    const Bytes packet = ipv4Packet(c.payload, c.transport);
    std::unique_ptr<ndpi_flow_struct, decltype(&std::free)> flow(
        static_cast<ndpi_flow_struct*>(std::calloc(1, SIZEOF_FLOW_STRUCT)), &std::free);

    const auto ours = inspect(c);
    if (!ours.isFound() || ours.name() != c.name) return state.SkipWithError("our inspector missed the name");
    if (detect(module, flow.get(), packet) != c.name) return state.SkipWithError("nDPI missed the name");

    Clock::duration oursTime{}, peerTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(inspect(c));
        const auto middle = Clock::now();
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(detect(module, flow.get(), packet));
        const auto end = Clock::now();
        oursTime += middle - start;
        peerTime += end - middle;
    }
    const double packets = static_cast<double>(state.iterations()) * batch;
    const double oursNs = std::chrono::duration<double, std::nano>(oursTime).count() / packets;
    const double peerNs = std::chrono::duration<double, std::nano>(peerTime).count() / packets;
    state.counters["ours_ns"] = oursNs;
    state.counters["nDPI_ns"] = peerNs;
    state.counters["ratio"] = peerNs / oursNs;
}

// The cases are made when their benchmark first runs, so that a missing file is reported by it.
Case quicRFC9001() {
    return {bench::readHexTestData("rfc9001-client-initial.hex"), Transport::udp, "example.com"};
}
Case quicCurlHello() {
    return {sealedCurlInitial(), Transport::udp, "www.example.org"};
}
Case tlsCapture(const char* file, const char* name) {
    return {bench::readTestData(std::string("tls/") + file), Transport::tcp, name};
}

void firstPacketOf(benchmark::State& state, Case (*make)()) {
    try {
        firstPacket(state, make());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// nDPI 4.2 predates QUIC version 2's final number, so only version 1 Initials are compared.
BENCHMARK_CAPTURE(firstPacketOf, quic_rfc9001, quicRFC9001);
BENCHMARK_CAPTURE(firstPacketOf, quic_curl_hello, quicCurlHello);
BENCHMARK_CAPTURE(firstPacketOf, tls_curl,
                  [] { return tlsCapture("clienthello-curl.bin", "www.example.org"); });
BENCHMARK_CAPTURE(firstPacketOf, tls_openssl,
                  [] { return tlsCapture("clienthello-openssl-s_client.bin", "example.com"); });
BENCHMARK_CAPTURE(firstPacketOf, tls_gnutls,
                  [] { return tlsCapture("clienthello-gnutls-cli.bin", "example.net"); });
BENCHMARK_CAPTURE(firstPacketOf, tls_large,
                  [] { return tlsCapture("clienthello-openssl-large.bin", "large.example.com"); });

}  // namespace
