#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <absl/container/flat_hash_map.h>

namespace tovrin {

// What each user's control connections make the filter hold for replies: the requests read and
// not yet answered in full (a request counts from its reading until the last byte of its reply is
// written to the socket), and the bytes of replies waiting for a client that reads slowly. While
// a user holds either at its bound, none of its connections reads another request; so a user who
// asks much and reads little holds at most its bound of waiting replies, plus the replies of its
// bounded number of requests, whatever number of connections it has.
class ControlReplyShares {
  public:
    struct Limits {
        size_t requests = 32;
        size_t bytes = 8 * 1024 * 1024;
    };

    // One user's share, held by each of its connections.
    class Share {
      public:
        explicit Share(Limits limits) : limits_(limits) {}

        // Whether the user's connections may read another request.
        bool hasRoom() const { return requests_.load() < limits_.requests && bytes_.load() < limits_.bytes; }
        void addRequest() { requests_.fetch_add(1); }
        void addBytes(size_t bytes) { bytes_.fetch_add(bytes); }
        // Requests answered in full and bytes written (or let go with their connection); wakes
        // the user's connections that wait for room.
        void release(size_t requests, size_t bytes);
        // Waits until the share has room, or `stop` is set (and wake called).
        void waitForRoom(const std::atomic<bool>& stop);
        void wake();

        size_t requests() const { return requests_.load(); }
        size_t bytes() const { return bytes_.load(); }

      private:
        const Limits limits_;
        std::atomic<size_t> requests_ = 0;
        std::atomic<size_t> bytes_ = 0;
        std::atomic<size_t> waiting_ = 0;
        std::mutex mutex_;
        std::condition_variable room_;
    };

    explicit ControlReplyShares(Limits limits) : limits_(limits) {}

    // The user's share, shared by all of its connections while any holds it.
    std::shared_ptr<Share> of(uint32_t uid);

  private:
    const Limits limits_;
    std::mutex mutex_;
    absl::flat_hash_map<uint32_t, std::weak_ptr<Share>> shares_;
};

}  // namespace tovrin
