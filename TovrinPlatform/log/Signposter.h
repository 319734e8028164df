#pragma once

#include <string>

#include <sys/sdt.h>

#include "TovrinPlatform/log/SignpostSink.h"

namespace tovrin {

// A signpost handle of one subsystem and category: it marks the beginning and end of named
// intervals so that a tracer can time them. Each edge is a USDT probe (provider "tovrin", probes
// "interval_begin" and "interval_end", arguments subsystem, category and name as C strings),
// which is a single no-op instruction until a tracer such as bpftrace or perf attaches. Every
// interval shares one id, so intervals of one name are told apart by their thread only.
//
// A signposter given a SignpostSink (tests) also reports every edge to it.
class Signposter {
  public:
    Signposter(std::string subsystem, std::string category, SignpostSink* sink = nullptr)
        : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(sink) {}

    Signposter(const Signposter&) = delete;
    Signposter& operator=(const Signposter&) = delete;

    // `name` is a static text such as "newFlow".
    void beginInterval(const char* name) const noexcept {
        STAP_PROBE3(tovrin, interval_begin, subsystem_.c_str(), category_.c_str(), name);
        if (sink_ != nullptr) report(SignpostSink::Edge::begin, name);
    }
    void endInterval(const char* name) const noexcept {
        STAP_PROBE3(tovrin, interval_end, subsystem_.c_str(), category_.c_str(), name);
        if (sink_ != nullptr) report(SignpostSink::Edge::end, name);
    }

    // An interval that ends when this value goes out of scope, on every path.
    class Interval {
      public:
        Interval(const Signposter& signposter, const char* name) noexcept
            : signposter_(signposter), name_(name) {
            signposter_.beginInterval(name_);
        }
        ~Interval() { signposter_.endInterval(name_); }
        Interval(const Interval&) = delete;
        Interval& operator=(const Interval&) = delete;

      private:
        const Signposter& signposter_;
        const char* name_;
    };
    [[nodiscard]] Interval interval(const char* name) const noexcept { return Interval(*this, name); }

  private:
    void report(SignpostSink::Edge edge, const char* name) const noexcept;

    std::string subsystem_;
    std::string category_;
    SignpostSink* sink_;
};

}  // namespace tovrin
