/*
 * Opens the capture as a descriptor, wraps it in a cookie FILE that reads through Source, and
 * hands that stream to libpcap. libpcap reads the header at once and then one packet per next().
 * For pipes, sockets and terminals, each read first polls the capture together with an eventfd, so
 * the write in interrupt() turns the waiting read and every later one into the end of the file.
 * Source sits behind a unique_ptr, so the address given to fopencookie stays put when a
 * CaptureFile moves.
 */
#include "TovrinPlatform/replay/CaptureFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <pcap/pcap.h>

#include "TovrinPlatform/replay/ReplayError.h"
#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

struct CaptureFile::Source {
    FileDescriptor capture;
    FileDescriptor interrupt;
    bool waits = false;  // a pipe, socket or terminal, whose reads may wait without end

    // The FILE functions libpcap reads through.
    static ssize_t read(void* cookie, char* buffer, size_t size) {
        auto* source = static_cast<Source*>(cookie);
        if (source->waits) {
            pollfd ready[2] = {{source->capture.get(), POLLIN, 0}, {source->interrupt.get(), POLLIN, 0}};
            while (::poll(ready, 2, -1) < 0) {
                if (errno != EINTR) return -1;
            }
            // The interrupt wins even when capture bytes are ready too. Nothing reads the eventfd,
            // so it stays readable and every later read ends the same way.
            if ((ready[1].revents & POLLIN) != 0) return 0;  // interrupted: the end of the capture
        }
        for (;;) {
            const ssize_t count = ::read(source->capture.get(), buffer, size);
            // EINTR retries. A count of 0, or any other error, goes back to libpcap as the
            // stream's end or error.
            if (count >= 0 || errno != EINTR) return count;
        }
    }
    // The descriptors belong to the Source, which the CaptureFile owns.
    static int close(void*) { return 0; }
};

namespace {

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

void CaptureFile::Close::operator()(pcap* handle) const {
    pcap_close(handle);
}

CaptureFile::CaptureFile(const std::filesystem::path& path) : source_(std::make_unique<Source>()) {
    const std::string name = path == "-" ? std::string("standard input") : path.string();
    // "-" duplicates standard input with close-on-exec instead of using descriptor 0 itself.
    source_->capture = FileDescriptor(path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!source_->capture || ::fstat(source_->capture.get(), &status) != 0)
        throw ReplayError(name + ": " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw ReplayError(name + ": is a folder, not a capture file");
    source_->waits = !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
    source_->interrupt = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!source_->interrupt) throw ReplayError(name + ": " + std::strerror(errno));

    // No write or seek function is given, so the stream only reads forward.
    FILE* stream = ::fopencookie(source_.get(), "r", cookie_io_functions_t{&Source::read, nullptr, nullptr,
                                                                             &Source::close});
    if (stream == nullptr) throw ReplayError(name + ": " + std::strerror(errno));
    char error[PCAP_ERRBUF_SIZE] = {};
    // On success libpcap owns the stream and pcap_close closes it. That reaches Source::close,
    // which leaves the descriptors to Source.
    handle_.reset(pcap_fopen_offline(stream, error));
    if (!handle_) {
        std::fclose(stream);  // libpcap keeps a stream it could not read as a capture
        throw ReplayError(name + ": " + error);
    }
    const int linkType = pcap_datalink(handle_.get());
    const std::optional<LinkLayer> layer = linkLayerOf(linkType);
    if (!layer) {
        const char* linkName = pcap_datalink_val_to_name(linkType);
        throw ReplayError(name + ": link type " + (linkName ? linkName : std::to_string(linkType)) +
                          " is not supported (Ethernet, raw IP, loopback and Linux cooked captures are)");
    }
    linkLayer_ = *layer;
}

CaptureFile::~CaptureFile() = default;
CaptureFile::CaptureFile(CaptureFile&&) noexcept = default;
CaptureFile& CaptureFile::operator=(CaptureFile&&) noexcept = default;

void CaptureFile::interrupt() const {
    if (!source_) return;
    const uint64_t one = 1;
    // Only the descriptor's readiness matters: a failed write means it is readable already.
    (void)!::write(source_->interrupt.get(), &one, sizeof one);
}

std::optional<CapturedPacket> CaptureFile::next() {
    // After the end or a failure handle_ is null, so every later call returns none at once.
    if (!handle_) return std::nullopt;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int result = pcap_next_ex(handle_.get(), &header, &data);
    if (result == 1) {
        // The timestamp becomes seconds: 12 s and 500000 µs give 12.5. caplen is the number of
        // bytes kept, and len is the packet's length on the wire.
        return CapturedPacket{
            static_cast<double>(header->ts.tv_sec) + static_cast<double>(header->ts.tv_usec) / 1e6,
            std::span<const uint8_t>(data, header->caplen), header->len};
    }
    // Only PCAP_ERROR records libpcap's message; the end of the file records nothing. Either way
    // the handle closes.
    if (result == PCAP_ERROR) readError_ = pcap_geterr(handle_.get());
    handle_.reset();
    return std::nullopt;
}

}  // namespace tovrin
