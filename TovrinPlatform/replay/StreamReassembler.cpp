#include "TovrinPlatform/replay/StreamReassembler.h"

#include <algorithm>

namespace tovrin {

void StreamReassembler::start(uint32_t firstSequence) {
    started_ = true;
    firstSequence_ = firstSequence;
    position_ = 0;
    held_.clear();
    heldBytes_ = 0;
}

void StreamReassembler::stopKeepingBytes() {
    keepsBytes_ = false;
    for (auto& [offset, held] : held_) held.bytes = {};
    heldBytes_ = 0;
}

int64_t StreamReassembler::offsetOf(uint32_t sequence) const {
    const uint32_t expected = firstSequence_ + static_cast<uint32_t>(position_);
    return static_cast<int64_t>(position_) + static_cast<int32_t>(sequence - expected);
}

void StreamReassembler::add(uint32_t sequence, std::span<const uint8_t> captured, uint32_t length,
                            Sink sink) {
    if (!started_ || length == 0) return;
    captured = captured.first(std::min<size_t>(captured.size(), length));
    const int64_t offset = offsetOf(sequence);
    const int64_t end = offset + length;
    if (end <= static_cast<int64_t>(position_)) return;  // all of it seen before
    if (offset <= static_cast<int64_t>(position_)) {
        const auto skip = static_cast<uint64_t>(static_cast<int64_t>(position_) - offset);
        const auto bytes = skip < captured.size() ? captured.subspan(skip) : std::span<const uint8_t>{};
        take(position_, bytes, static_cast<uint64_t>(end) - position_, sink);
        drain(sink);
        return;
    }
    if (static_cast<uint64_t>(offset) - position_ > maxAhead) return;
    if (!keepsBytes_) {
        // Only counted: nothing waits for the hole, which is given up at once. Its bytes count as
        // a hole given up later would, and those that come late are old news.
        position_ = static_cast<uint64_t>(offset);
        take(position_, {}, length, sink);
        drain(sink);
        return;
    }
    Held& slot = held_[static_cast<uint64_t>(offset)];
    if (slot.length >= length) return;  // a repeat of what is held
    heldBytes_ -= slot.bytes.size();
    slot.length = length;
    slot.bytes.assign(captured.begin(), captured.end());
    heldBytes_ += slot.bytes.size();
    if (held_.size() > limits_.heldSegments || heldBytes_ > limits_.heldBytes) {
        // The hole has stayed open too long: give it up up to the first held segment.
        position_ = held_.begin()->first;
        drain(sink);
    }
}

void StreamReassembler::flush(Sink sink) {
    while (!held_.empty()) {
        position_ = std::max(position_, held_.begin()->first);
        drain(sink);
    }
}

void StreamReassembler::take(uint64_t offset, std::span<const uint8_t> captured, uint64_t length, Sink sink) {
    if (keepsBytes_ && !captured.empty()) sink(offset, captured);
    // Bytes the capture cut off are passed over: what follows them starts beyond.
    position_ = offset + length;
}

void StreamReassembler::drain(Sink sink) {
    while (!held_.empty() && held_.begin()->first <= position_) {
        auto node = held_.extract(held_.begin());
        const uint64_t offset = node.key();
        Held& held = node.mapped();
        heldBytes_ -= held.bytes.size();
        const uint64_t end = offset + held.length;
        if (end <= position_) continue;
        const uint64_t skip = position_ - offset;
        const auto bytes = skip < held.bytes.size() ? std::span<const uint8_t>(held.bytes).subspan(skip)
                                                    : std::span<const uint8_t>{};
        take(position_, bytes, end - position_, sink);
    }
}

}  // namespace tovrin
