/*
 * Tracks what the filter has seen of each direction of a replayed flow. Each Direction keeps
 * passed_ (bytes let through), shown_ (bytes delivered to the filter), limit_ (the end of the
 * window the filter asked to see) and the held chunks not yet shown. keep stores arriving bytes
 * and next builds a delivery from them. markShown and passAndPeek move the offsets forward and
 * discard what lies behind. Once neither direction filters, settle passes the whole flow.
 */
#include "TovrinPlatform/ReplayFlow.h"

#include <algorithm>
#include <limits>

namespace tovrin {

namespace {

// A window's end: a filter that asks to see "everything" must not wrap it around.
uint64_t saturatingSum(uint64_t a, uint64_t b) {
    // For example, a = 100 and b = the maximum would wrap to 99; here the result stays at the
    // maximum.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

void ReplayFlow::Direction::startFiltering(uint64_t peek) {
    // A zero peek means the filter wants nothing more of this direction, so its held bytes are
    // released.
    if (peek == 0) {
        stopFiltering();
        return;
    }
    filtering_ = true;
    // The window counts from bytes already passed: passed 500 and peek 100 give limit 600.
    limit_ = saturatingSum(passed_, peek);
}

void ReplayFlow::Direction::stopFiltering() {
    filtering_ = false;
    held_.clear();
    heldBytes_ = 0;
    stream.stopKeepingBytes();
}

void ReplayFlow::Direction::keep(uint64_t offset, std::span<const uint8_t> bytes, size_t cap) {
    // Nothing is held while not filtering, and a chunk that would exceed the cap is skipped whole
    // rather than cut to fit.
    if (!filtering_ || bytes.empty() || heldBytes_ + bytes.size() > cap) return;
    if (offset < shown_) {  // already shown: keep only what follows
        if (offset + bytes.size() <= shown_) return;
        // With shown 100 and a 30-byte chunk at 90, the first 10 bytes are cut and 20 are kept at
        // offset 100.
        bytes = bytes.subspan(shown_ - offset);
        offset = shown_;
    }
    held_.push_back(Chunk{offset, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0});
    heldBytes_ += bytes.size();
}

std::optional<ReplayFlow::Direction::Delivery> ReplayFlow::Direction::next(
    bool datagrams, std::vector<uint8_t>& scratch) const {
    if (!wantsMore() || held_.empty()) return std::nullopt;
    const Chunk& first = held_.front();
    const std::span<const uint8_t> firstBytes = std::span<const uint8_t>(first.bytes).subspan(first.begin);
    // A datagram is delivered on its own and whole, with no window applied.
    if (datagrams) return Delivery{first.offset, firstBytes};
    // After a gap the window keeps its size from where the bytes start again.
    const uint64_t end = saturatingSum(first.offset, limit_ - shown_);
    // With limit 600, shown 500 and a first chunk at 520, end is 620. A single chunk is returned,
    // cut at end, when it alone reaches end, stands alone, or is not directly followed by the next
    // chunk.
    if (first.end() >= end || held_.size() == 1 || held_[1].offset != first.end()) {
        return Delivery{first.offset,
                        firstBytes.first(std::min<uint64_t>(firstBytes.size(), end - first.offset))};
    }
    // Contiguous chunks are joined into the caller's scratch, which the returned delivery points
    // into, so scratch must stay untouched while the delivery is used.
    scratch.clear();
    uint64_t cursor = first.offset;
    for (const Chunk& chunk : held_) {
        // Joining stops at the first gap or at the window's end.
        if (chunk.offset != cursor || cursor >= end) break;
        const auto bytes = std::span<const uint8_t>(chunk.bytes).subspan(chunk.begin);
        const size_t take = std::min<uint64_t>(bytes.size(), end - cursor);
        scratch.insert(scratch.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        cursor += take;
    }
    return Delivery{first.offset, scratch};
}

void ReplayFlow::Direction::markShown(const Delivery& delivery) {
    // shown_ never moves back, so an older or repeated delivery changes nothing.
    shown_ = std::max(shown_, delivery.offset + delivery.bytes.size());
    discardBefore(shown_);
}

bool ReplayFlow::Direction::passAndPeek(uint64_t pass, uint64_t peek) {
    passed_ = saturatingSum(passed_, pass);
    if (passed_ > shown_) {  // passing bytes the filter has not seen
        shown_ = passed_;
        discardBefore(shown_);
    }
    limit_ = saturatingSum(passed_, peek);
    // The filter stops seeing this direction when it wants no more, or when the new window ends at
    // or before what it has already seen. false tells the caller so.
    if (peek == 0 || limit_ <= shown_) {
        stopFiltering();
        return false;
    }
    return true;
}

void ReplayFlow::Direction::discardBefore(uint64_t offset) {
    while (!held_.empty()) {
        Chunk& chunk = held_.front();
        if (chunk.end() <= offset) {
            // Whole chunks behind the offset are removed. A chunk that straddles it is trimmed at
            // the front by advancing begin, without copying.
            heldBytes_ -= chunk.size();
            held_.pop_front();
            continue;
        }
        if (chunk.offset < offset) {
            const size_t drop = offset - chunk.offset;
            chunk.begin += drop;
            chunk.offset = offset;
            heldBytes_ -= drop;
        }
        break;
    }
}

void ReplayFlow::pass() {
    // Both directions release their held bytes, as drop does below.
    state = State::passing;
    outbound.stopFiltering();
    inbound.stopFiltering();
}

void ReplayFlow::drop() {
    state = State::dropped;
    outbound.stopFiltering();
    inbound.stopFiltering();
}

void ReplayFlow::settle() {
    // Only a flow that is still inspecting passes here. A passing or dropped flow keeps its state.
    if (state == State::inspecting && !outbound.filtering() && !inbound.filtering()) pass();
}

}  // namespace tovrin
