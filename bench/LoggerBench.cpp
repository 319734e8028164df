// What logging and signposts cost the flow path: a line whose level is off (one atomic load is
// the aim), the verdict line when info logging is on (formatting and hashing of two private
// values), a signpost interval with no tracer attached, and the clock readings of a decision.
#include <benchmark/benchmark.h>

#include <string>

#include "TovrinFilter/LogHandles.h"
#include "TovrinPlatform/log/LogLine.h"
#include "TovrinPlatform/system/Clock.h"

namespace {

using namespace tovrin;

// Formats every line as a real sink would, then drops it.
class FormattingSink final : public LogSink {
  public:
    void write(const LogRecord& record) override { benchmark::DoNotOptimize(LogLine::message(record, mask_)); }

  private:
    LogPrivacyMask mask_ = LogPrivacyMask::random(false);
};

constexpr auto verdictFormat =
    "%{public}s app=%{public}s domain=%{private,mask.hash}s via=%{public}s addr=%{private,mask.hash}s "
    "port=%{public}hu";

void BM_DebugLineSwitchedOff(benchmark::State& state) {
    FormattingSink sink;
    LogHandles log(sink);
    int64_t offset = 0;
    for (auto _ : state) {
        log.flowLogger.debug("outbound data offset=%{public}ld bytes=%{public}ld tcp=%{bool,public}d", offset, 1460,
                             true);
        benchmark::DoNotOptimize(++offset);
    }
}
BENCHMARK(BM_DebugLineSwitchedOff);

void BM_VerdictLineSwitchedOn(benchmark::State& state) {
    FormattingSink sink;
    LogHandles log(sink, LogSettings::parse("flow=info", ""));
    const std::string app = "team:ABCDE12345:com.example.browser";
    const std::string domain = "tracker.ads.example.com";
    const std::string address = "203.0.113.7";
    for (auto _ : state) {
        log.flowLogger.info(verdictFormat, "BLOCK", app, domain, "tls", address, uint16_t{443});
    }
}
BENCHMARK(BM_VerdictLineSwitchedOn);

void BM_SignpostIntervalWithoutTracer(benchmark::State& state) {
    FormattingSink sink;
    LogHandles log(sink);
    for (auto _ : state) {
        const auto interval = log.verdictSignposter.interval("newFlow");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SignpostIntervalWithoutTracer);

void BM_ClockReadingsOfADecision(benchmark::State& state) {
    const Clock& clock = Clock::system();
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.now());
        benchmark::DoNotOptimize(clock.uptimeSeconds());
    }
}
BENCHMARK(BM_ClockReadingsOfADecision);

}  // namespace
