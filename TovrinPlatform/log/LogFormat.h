#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace tovrin {

// Whether a value may be shown as it is, or only as its keyed hash.
enum class LogPrivacy : uint8_t { publicValue, privateHashed };

// The kinds of value a log line takes, one per conversion of its format.
enum class LogValueKind : uint8_t {
    text,        // %{public}s, %{private,mask.hash}s
    integer,     // %{public}ld: a signed 64-bit number
    boolean,     // %{bool,public}d
    unsigned16,  // %{public}hu: ports
    unsigned32,  // %{public}u: user ids
};

// One conversion of a format: where it stands and what it shows.
struct LogPlaceholder {
    uint16_t begin = 0;  // the offset of its '%'
    uint16_t end = 0;    // one past its conversion letter
    LogValueKind kind = LogValueKind::text;
    LogPrivacy privacy = LogPrivacy::publicValue;
};

// A static log format such as "policy list %{public}s: %{public}ld domains", read when the program
// is compiled: every value carries an explicit privacy mark, the number of conversions equals the
// number of values, and each value's type fits its conversion. A format that breaks any of this
// does not compile, so no line can reach the log with an unmarked or mismatched value.
//
// Conversions: %{public}s (text), %{private,mask.hash}s (text shown only as a keyed hash),
// %{public}ld (signed integer), %{bool,public}d (bool), %{public}hu (16-bit unsigned),
// %{public}u (32-bit unsigned); "%%" is a percent sign.
template <class... Args>
class LogFormat {
  public:
    template <class Text>
        requires std::convertible_to<const Text&, std::string_view>
    consteval LogFormat(const Text& text) : text_(text), placeholders_(parse(text_)) {}

    constexpr std::string_view text() const { return text_; }
    constexpr std::span<const LogPlaceholder, sizeof...(Args)> placeholders() const { return placeholders_; }

  private:
    // The kinds a value of type Arg may fill, one bit per LogValueKind.
    template <class Arg>
    static constexpr unsigned acceptedKinds() {
        using Value = std::remove_cvref_t<Arg>;
        if constexpr (std::same_as<Value, bool>) {
            return bit(LogValueKind::boolean);
        } else if constexpr (std::integral<Value>) {
            return bit(LogValueKind::integer) | bit(LogValueKind::unsigned16) | bit(LogValueKind::unsigned32);
        } else if constexpr (std::convertible_to<const Value&, std::string_view>) {
            return bit(LogValueKind::text);
        } else {
            return 0;
        }
    }
    static constexpr unsigned bit(LogValueKind kind) { return 1u << static_cast<unsigned>(kind); }

    static constexpr std::array<LogPlaceholder, sizeof...(Args)> parse(std::string_view text) {
        std::array<LogPlaceholder, sizeof...(Args)> found{};
        constexpr std::array<unsigned, sizeof...(Args)> accepted{acceptedKinds<Args>()...};
        size_t count = 0;
        if (text.size() > UINT16_MAX) throw "log format too long";
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') continue;
            if (i + 1 < text.size() && text[i + 1] == '%') {
                ++i;
                continue;
            }
            const LogPlaceholder placeholder = readPlaceholder(text, i);
            if (count == sizeof...(Args)) throw "more conversions than values";
            if ((accepted[count] & bit(placeholder.kind)) == 0) throw "a value does not fit its conversion";
            found[count++] = placeholder;
            i = placeholder.end - 1;
        }
        if (count != sizeof...(Args)) throw "fewer conversions than values";
        return found;
    }

    // The conversion that starts at text[at]; only the marked forms listed above are accepted.
    static constexpr LogPlaceholder readPlaceholder(std::string_view text, size_t at) {
        struct Form {
            std::string_view spelling;
            LogValueKind kind;
            LogPrivacy privacy;
        };
        constexpr Form forms[] = {
            {"%{public}s", LogValueKind::text, LogPrivacy::publicValue},
            {"%{private,mask.hash}s", LogValueKind::text, LogPrivacy::privateHashed},
            {"%{public}ld", LogValueKind::integer, LogPrivacy::publicValue},
            {"%{bool,public}d", LogValueKind::boolean, LogPrivacy::publicValue},
            {"%{public}hu", LogValueKind::unsigned16, LogPrivacy::publicValue},
            {"%{public}u", LogValueKind::unsigned32, LogPrivacy::publicValue},
        };
        for (const Form& form : forms) {
            if (text.substr(at, form.spelling.size()) == form.spelling) {
                return LogPlaceholder{static_cast<uint16_t>(at),
                                      static_cast<uint16_t>(at + form.spelling.size()), form.kind,
                                      form.privacy};
            }
        }
        throw "a conversion without a privacy mark, or of an unknown form";
    }

    std::string_view text_;
    std::array<LogPlaceholder, sizeof...(Args)> placeholders_;
};

// The format type for values of the given types, named so that the values alone decide Args.
template <class... Args>
using LogFormatFor = LogFormat<std::type_identity_t<Args>...>;

}  // namespace tovrin
