#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tovrin {

// What inspecting a flow's first outbound bytes tells the filter: the server name found (already
// normalised) and whether the ClientHello carried the encrypted-ClientHello extension (never for a
// name read from HTTP), no name that more bytes could still bring, a need for more bytes, or a name
// that may lie past the reader's own bounds (a server may read one there; the filter cannot).
class SNIInspection {
  public:
    enum class Kind : uint8_t { found, notFound, needMoreData, limitReached };

    static SNIInspection found(std::string name, bool echExtension) {
        return SNIInspection(Kind::found, std::move(name), echExtension);
    }
    static SNIInspection notFound() { return SNIInspection(Kind::notFound, {}, false); }
    static SNIInspection needMoreData() { return SNIInspection(Kind::needMoreData, {}, false); }
    static SNIInspection limitReached() { return SNIInspection(Kind::limitReached, {}, false); }

    Kind kind() const { return kind_; }
    bool isFound() const { return kind_ == Kind::found; }
    // The server name; empty unless found.
    const std::string& name() const { return name_; }
    // True when the ClientHello carried the encrypted-ClientHello extension; false unless found.
    bool echExtension() const { return echExtension_; }

    friend bool operator==(const SNIInspection&, const SNIInspection&) = default;

  private:
    SNIInspection(Kind kind, std::string name, bool echExtension)
        : kind_(kind), name_(std::move(name)), echExtension_(echExtension) {}

    Kind kind_;
    std::string name_;
    bool echExtension_;
};

}  // namespace tovrin
