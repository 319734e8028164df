// Reading server names and DNS answers as the flow path does: a real ClientHello as a stream and
// as a handshake message, and a resolver's answer with compression pointers and a CNAME chain.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "TovrinCore/inspection/TLSClientHelloParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Resolves the name against the folder holding this source file as compiled, so the data is found
// wherever the benchmark is run from. It throws when the file cannot be opened and otherwise
// returns every byte of it.
Bytes testData(const char* name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "../tests/data" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file is parsed as it arrived on the wire, record header included. The bytes-per-second
// figure counts the whole stream once per iteration.
void parseStream(benchmark::State& state, const char* file) {
    const Bytes stream = testData(file);
    for (auto _ : state) {
        auto outcome = tovrin::TLSClientHelloParser::parse(stream);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK_CAPTURE(parseStream, curl, "tls/clienthello-curl.bin");
BENCHMARK_CAPTURE(parseStream, openssl, "tls/clienthello-openssl-s_client.bin");
BENCHMARK_CAPTURE(parseStream, large, "tls/clienthello-openssl-large.bin");

void parseStreamInRecords(benchmark::State& state) {
    // The large ClientHello re-framed into 512-byte records: the gathering path.
    const Bytes message = [] {
        Bytes stream = testData("tls/clienthello-openssl-large.bin");
        // Drops the 5-byte record header at the start of the file, leaving the bytes that are
        // re-framed below.
        return Bytes(stream.begin() + 5, stream.end());
    }();
    Bytes stream;
    // Each chunk of up to 512 bytes is given its own record header. A 1,300-byte message, for
    // example, becomes records of 512, 512 and 276 bytes.
    for (size_t offset = 0; offset < message.size(); offset += 512) {
        const size_t length = std::min<size_t>(512, message.size() - offset);
        // The header is content type 22 (handshake), version bytes 3 and 1, then the length as two
        // big-endian bytes. A length of 276 gives the high byte 1 and the low byte 20.
        stream.insert(stream.end(),
                      {22, 3, 1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        stream.insert(stream.end(), message.begin() + offset, message.begin() + offset + length);
    }
    for (auto _ : state) {
        auto outcome = tovrin::TLSClientHelloParser::parse(stream);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(parseStreamInRecords);

void parseHandshakeMessage(benchmark::State& state) {
    const Bytes stream = testData("tls/clienthello-curl.bin");
    // The span skips the record header and only views the bytes in `stream`, which lives for the
    // whole loop.
    const std::span<const uint8_t> message(stream.data() + 5, stream.size() - 5);
    for (auto _ : state) {
        auto outcome = tovrin::TLSClientHelloParser::parseHandshakeMessage(message);
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(parseHandshakeMessage);

// Only the time per parse is reported, with no byte rate.
void parseDNSResponse(benchmark::State& state, const char* file) {
    const Bytes message = testData(file);
    for (auto _ : state) {
        auto response = tovrin::DNSResponseParser::parse(message);
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK_CAPTURE(parseDNSResponse, a, "dns/www-a.bin");
BENCHMARK_CAPTURE(parseDNSResponse, cnameChain, "dns/cname-chain-a.bin");
BENCHMARK_CAPTURE(parseDNSResponse, twoAddresses, "dns/multi-a.bin");

}  // namespace
