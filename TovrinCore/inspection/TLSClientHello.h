#pragma once

#include <optional>
#include <string>

namespace tovrin {

// What a ClientHello tells the filter: the normalised host_name of its server_name extension, if
// any, and whether it carried the encrypted-ClientHello extension (whose outer name may be a decoy).
struct TLSClientHello {
    std::optional<std::string> serverName;
    bool hasEncryptedClientHello = false;

    friend bool operator==(const TLSClientHello&, const TLSClientHello&) = default;
};

}  // namespace tovrin
