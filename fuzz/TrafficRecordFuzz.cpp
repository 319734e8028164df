// Traffic records reach the companion app as JSON, and the app reads them back. The input is read
// as one record, as an array of records (a reply), as a change-feed answer, as a list block and an
// array of them, and as the small values inside them: a block cause and a traffic period. Whatever
// reads must write back to JSON that reads as an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TovrinCore/traffic/BlockCause.h"
#include "TovrinCore/traffic/ListBlock.h"
#include "TovrinCore/traffic/TrafficCache.h"
#include "TovrinCore/traffic/TrafficChanges.h"
#include "TovrinCore/traffic/TrafficPeriod.h"
#include "TovrinCore/traffic/TrafficRecord.h"
#include "TovrinCore/values/DecodingError.h"

namespace {

using json = nlohmann::json;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class Read>
void readOrRefuse(Read read) {
    try {
        read();
    } catch (const tovrin::DecodingError&) {
    }
}

void readRecord(const json& value) {
    const auto record = tovrin::TrafficRecord::fromJSON(value);
    check(tovrin::TrafficRecord::fromJSON(json::parse(record.toJSON().dump())) == record);
    check(record.totalBytes() >= record.bytesIn && record.totalBytes() >= record.bytesOut);
}

void readListBlock(const json& value) {
    const auto block = tovrin::ListBlock::fromJSON(value);
    check(tovrin::ListBlock::fromJSON(json::parse(block.toJSON().dump())) == block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto document = json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;

    readOrRefuse([&] { readRecord(document); });
    readOrRefuse([&] { readListBlock(document); });
    if (document.is_array()) {
        for (const json& element : document) {
            readOrRefuse([&] { readRecord(element); });
            readOrRefuse([&] { readListBlock(element); });
        }
    }
    readOrRefuse([&] {
        const auto changes = tovrin::TrafficChanges::fromJSON(document);
        check(tovrin::TrafficChanges::fromJSON(json::parse(changes.toJSON().dump())) == changes);
        // A client's cache takes any answer and holds each named pair once.
        tovrin::TrafficCache cache;
        cache.apply(changes);
        check(cache.token() == changes.token && cache.records().size() <= changes.records.size());
    });
    readOrRefuse([&] {
        const auto cause = tovrin::BlockCauses::fromJSON(document);
        check(tovrin::BlockCauses::fromJSON(json::parse(tovrin::BlockCauses::toJSON(cause).dump())) == cause);
    });
    readOrRefuse([&] {
        const auto period = tovrin::TrafficPeriods::fromJSON(document);
        check(tovrin::TrafficPeriods::fromJSON(json::parse(tovrin::TrafficPeriods::toJSON(period).dump())) == period);
    });
    return 0;
}
