/*
 * Records log lines and signposts in vectors guarded by one mutex, and hands tests copies of them.
 * Each line becomes an Entry that owns its strings and holds the masked message, built before the
 * lock is taken, so formatting never holds the lock.
 */
#include "TovrinPlatform/testing/CapturingLogSink.h"

#include "TovrinPlatform/log/LogLine.h"

namespace tovrin {

void CapturingLogSink::write(const LogRecord& record) {
    Entry entry{record.level, std::string(record.subsystem), std::string(record.category),
                std::string(record.format), {}, LogLine::message(record, mask_)};
    // Each value keeps its privacy mark and its unmasked text or number next to the masked
    // message, so a test can compare the two.
    for (const LogArgument& argument : record.arguments) {
        entry.values.push_back(
            Value{argument.placeholder.kind, argument.placeholder.privacy, std::string(argument.text), argument.number});
    }
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// The subsystem is discarded; a signpost keeps only its edge, category and name.
void CapturingLogSink::signpost(Edge edge, std::string_view, std::string_view category, std::string_view name) {
    std::lock_guard lock(mutex_);
    signposts_.push_back(Signpost{edge, std::string(category), std::string(name)});
}

// Returns a copy, so a test can inspect it while other threads keep logging.
std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const Entry& entry : entries_) messages.push_back(entry.message);
    return messages;
}

std::vector<CapturingLogSink::Signpost> CapturingLogSink::signposts() const {
    std::lock_guard lock(mutex_);
    return signposts_;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    signposts_.clear();
}

}  // namespace tovrin
