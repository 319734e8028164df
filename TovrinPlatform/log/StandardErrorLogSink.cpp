/*
 * Formats each record as one line and writes it to the descriptor, continuing after partial writes
 * until every byte is out.
 */
#include "TovrinPlatform/log/StandardErrorLogSink.h"

#include <cerrno>

#include "TovrinPlatform/log/LogLine.h"

namespace tovrin {

std::string StandardErrorLogSink::line(const LogRecord& record, const LogPrivacyMask& mask) {
    std::string text = "[";
    text += record.subsystem;
    text += ':';
    text += record.category;
    text += "] ";
    text += logLevelName(record.level);
    text += ": ";
    text += LogLine::message(record, mask);
    text += '\n';
    return text;
}

void StandardErrorLogSink::write(const LogRecord& record) {
    const std::string text = line(record, mask_);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(descriptor_, text.data() + written, text.size() - written);
        // A write interrupted by a signal is retried, and a short write resumes from the offset it
        // reached.
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or a write of zero bytes, drops the rest of the line.
        if (n <= 0) return;  // nowhere else to report a lost line
        written += static_cast<size_t>(n);
    }
}

}  // namespace tovrin
