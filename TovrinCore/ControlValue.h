#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tovrin {

// The kinds of value a control request or reply carries, numbered as they are on the wire.
enum class ControlValueKind : uint8_t {
    unsigned64 = 1,  // revisions, epochs, sequences
    signed64 = 2,    // counts, days, hours, result codes
    number = 3,      // seconds as a double
    boolean = 4,
    text = 5,        // UTF-8
    data = 6,        // bytes, or none when absent
};

// Bytes that may be absent (a reply without data is not the same as one with empty data).
using ControlData = std::optional<std::string>;

// One value; the alternatives stand in the order of ControlValueKind.
using ControlValue = std::variant<uint64_t, int64_t, double, bool, std::string, ControlData>;

inline ControlValueKind kindOf(const ControlValue& value) {
    return static_cast<ControlValueKind>(value.index() + 1);
}

// Whether the values have exactly these kinds, in this order.
inline bool haveKinds(std::span<const ControlValue> values, std::span<const ControlValueKind> kinds) {
    if (values.size() != kinds.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (kindOf(values[i]) != kinds[i]) return false;
    }
    return true;
}

}  // namespace tovrin
