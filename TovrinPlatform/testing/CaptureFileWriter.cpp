/*
 * Writes packets to a pcap file through a libpcap handle that has no interface behind it. The
 * constructor opens that handle with the chosen link type and snapshot length, then a dumper on
 * the path. write turns a timestamp in seconds into a pcap header and appends the bytes. The
 * dumper has to close before the handle it was opened from, which the destructor ensures.
 */
#include "TovrinPlatform/testing/CaptureFileWriter.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tovrin {

namespace {

// Maps each link layer to its libpcap DLT constant; the return after the switch covers a value
// outside the enumeration.
int linkTypeOf(LinkLayer link) {
    switch (link) {
        case LinkLayer::ethernet:
            return DLT_EN10MB;
        case LinkLayer::rawIP:
            return DLT_RAW;
        case LinkLayer::loopback:
            return DLT_NULL;
        case LinkLayer::linuxCooked:
            return DLT_LINUX_SLL;
        case LinkLayer::linuxCooked2:
            return DLT_LINUX_SLL2;
    }
    return DLT_EN10MB;
}

}  // namespace

void CaptureFileWriter::Close::operator()(pcap* handle) const {
    pcap_close(handle);
}
void CaptureFileWriter::Close::operator()(pcap_dumper* dumper) const {
    pcap_dump_close(dumper);
}

CaptureFileWriter::CaptureFileWriter(const std::filesystem::path& path, LinkLayer link,
                                     uint32_t snapshotLength)
    : snapshotLength_(snapshotLength) {
    // A dead handle captures nothing; it only carries the link type and snapshot length for the
    // file header.
    handle_.reset(pcap_open_dead(linkTypeOf(link), static_cast<int>(snapshotLength)));
    if (!handle_) throw std::runtime_error("pcap_open_dead failed");
    dumper_.reset(pcap_dump_open(handle_.get(), path.c_str()));
    // pcap_dump_open leaves its error text on the handle, so the message is read from there.
    if (!dumper_) throw std::runtime_error(path.string() + ": " + pcap_geterr(handle_.get()));
}

CaptureFileWriter::~CaptureFileWriter() {
    dumper_.reset();  // flushes and closes the file before its pcap handle goes
}

void CaptureFileWriter::write(double time, std::span<const uint8_t> bytes, uint32_t originalLength) {
    pcap_pkthdr header{};
    const double seconds = std::floor(time);
    header.ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction is rounded to microseconds. For 12.9999997, 0.9999997 × 1e6 rounds to 1000000,
    // and the carry below turns that into second 13, microsecond 0.
    header.ts.tv_usec = static_cast<suseconds_t>(std::lround((time - seconds) * 1e6));
    if (header.ts.tv_usec >= 1000000) {
        header.ts.tv_sec += 1;
        header.ts.tv_usec -= 1000000;
    }
    // pcap_dump stores caplen bytes, so a packet longer than the snapshot length is cut short. len
    // is at least the byte count, so an originalLength of 0 records the bytes' own length.
    header.caplen = static_cast<uint32_t>(std::min<size_t>(bytes.size(), snapshotLength_));
    header.len = std::max<uint32_t>(originalLength, static_cast<uint32_t>(bytes.size()));
    pcap_dump(reinterpret_cast<u_char*>(dumper_.get()), &header, bytes.data());
}

}  // namespace tovrin
