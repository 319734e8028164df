#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TovrinPlatform/packets/CapturedPacket.h"
#include "TovrinPlatform/packets/LinkLayer.h"

struct pcap;

namespace tovrin {

// A pcap or pcapng capture file read packet by packet through libpcap ("-" reads standard input).
// A capture that comes through a pipe may wait for bytes without end; interrupt() ends that wait.
class CaptureFile {
  public:
    // Throws ReplayError when the file cannot be opened or read as a capture, or when its link
    // type is none of LinkLayer's. Opening reads the capture's header, so for a pipe it waits
    // for the writer's first bytes.
    explicit CaptureFile(const std::filesystem::path& path);
    ~CaptureFile();
    CaptureFile(CaptureFile&&) noexcept;
    CaptureFile& operator=(CaptureFile&&) noexcept;

    LinkLayer linkLayer() const { return linkLayer_; }

    // The next packet, whose bytes stay valid until the next call; none at the end of the file or
    // where the file breaks off (readError then says why).
    std::optional<CapturedPacket> next();
    const std::optional<std::string>& readError() const { return readError_; }

    // Ends the reading from any thread: a read waiting for a pipe's bytes, and every later one,
    // finds the end of the capture. A regular file's reads never wait and run on.
    void interrupt() const;

  private:
    struct Close {
        void operator()(pcap* handle) const;
    };
    // What libpcap reads through: the capture's descriptor and the descriptor interrupt() makes
    // readable.
    struct Source;

    std::unique_ptr<Source> source_;  // outlives handle_, which reads through it
    std::unique_ptr<pcap, Close> handle_;
    LinkLayer linkLayer_ = LinkLayer::ethernet;
    std::optional<std::string> readError_;
};

}  // namespace tovrin
