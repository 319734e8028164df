#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace tovrin {

// The answer of an incremental wire reader that is handed every byte gathered so far: the value it
// read, a valid beginning that more bytes may still complete, bytes that are not (or can no longer
// become) what it reads, or bytes a peer may still read on from that lie past the reader's own
// bounds (the reader gave up, not the peer: what they name is not known).
template <class T>
class ParseOutcome {
  public:
    enum class Kind : uint8_t { parsed, needMoreData, invalid, limitReached };

    static ParseOutcome parsed(T value) { return ParseOutcome(Kind::parsed, std::move(value)); }
    static ParseOutcome needMoreData() { return ParseOutcome(Kind::needMoreData, std::nullopt); }
    static ParseOutcome invalid() { return ParseOutcome(Kind::invalid, std::nullopt); }
    static ParseOutcome limitReached() { return ParseOutcome(Kind::limitReached, std::nullopt); }

    Kind kind() const { return kind_; }
    bool isParsed() const { return kind_ == Kind::parsed; }
    bool isNeedMoreData() const { return kind_ == Kind::needMoreData; }
    bool isInvalid() const { return kind_ == Kind::invalid; }
    bool isLimitReached() const { return kind_ == Kind::limitReached; }

    // The value read; present exactly when the outcome is parsed.
    const std::optional<T>& value() const { return value_; }

    friend bool operator==(const ParseOutcome&, const ParseOutcome&) = default;

  private:
    ParseOutcome(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}

    Kind kind_;
    std::optional<T> value_;
};

}  // namespace tovrin
