// The DNS cache as DNS answers update it: answers read from a message by the filter's reader, or
// made from a few bytes so that short inputs fill the table and make it evict. After every update
// the cache must agree with a plain map of the newest answer per address (a name, an expiry
// clamped to the time-to-live bounds and never wrapping), except for entries it dropped; it must
// stay within its capacity; it may drop only entries that had expired or would expire no later
// than every entry it kept; and readers must see what the writer holds.
//
// Input: three bytes of set-up (capacity, lowest and highest time to live), then steps. A step is
// one byte: its low two bits pick the kind, the rest a count.
//   0: the clock moves on by the count seconds (the largest count moves it near its end)
//   1: a DNS message of 2 length bytes and that many bytes, read by the response reader
//   2: a made answer: one byte of name, then up to 8 addresses of one byte each (from a pool of
//      256, IPv4 and IPv6, larger than any capacity here) and one byte of time to live each
//   3: every address of the pool is looked up
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>
#include <optional>
#include <span>
#include <string>

#include "TovrinCore/flow/DNSCache.h"
#include "TovrinCore/inspection/DNSResponseParser.h"

namespace {

using namespace tovrin;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr uint64_t never = std::numeric_limits<uint64_t>::max();

IPAddress pooled(uint8_t pick) {
    return pick < 128 ? IPAddress::v4(0x0a000000u + pick) : IPAddress::v6(0x20010db800000000u, pick);
}
uint8_t poolIndex(const IPAddress& address) {
    return static_cast<uint8_t>(address.isV4() ? address.v4Value() : address.v6Low());
}
bool isPooled(const IPAddress& address) { return pooled(poolIndex(address)) == address; }

bool sameTables(const DNSCache::Table& a, const DNSCache::Table& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, entry] : a) {
        const auto found = b.find(key.address);
        if (found == b.end() || !(found->second == entry)) return false;
    }
    return true;
}

struct Expected {
    std::string domain;
    uint64_t expires;
};

// The newest answer for each address, by where the address lies: a pooled address at its place,
// any other (from a read message) in a list searched in order.
class Model {
  public:
    Expected* find(const IPAddress& address) {
        if (isPooled(address)) return pooled_[poolIndex(address)] ? &*pooled_[poolIndex(address)] : nullptr;
        for (auto& [held, expected] : others_) {
            if (held == address) return &expected;
        }
        return nullptr;
    }
    void set(const IPAddress& address, Expected expected) {
        if (Expected* existing = find(address)) {
            *existing = std::move(expected);
        } else if (isPooled(address)) {
            pooled_[poolIndex(address)] = std::move(expected);
        } else {
            others_.emplace_back(address, std::move(expected));
        }
    }

  private:
    std::optional<Expected> pooled_[256];
    std::vector<std::pair<IPAddress, Expected>> others_;
};

class Checker {
  public:
    Checker(DNSCache& cache, DNSCache::TTLRange range) : cache_(cache), range_(range) {}

    void record(const DNSResponse& response, uint64_t now) {
        const DNSCache::Table before = cache_.entries();
        cache_.record(response, now);
        for (const auto& answer : response.addresses) {
            const uint64_t ttl = std::max(range_.lowerBound, std::min<uint64_t>(answer.ttl, range_.upperBound));
            model_.set(answer.address, Expected{response.question, ttl > never - now ? never : now + ttl});
        }
        const DNSCache::Table after = cache_.entries();
        check(static_cast<int64_t>(after.size()) <= cache_.capacity());
        check(sameTables(*cache_.published(), after));

        uint64_t earliestKept = never;
        for (const auto& [key, entry] : after) {
            const Expected* expected = model_.find(key.address);
            check(expected && entry.domain && *entry.domain == expected->domain && entry.expires == expected->expires);
            earliestKept = std::min(earliestKept, entry.expires);
        }
        // What went: an entry held before, or one this answer wrote, that is no longer held.
        auto checkDropped = [&](const IPAddress& address) {
            if (after.contains(address)) return;
            const uint64_t expires = model_.find(address)->expires;
            check(expires <= now || expires <= earliestKept);
        };
        for (const auto& [key, entry] : before) checkDropped(key.address);
        for (const auto& answer : response.addresses) checkDropped(answer.address);
    }

    void lookUpAll(uint64_t now) {
        const DNSCache::Table held = cache_.entries();
        for (int n = 0; n < 256; ++n) {
            const IPAddress address = pooled(static_cast<uint8_t>(n));
            const auto found = cache_.domain(address, now);
            const auto entry = held.find(address);
            if (entry == held.end() || now >= entry->second.expires) {
                check(!found);
            } else {
                check(found && *found == model_.find(address)->domain);
            }
        }
    }

  private:
    DNSCache& cache_;
    DNSCache::TTLRange range_;
    Model model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const DNSCache::TTLRange range{data[1] % 8u, data[1] % 8u + (data[2] == 255 ? never - 7 : data[2])};
    DNSCache cache(DNSCache::minimumCapacity + data[0] % 64, range);
    Checker checker(cache, range);
    uint64_t now = 1;
    size_t at = 3;
    while (at < size) {
        const uint8_t step = data[at++];
        const uint8_t count = step >> 2;
        switch (step & 3) {
            case 0:
                now = count == 63 ? never - 1 - (now % 4) : now + count;
                break;
            case 1: {
                if (at + 2 > size) return 0;
                const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
                const auto response = DNSResponseParser::parse(std::span<const uint8_t>(data + at + 2, length));
                at += 2 + length;
                if (response) checker.record(*response, now);
                break;
            }
            case 2: {
                if (at >= size) return 0;
                DNSResponse response;
                response.question = std::string(1, 'n').append(std::to_string(data[at++])).append(".example");
                for (uint8_t i = 0; i < count % 9 && at + 2 <= size; ++i, at += 2) {
                    response.addresses.push_back({pooled(data[at]), data[at + 1]});
                }
                checker.record(response, now);
                break;
            }
            default:
                checker.lookUpAll(now);
        }
    }
    checker.lookUpAll(now);
    return 0;
}
