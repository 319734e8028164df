// The QUIC and HTTP readers on the flow path: a QUIC client Initial packet read from scratch (key
// derivation, header protection, payload opening, frames, ClientHello), its parts alone, and an
// HTTP request head.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/AES128.h"
#include "TovrinCore/inspection/HTTPHostParser.h"
#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/inspection/QUICInitialKeys.h"
#include "bench/TestDataFiles.h"

namespace {

using namespace tovrin;

// Every iteration starts from a fresh assembler, so keys are derived each time, as for a new flow.
void quicInitialPacket(benchmark::State& state, const char* file) {
    const auto packet = bench::readHexTestData(file);
    for (auto _ : state) {
        QUICInitialAssembler assembler;
        auto outcome = assembler.consume(packet);
        if (!outcome.isParsed()) state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK_CAPTURE(quicInitialPacket, rfc9001, "rfc9001-client-initial.hex");
BENCHMARK_CAPTURE(quicInitialPacket, rfc9369, "rfc9369-client-initial.hex");

void quicInspection(benchmark::State& state) {
    const auto packet = bench::readHexTestData("rfc9001-client-initial.hex");
    for (auto _ : state) benchmark::DoNotOptimize(OutboundInspector::quic(packet));
}
BENCHMARK(quicInspection);

void quicKeyDerivation(benchmark::State& state) {
    const std::vector<uint8_t> id = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    for (auto _ : state) benchmark::DoNotOptimize(QUICInitialKeys::make(QUICInitialKeys::Version::v1, id));
}
BENCHMARK(quicKeyDerivation);

// Header protection as every packet needs it: the key expanded and one block encrypted, on each
// engine (the processor's AES instructions are skipped where it has none).
void aesBlock(benchmark::State& state, AES128::Engine engine) {
    if (!AES128::runs(engine)) {
        state.SkipWithError("no AES instructions");
        return;
    }
    std::vector<uint8_t> key(16, 7);
    std::vector<uint8_t> block(16, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.data());
        auto cipher = AES128::fromKey(key, engine);
        auto mask = cipher->encrypt(block, engine);
        benchmark::DoNotOptimize(mask);
    }
}
BENCHMARK_CAPTURE(aesBlock, table, AES128::Engine::table);
BENCHMARK_CAPTURE(aesBlock, processor, AES128::Engine::processor);

void httpHost(benchmark::State& state) {
    const std::string request =
        "GET /search?q=tovrin HTTP/1.1\r\n"
        "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15\r\n"
        "Accept: text/html,application/xhtml+xml\r\n"
        "Accept-Language: en-GB,en;q=0.9\r\n"
        "Host: www.example.com\r\n"
        "Connection: keep-alive\r\n\r\n";
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
    for (auto _ : state) {
        auto outcome = HTTPHostParser::parse(bytes);
        if (!outcome.isParsed()) state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(httpHost);

}  // namespace
