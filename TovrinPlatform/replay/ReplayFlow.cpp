/*
 * Keeps each direction's held bytes in step with its PeekWindow. keep stores payload not yet
 * shown, next hands out the run that follows within the window, and markShown or passAndPeek move
 * the window and drop what it has passed. letGoOfHeld empties the store whenever a direction stops
 * being looked at. pass, drop and settle give the whole flow its final state by stopping both
 * directions.
 */
#include "TovrinPlatform/replay/ReplayFlow.h"

#include <algorithm>

namespace tovrin {

void ReplayFlow::Direction::startFiltering(uint64_t peek) {
    // A peek of zero asks to see nothing, so the direction passes unseen at once instead of
    // opening an empty window.
    if (peek == 0) {
        stopFiltering();
        return;
    }
    window_.start(peek);
}

void ReplayFlow::Direction::stopFiltering() {
    window_.stop();
    letGoOfHeld();
}

void ReplayFlow::Direction::letGoOfHeld() {
    held_.clear();
    heldBytes_ = 0;
    stream.stopKeepingBytes();
}

void ReplayFlow::Direction::keep(uint64_t offset, std::span<const uint8_t> bytes, size_t cap) {
    const uint64_t shown = window_.shown();
    // A chunk that would exceed the cap is dropped whole, not cut short, so the filter later meets
    // a gap in the offsets.
    if (!window_.filtering() || bytes.empty() || heldBytes_ + bytes.size() > cap) return;
    if (offset < shown) {  // already shown: keep only what follows
        if (offset + bytes.size() <= shown) return;
        // For example, with 100 bytes shown, a 20-byte segment at offset 90 keeps only its last 10
        // bytes, at offset 100.
        bytes = bytes.subspan(shown - offset);
        offset = shown;
    }
    held_.push_back(Chunk{offset, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0});
    heldBytes_ += bytes.size();
}

std::optional<ReplayFlow::Direction::Delivery> ReplayFlow::Direction::next(
    bool datagrams, std::vector<uint8_t>& scratch) const {
    if (!wantsMore() || held_.empty()) return std::nullopt;
    const Chunk& first = held_.front();
    const std::span<const uint8_t> firstBytes = std::span<const uint8_t>(first.bytes).subspan(first.begin);
    if (datagrams) return Delivery{first.offset, firstBytes};
    // After a gap the window keeps its size from where the bytes start again.
    const uint64_t end = PeekWindow::sum(first.offset, window_.limit() - window_.shown());
    // One chunk is enough when it reaches the window's end, is the only one held, or the next
    // chunk does not follow it directly.
    if (first.end() >= end || held_.size() == 1 || held_[1].offset != first.end()) {
        return Delivery{first.offset,
                        firstBytes.first(std::min<uint64_t>(firstBytes.size(), end - first.offset))};
    }
    // Otherwise chunks that follow one another are joined in scratch up to the end. With shown 0,
    // limit 100 and chunks of 40 bytes at 0, 40 bytes at 40 and 70 bytes at 80, 100 bytes come
    // back, the last 20 from the third chunk.
    scratch.clear();
    uint64_t cursor = first.offset;
    for (const Chunk& chunk : held_) {
        if (chunk.offset != cursor || cursor >= end) break;
        const auto bytes = std::span<const uint8_t>(chunk.bytes).subspan(chunk.begin);
        const size_t take = std::min<uint64_t>(bytes.size(), end - cursor);
        scratch.insert(scratch.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        cursor += take;
    }
    return Delivery{first.offset, scratch};
}

void ReplayFlow::Direction::markShown(const Delivery& delivery) {
    window_.markShown(delivery.offset + delivery.bytes.size());
    discardBefore(window_.shown());
}

bool ReplayFlow::Direction::passAndPeek(const DataVerdict::PassPeek& verdict) {
    if (!window_.passAndPeek(verdict)) {
        letGoOfHeld();  // the window may still want to hear the end
        return false;
    }
    discardBefore(window_.shown());  // bytes passed before the filter saw them
    return true;
}

void ReplayFlow::Direction::discardBefore(uint64_t offset) {
    while (!held_.empty()) {
        Chunk& chunk = held_.front();
        if (chunk.end() <= offset) {
            heldBytes_ -= chunk.size();
            held_.pop_front();
            continue;
        }
        // A chunk that straddles the offset is trimmed by moving begin forward rather than by
        // copying its bytes.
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
    // Only an inspecting flow can settle; while either direction still waits to hear its end, the
    // flow keeps inspecting.
    if (state == State::inspecting && !outbound.hearsEnd() && !inbound.hearsEnd()) pass();
}

}  // namespace tovrin
