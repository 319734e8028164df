#include "TovrinPlatform/live/DatagramTap.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TovrinPlatform/packets/CapturedPacket.h"
#include "TovrinPlatform/packets/PacketDecoder.h"

namespace tovrin {

namespace {

constexpr uint16_t dnsPort = 53;
constexpr uint16_t quicPort = 443;
constexpr uint8_t quicLongHeaderBit = 0x80;
// Room for the largest IP packet, so that no datagram is cut short.
constexpr size_t packetRoom = 65536;
// Less than the socket room the kernel charges for the smallest queued packet (its buffer's own
// overhead alone is larger).
constexpr size_t minimumPacketRoom = 256;

NetworkEndpoint endpoint(const IPAddress& address, uint16_t port) {
    return NetworkEndpoint::of(address, port);
}

// Keeps IPv4 UDP and IPv6 packets that are not plainly TCP or ICMPv6 (UDP may follow extension
// headers, which the decoder walks), so the bulk of TCP traffic never wakes the thread.
bool attachUDPFilter(int fd) {
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 2),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // IPv4 protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 4, 5),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 4),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),  // IPv6 next header
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, packetRoom),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

std::optional<DatagramTap::Datagram> DatagramTap::reported(std::span<const uint8_t> packet, bool outgoing,
                                                           bool toThisHost) {
    const CapturedPacket captured{0, packet, static_cast<uint32_t>(packet.size())};
    const auto decoded = PacketDecoder::decode(LinkLayer::rawIP, captured);
    const auto* segment = std::get_if<TransportSegment>(&decoded);
    if (!segment || segment->protocol != IPPROTO_UDP) return std::nullopt;
    if (segment->payload.size() != segment->payloadLength) return std::nullopt;  // never half a datagram
    // A datagram leaving from port 53 to another port is a local server's answer, not an app's flow.
    const bool localAnswer = segment->sourcePort == dnsPort && segment->destinationPort != dnsPort;
    Datagram datagram;
    if (outgoing && !localAnswer) {
        datagram.local = endpoint(segment->source, segment->sourcePort);
        datagram.remote = endpoint(segment->destination, segment->destinationPort);
        datagram.outbound = true;
    } else if (!outgoing && toThisHost &&
               (segment->sourcePort == dnsPort ||
                // A QUIC server's long-header packets (its Initial among them), which the host shows
                // its flows while they are undecided; the short-header bulk of a connection is not.
                (segment->sourcePort == quicPort && !segment->payload.empty() &&
                 (segment->payload[0] & quicLongHeaderBit) != 0))) {
        datagram.local = endpoint(segment->destination, segment->destinationPort);
        datagram.remote = endpoint(segment->source, segment->sourcePort);
    } else {
        return std::nullopt;
    }
    datagram.payload.assign(segment->payload.begin(), segment->payload.end());
    return datagram;
}

std::unique_ptr<DatagramTap> DatagramTap::open(Handler handler, const Logger& logger) {
    FileDescriptor packets(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!packets) {
        logger.error("datagram tap not opened: packet socket: %{public}s", std::strerror(errno));
        return nullptr;
    }
    if (!attachUDPFilter(packets.get())) {
        logger.error("datagram tap not opened: filter: %{public}s", std::strerror(errno));
        return nullptr;
    }
    // Room for a burst of datagrams while the thread is busy with the handler; the kernel may grant
    // less, which only makes a burst more likely to lose some.
    const int room = 4 << 20;
    ::setsockopt(packets.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Each queued packet takes more than minimumPacketRoom of the room the kernel granted.
    int granted = room;
    socklen_t grantedLength = sizeof granted;
    ::getsockopt(packets.get(), SOL_SOCKET, SO_RCVBUF, &granted, &grantedLength);
    const size_t drainLimit = static_cast<size_t>(std::max(granted, room)) / minimumPacketRoom + 1;
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    FileDescriptor settle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop || !settle) {
        logger.error("datagram tap not opened: eventfd: %{public}s", std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<DatagramTap>(
        new DatagramTap(std::move(packets), std::move(stop), std::move(settle), drainLimit, std::move(handler)));
}

DatagramTap::DatagramTap(FileDescriptor packets, FileDescriptor stop, FileDescriptor settle, size_t drainLimit,
                         Handler handler)
    : packets_(std::move(packets)),
      stop_(std::move(stop)),
      settle_(std::move(settle)),
      drainLimit_(drainLimit),
      handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
}

bool DatagramTap::idle() const {
    // Nothing queued now, and nothing taken off before that is still on its way: a packet is taken
    // off only while reading_ is set.
    pollfd queued{packets_.get(), POLLIN, 0};
    if (::poll(&queued, 1, 0) != 0) return false;
    return !reading_.load();
}

void DatagramTap::settle(Settled settled) {
    {
        std::lock_guard lock(settlingMutex_);
        waiting_.push_back(std::move(settled));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(settle_.get(), &one, sizeof one);
}

void DatagramTap::settleWaiting(std::vector<uint8_t>& buffer) {
    uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(settle_.get(), &count, sizeof count);
    // Taken before reading: a callback that asks later may have packets queued after the last read.
    std::vector<Settled> waiting;
    {
        std::lock_guard lock(settlingMutex_);
        waiting.swap(waiting_);
    }
    for (size_t packets = 0; packets < drainLimit_ && readOne(buffer); ++packets) {
    }
    for (Settled& settled : waiting) settled();
}

DatagramTap::~DatagramTap() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void DatagramTap::run() {
    std::vector<uint8_t> buffer(packetRoom);
    pollfd watched[3] = {{packets_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {settle_.get(), POLLIN, 0}};
    while (true) {
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[1].revents != 0) return;
        if (watched[2].revents != 0) {
            settleWaiting(buffer);
        } else {
            readOne(buffer);
        }
    }
}

bool DatagramTap::readOne(std::vector<uint8_t>& buffer) {
    reading_.store(true);
    sockaddr_ll link{};
    socklen_t linkLength = sizeof link;
    const ssize_t size = ::recvfrom(packets_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&link), &linkLength);
    if (size > 0) {
        const std::span<const uint8_t> packet(buffer.data(), static_cast<size_t>(size));
        if (auto datagram =
                reported(packet, link.sll_pkttype == PACKET_OUTGOING, link.sll_pkttype == PACKET_HOST)) {
            handler_(*datagram);
        }
    }
    reading_.store(false);
    return size > 0 || (size < 0 && errno == EINTR);
}

}  // namespace tovrin
