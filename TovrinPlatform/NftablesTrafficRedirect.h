#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "TovrinPlatform/Logger.h"
#include "TovrinPlatform/NftablesRedirect.h"
#include "TovrinPlatform/TrafficRedirect.h"

namespace tovrin {

// The live host's redirect as the filter's own nftables table in the current network namespace.
class NftablesTrafficRedirect final : public TrafficRedirect {
  public:
    static constexpr const char* defaultTable = "tovrin";
    // The mark of the host's own connections (the letters "tv").
    static constexpr uint32_t defaultBypassMark = 0x7476;

    NftablesTrafficRedirect(std::string table, uint32_t bypassMark, const Logger& logger);

    bool install(uint16_t listenerPort) override;
    void remove() override;
    void dropDatagrams(std::span<const DatagramEnds> flows, double seconds) override;

  private:
    std::string table_;
    uint32_t bypassMark_;
    const Logger& logger_;
    std::mutex mutex_;
    std::unique_ptr<NftablesRedirect> installed_;
};

}  // namespace tovrin
