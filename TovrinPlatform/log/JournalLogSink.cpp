/*
 * Turns a record into a systemd journal entry of four NAME=value fields and sends it. At start-up
 * it picks between the journal and standard error, depending on whether the journal's socket
 * exists. The message text comes from LogLine under this sink's mask, so private values are hashed
 * before they reach the journal.
 */
#include "TovrinPlatform/log/JournalLogSink.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>

#include <systemd/sd-journal.h>

#include "TovrinPlatform/log/LogLine.h"
#include "TovrinPlatform/log/StandardErrorLogSink.h"

namespace tovrin {

int JournalLogSink::priority(LogLevel level) {
    switch (level) {
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::defaultLevel:
            return LOG_NOTICE;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::debug:
            return LOG_DEBUG;
    }
    // Reached only for a value outside the four enumerators, which is then written at notice, like
    // a default line.
    return LOG_NOTICE;
}

std::vector<std::string> JournalLogSink::fields(const LogRecord& record, const LogPrivacyMask& mask) {
    return {
        "MESSAGE=" + LogLine::message(record, mask),
        "PRIORITY=" + std::to_string(priority(record.level)),
        "TOVRIN_SUBSYSTEM=" + std::string(record.subsystem),
        "TOVRIN_CATEGORY=" + std::string(record.category),
    };
}

void JournalLogSink::write(const LogRecord& record) {
    // The vector form takes each field as it is: no value is read as a format.
    const std::vector<std::string> entry = fields(record, mask_);
    // Each iovec points into a string of `entry`, so `entry` must stay alive until the send; the
    // cast drops const only because iovec's base pointer is not const.
    std::vector<iovec> vectors;
    vectors.reserve(entry.size());
    for (const std::string& field : entry) {
        vectors.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    // A line the journal refuses is lost; there is nowhere better to report it.
    (void)sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

std::unique_ptr<LogSink> JournalLogSink::forThisSystem(LogPrivacyMask mask, const char* journalSocket) {
    struct stat status {};
    // A path that is missing, or that exists but is not a socket, falls back to standard error
    // with the same mask.
    if (::stat(journalSocket, &status) == 0 && S_ISSOCK(status.st_mode)) {
        return std::make_unique<JournalLogSink>(mask);
    }
    return std::make_unique<StandardErrorLogSink>(mask);
}

}  // namespace tovrin
