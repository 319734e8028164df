#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "TovrinPlatform/packets/PacketDecoder.h"
#include "TovrinPlatform/replay/ReplayObserver.h"

namespace tovrin {

// What a capture replay did: the host's own counts of packets and flows, and what the filter
// reported through the ReplayObserver side (decisions by verdict and reason, names learnt by each
// reader, lists hit). Printed at the end of a replay.
class ReplaySummary final : public ReplayObserver {
  public:
    // What the summary keeps of the names one reader learnt: how many distinct names, and the
    // first `namesShown` of them in text order, the ones it lists.
    struct LearntNames {
        uint64_t count = 0;
        std::set<std::string, std::less<>> shown;

        friend bool operator==(const LearntNames&, const LearntNames&) = default;
    };

    explicit ReplaySummary(size_t namesShown = 10) : namesShown_(namesShown) {}

    // Counted by the replay host on its own thread.
    struct Counts {
        uint64_t packets = 0;
        std::array<uint64_t, 5> skipped{};  // by PacketDecoder::Skip
        // TCP packets of connections whose opening SYN the capture does not hold.
        uint64_t withoutStart = 0;
        uint64_t tcpFlows = 0;
        uint64_t udpFlows = 0;
        // How flows ended (or stood when a stop ended the replay): their bytes passed, dropped,
        // left paused without a resume, or never handed to the filter because its settings do not
        // cover them. Every flow is in exactly one of these.
        uint64_t passed = 0;
        uint64_t dropped = 0;
        uint64_t neverResumed = 0;
        uint64_t unfiltered = 0;
        // Resumes of flows that were not paused.
        uint64_t ignoredResumes = 0;
        // Where the capture file broke off, when it did.
        std::optional<std::string> readError;

        uint64_t skippedFor(PacketDecoder::Skip skip) const { return skipped[static_cast<size_t>(skip)]; }
    };

    Counts counts;

    void flowDecided(std::string_view verdict, std::string_view reason) override;
    void nameLearnt(std::string_view reader, std::string_view name) override;
    void listHit(std::string_view listID) override;

    // Flows by (verdict, reason).
    std::map<std::pair<std::string, std::string>, uint64_t> decisions() const;
    // The names learnt, by reader.
    std::map<std::string, LearntNames, std::less<>> names() const;
    // Blocked flows by list.
    std::map<std::string, uint64_t> listHits() const;

    // The summary as lines of text; at most `namesShown` names of each reader are listed.
    void write(std::ostream& out) const;

  private:
    // A reader's names: a large replay learns millions, so the summary keeps a keyed 64-bit hash
    // of each to count them (two names sharing one are too unlikely to matter in a count) and
    // the text of only those it lists.
    struct ReaderNames {
        absl::flat_hash_set<uint64_t> seen;
        LearntNames learnt;
    };

    const size_t namesShown_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, uint64_t, std::less<>> decisions_;
    std::map<std::string, ReaderNames, std::less<>> names_;
    std::map<std::string, uint64_t, std::less<>> listHits_;
};

}  // namespace tovrin
