/*
 * Opens a pcap or pcapng capture through libpcap, checks at construction that its link type maps
 * to a LinkLayer, and then hands out packets one by one until the file ends or a read fails. After
 * that the handle is released, and any libpcap error is kept for readError.
 */
#include "TovrinPlatform/CaptureFile.h"

#include <pcap/pcap.h>

#include "TovrinPlatform/ReplayError.h"

namespace tovrin {

namespace {

// Several pcap link types share one LinkLayer; for example DLT_RAW, DLT_IPV4 and DLT_IPV6 all
// become rawIP.
std::optional<LinkLayer> linkLayerOf(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
            return LinkLayer::ethernet;
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return LinkLayer::rawIP;
        case DLT_NULL:
        case DLT_LOOP:
            return LinkLayer::loopback;
        case DLT_LINUX_SLL:
            return LinkLayer::linuxCooked;
        case DLT_LINUX_SLL2:
            return LinkLayer::linuxCooked2;
        default:
            return std::nullopt;
    }
}

}  // namespace

// The unique_ptr deleter, so the capture is closed exactly when the handle is reset or destroyed.
void CaptureFile::Close::operator()(pcap* handle) const {
    pcap_close(handle);
}

CaptureFile::CaptureFile(const std::filesystem::path& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    handle_.reset(pcap_open_offline(path.c_str(), error));
    if (!handle_) throw ReplayError(path.string() + ": " + error);
    const int linkType = pcap_datalink(handle_.get());
    const std::optional<LinkLayer> layer = linkLayerOf(linkType);
    if (!layer) {
        const char* name = pcap_datalink_val_to_name(linkType);
        // Where libpcap has no name for the link type, the error message shows its number instead.
        throw ReplayError(path.string() + ": link type " + (name ? name : std::to_string(linkType)) +
                          " is not supported (Ethernet, raw IP, loopback and Linux cooked captures are)");
    }
    linkLayer_ = *layer;
}

CaptureFile::~CaptureFile() = default;
CaptureFile::CaptureFile(CaptureFile&&) noexcept = default;
CaptureFile& CaptureFile::operator=(CaptureFile&&) noexcept = default;

std::optional<CapturedPacket> CaptureFile::next() {
    if (!handle_) return std::nullopt;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_.get(), &header, &data);
    if (result == 1) {
        // The timestamp becomes fractional seconds, for example tv_sec 10 and tv_usec 250000 give
        // 10.25. caplen bytes are present, while len is the packet's original length.
        return CapturedPacket{
            static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6,
            std::span<const uint8_t>(data, header->caplen), header->len};
    }
    if (result == PCAP_ERROR) readError_ = pcap_geterr(handle_.get());
    // Closing on end of file or on error makes every later call return none at the first check.
    handle_.reset();
    return std::nullopt;
}

}  // namespace tovrin
