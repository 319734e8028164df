// The control handler's own logic on requests as the wire delivers them: any user of the signed
// client may send values of their choosing (dates, counts, sequence numbers, list ids, names,
// addresses, rules and profiles documents). The handler runs over a runtime of its own in a
// temporary folder, with its queue, scheduler and clock driven by hand.
//
// Every request must be answered exactly once with values of its method's reply kinds; every JSON
// reply must read back as the model's documents; a pause must end within a day.
//
// Input: byte 0 says whether the client may change settings (bit 0) and which user it is (bits 1
// and 2: root, 501 or 1000). Then requests: a byte whose value modulo 22 is the method (0: the
// clock moves on by a byte's square of seconds, which lets pauses and rules expire), followed by
// the method's arguments in order. A number is one byte picking a value that sits on a boundary,
// or 0xff and eight bytes taken as they are; a text is a length byte and its bytes; data is a
// length byte (0xff: absent) and its bytes, or 0xfe, two length bytes and that many bytes.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TovrinCore/organization/OrganizationPolicy.h"
#include "TovrinCore/policy/InstalledBlocklist.h"
#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/traffic/FlowEvent.h"
#include "TovrinCore/traffic/Insight.h"
#include "TovrinCore/traffic/ListBlock.h"
#include "TovrinCore/traffic/TrafficBucket.h"
#include "TovrinCore/traffic/TrafficChanges.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinFilter/FilterXPCHandler.h"
#include "fuzz/support/ManualRuntime.h"

namespace {

using namespace tovrin;
using Method = TovrinFilterXPC::Method;
using json = nlohmann::json;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// The input, read front to back; past its end every read gives zeros and empty values.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint64_t word() {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = value << 8 | byte();
        return value;
    }
    std::string bytes(size_t count) {
        const size_t taken = std::min(count, size_ - std::min(at_, size_));
        std::string text(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), taken);
        at_ += taken;
        return text;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

ControlValue valueOf(ControlValueKind kind, Reader& input, Date now) {
    const double unixNow = ReferenceDate::toUnix(now);
    switch (kind) {
        case ControlValueKind::unsigned64: {
            static constexpr uint64_t picks[] = {0, 1, 2, 7, 8, 9, 1u << 31, uint64_t{1} << 32,
                                                 uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()};
            const uint8_t pick = input.byte();
            return pick == 0xff ? input.word() : picks[pick % std::size(picks)];
        }
        case ControlValueKind::signed64: {
            static constexpr int64_t picks[] = {0, 1, -1, 2, -2, 7, 8, 9, 30, 365, 366, 3600, -3600, 100000,
                                                std::numeric_limits<int32_t>::max(),
                                                std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max()};
            const uint8_t pick = input.byte();
            return pick == 0xff ? static_cast<int64_t>(input.word()) : picks[pick % std::size(picks)];
        }
        case ControlValueKind::number: {
            const double picks[] = {0, -0.0, 1, -1, 0.5, 86400, 86400.5, 1e300, -1e300, 9007199254740992.0,
                                    9007199254740994.0, std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                    978307200, unixNow, unixNow - 3600, unixNow + 3600};
            const uint8_t pick = input.byte();
            return pick == 0xff ? std::bit_cast<double>(input.word()) : picks[pick % std::size(picks)];
        }
        case ControlValueKind::boolean:
            return (input.byte() & 1) != 0;
        case ControlValueKind::text:
            return input.bytes(input.byte());
        case ControlValueKind::data: {
            const uint8_t length = input.byte();
            if (length == 0xff) return ControlData();
            if (length == 0xfe) {
                const size_t longer = size_t{input.byte()} << 8 | input.byte();
                return ControlData(input.bytes(longer));
            }
            return ControlData(input.bytes(length));
        }
    }
    return ControlData();
}

template <class Value>
void readsAsArrayOf(const json& document) {
    check(document.is_array());
    for (const json& element : document) (void)Value::fromJSON(element);
}

// A JSON reply must read as what its method sends.
void checkDocument(Method method, const std::string& text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception&) {
        check(false);
    }
    try {
        switch (method) {
            case Method::trafficRecords:
                return readsAsArrayOf<TrafficRecord>(document);
            case Method::trafficChanges:
                (void)TrafficChanges::fromJSON(document);
                return;
            case Method::trafficTimeline:
                return readsAsArrayOf<TrafficBucket>(document);
            case Method::rules:
                (void)RuleSet::fromJSON(document);
                return;
            case Method::listBlocks:
                return readsAsArrayOf<ListBlock>(document);
            case Method::insights:
                return readsAsArrayOf<Insight>(document);
            case Method::installedBlocklists:
                return readsAsArrayOf<InstalledBlocklist>(document);
            case Method::organizationPolicy:
                (void)OrganizationPolicy::fromJSON(document);
                return;
            case Method::setRulesNamingUnapplied:
                // The rules saved but not applied, each by its position and reason.
                check(document.is_array());
                for (const json& rule : document) {
                    check(rule.at("position").get<int64_t>() >= 1 && rule.at("reason").is_string());
                    (void)Rule::fromJSON(rule.at("rule"));
                }
                return;
            default:
                return;
        }
    } catch (const std::exception&) {
        check(false);
    }
}

// A runtime with some traffic of the system and of two users, and a list installed.
struct Runtime : fuzz::ManualRuntime {
    Runtime() {
        RuleSet rules;
        rules.enabledLists = std::vector<std::string>{"custom-a"};
        runtime.replaceRules(rules, std::nullopt);
        listQueue.async([this] { runtime.saveList("custom-a", "A", "https://a.example/list.txt", "a.example\n"); });
        const AppIdentity mail(AppIdentity::Signer::team("ABCDE12345"), "com.example.mail");
        int n = 0;
        for (const uint32_t owner : {0u, 501u, 1000u}) {
            FlowEvent::Decided event;
            event.flow = UUID::random();
            event.app = mail;
            event.host = "host" + std::to_string(n++) + ".example";
            event.at = clock.now();
            event.owner = owner;
            event.blocked = owner == 501;
            if (event.blocked) {
                event.blockedByList = "custom-a";
                event.cause = BlockCause::blocklist;
            }
            runtime.traffic().apply(FlowEvent::decided(std::move(event)));
        }
        settle();
    }
};

struct Answer {
    int calls = 0;
    std::optional<std::vector<ControlValue>> values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader input(data, size);
    const uint8_t client = input.byte();
    static constexpr uint32_t viewers[] = {0, 501, 1000, 501};
    Runtime fixture;
    FilterXPCHandler handler(fixture.runtime, fixture.scheduler, (client & 1) != 0, viewers[(client >> 1) & 3]);

    for (int requests = 0; !input.atEnd() && requests < 64; ++requests) {
        const uint8_t method = input.byte() % (TovrinFilterXPC::methodCount + 1);
        if (method == 0) {
            const double seconds = input.byte();
            fixture.scheduler.advance(seconds * seconds);
            fixture.settle();
            continue;
        }
        const TovrinFilterXPC::Shape* shape = TovrinFilterXPC::shape(method);
        check(shape != nullptr);
        ControlRequest request{.id = static_cast<uint64_t>(requests), .method = method, .arguments = {}};
        for (const ControlValueKind kind : shape->arguments) {
            request.arguments.push_back(valueOf(kind, input, fixture.clock.now()));
        }
        auto answer = std::make_shared<Answer>();
        TovrinFilterXPC::deliver(handler, std::move(request),
                                 ControlReplier([answer](std::optional<std::vector<ControlValue>> values) {
                                     ++answer->calls;
                                     answer->values = std::move(values);
                                 }));
        fixture.settle();

        check(answer->calls == 1 && answer->values && haveKinds(*answer->values, shape->reply));
        for (const ControlValue& value : *answer->values) {
            const auto* document = std::get_if<ControlData>(&value);
            if (document && *document && shape->method != Method::profiles) checkDocument(shape->method, **document);
        }
        if (shape->method == Method::pausedUntil) {
            const double until = std::get<double>(answer->values->front());
            check(until == 0 || (std::isfinite(until) &&
                                 until <= ReferenceDate::toUnix(fixture.clock.now()) +
                                              FilterXPCHandler::maximumPauseSeconds));
        }
    }
    return 0;
}
