#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TovrinPlatform/log/LogFormat.h"
#include "TovrinPlatform/log/LogLevel.h"
#include "TovrinPlatform/log/LogPrivacyMask.h"
#include "TovrinPlatform/log/LogSink.h"
#include "TovrinPlatform/log/SignpostSink.h"

namespace tovrin {

// A sink for tests that keeps every line and signpost it receives: the level, category and
// static format of each line, each value with its kind and privacy mark, and the message as a
// real sink would write it (private values masked), so tests can assert exact lines and that
// no private value reached the text. Safe to use from several threads.
class CapturingLogSink final : public LogSink, public SignpostSink {
  public:
    struct Value {
        LogValueKind kind;
        LogPrivacy privacy;
        std::string text;    // for text values
        int64_t number = 0;  // for the others
    };
    struct Entry {
        LogLevel level;
        std::string subsystem;
        std::string category;
        std::string format;
        std::vector<Value> values;
        std::string message;
    };
    struct Signpost {
        Edge edge;
        std::string category;
        std::string name;
        friend bool operator==(const Signpost&, const Signpost&) = default;
    };

    explicit CapturingLogSink(LogPrivacyMask mask = LogPrivacyMask::random(false)) : mask_(mask) {}

    void write(const LogRecord& record) override;
    void signpost(Edge edge, std::string_view subsystem, std::string_view category,
                  std::string_view name) override;

    std::vector<Entry> entries() const;
    // The messages as written, in order.
    std::vector<std::string> messages() const;
    std::vector<Signpost> signposts() const;
    void clear();

  private:
    LogPrivacyMask mask_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<Signpost> signposts_;
};

}  // namespace tovrin
