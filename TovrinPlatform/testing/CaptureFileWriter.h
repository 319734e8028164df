#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "TovrinPlatform/packets/LinkLayer.h"

struct pcap;
struct pcap_dumper;

namespace tovrin {

// Writes a pcap capture file through libpcap, for tests and benchmarks that replay packets they
// built. The file is complete once the writer is destroyed.
class CaptureFileWriter {
  public:
    // Throws std::runtime_error when the file cannot be created.
    CaptureFileWriter(const std::filesystem::path& path, LinkLayer link, uint32_t snapshotLength = 262144);
    ~CaptureFileWriter();
    CaptureFileWriter(const CaptureFileWriter&) = delete;
    CaptureFileWriter& operator=(const CaptureFileWriter&) = delete;

    // One packet at `time` (seconds since 1970): its captured bytes, and its length on the wire
    // when the capture cut it short (0: as long as the bytes).
    void write(double time, std::span<const uint8_t> bytes, uint32_t originalLength = 0);

  private:
    struct Close {
        void operator()(pcap* handle) const;
        void operator()(pcap_dumper* dumper) const;
    };

    std::unique_ptr<pcap, Close> handle_;
    std::unique_ptr<pcap_dumper, Close> dumper_;
    uint32_t snapshotLength_;
};

}  // namespace tovrin
