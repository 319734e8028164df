#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TovrinPlatform/CapturedPacket.h"
#include "TovrinPlatform/LinkLayer.h"

struct pcap;

namespace tovrin {

// A pcap or pcapng capture file read packet by packet through libpcap ("-" reads standard input).
class CaptureFile {
  public:
    // Throws ReplayError when the file cannot be opened or read as a capture, or when its link
    // type is none of LinkLayer's.
    explicit CaptureFile(const std::filesystem::path& path);
    ~CaptureFile();
    CaptureFile(CaptureFile&&) noexcept;
    CaptureFile& operator=(CaptureFile&&) noexcept;

    LinkLayer linkLayer() const { return linkLayer_; }

    // The next packet, whose bytes stay valid until the next call; none at the end of the file or
    // where the file breaks off (readError then says why).
    std::optional<CapturedPacket> next();
    const std::optional<std::string>& readError() const { return readError_; }

  private:
    struct Close {
        void operator()(pcap* handle) const;
    };

    std::unique_ptr<pcap, Close> handle_;
    LinkLayer linkLayer_ = LinkLayer::ethernet;
    std::optional<std::string> readError_;
};

}  // namespace tovrin
