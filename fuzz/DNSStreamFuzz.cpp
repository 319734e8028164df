// Feeds arbitrary bytes to the live host's reading of DNS answers over TCP, as a resolver's
// connection carries them, cut into reads: a relay direction reads what the answer window lets it,
// each whole framed message is shown and then passed, and what passed is written on. Checks that
// every message shown lies within what arrived and is exactly one framed message, that no byte is
// written on before it was shown, and that what is written on is the stream itself, in order.
//
// Input: byte 0 sets the read sizes (1 to 256 bytes, varying with each read) and, in its top bit,
// whether the filter asks for little beyond each message; the rest is the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "TovrinCore/inspection/DNSResponseParser.h"
#include "TovrinCore/inspection/DNSStreamFraming.h"
#include "TovrinPlatform/live/DNSMessageWindow.h"
#include "TovrinPlatform/live/RelayDirection.h"
#include "TovrinPlatform/system/FileDescriptor.h"

using namespace tovrin;

namespace {

struct SocketPair {
    FileDescriptor writing;
    FileDescriptor reading;
    SocketPair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) __builtin_trap();
        writing = FileDescriptor(ends[0]);
        reading = FileDescriptor(ends[1]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t habit = data[0];
    const uint64_t peek = (habit & 0x80) ? 1 : 4096;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    SocketPair server, app;
    RelayDirection direction;
    direction.window.start(peek);
    std::vector<uint8_t> written;
    size_t arrived = 0;
    for (size_t read = 0; arrived < stream.size() || read == 0; ++read) {
        const size_t length = std::min<size_t>(stream.size() - arrived, 1 + ((habit * (read + 1)) & 0xFF));
        if (length > 0 && ::send(server.writing.get(), stream.data() + arrived, length, 0) != static_cast<ssize_t>(length))
            __builtin_trap();
        arrived += length;
        for (bool moved = true; moved;) {
            moved = direction.read(server.reading.get(), DNSMessageWindow::readLimit(direction)) ==
                    RelayDirection::Step::moved;
            while (const auto span = DNSMessageWindow::due(direction)) {
                if (span->begin != direction.window.shown() || span->end > direction.received()) __builtin_trap();
                const auto message = DNSStreamFraming::message(direction.held(span->begin, span->end));
                if (!message) __builtin_trap();
                if (const auto response = DNSResponseParser::parse(*message);
                    response && response->addresses.size() > static_cast<size_t>(DNSResponseParser::maxAnswers))
                    __builtin_trap();
                direction.window.markShown(span->end);
                direction.window.passAndPeek({span->end - span->begin, peek});
            }
            if (direction.writeHeld(app.writing.get()) == RelayDirection::Step::failed) __builtin_trap();
            uint8_t buffer[4096];
            for (ssize_t count; (count = ::recv(app.reading.get(), buffer, sizeof buffer, 0)) > 0;)
                written.insert(written.end(), buffer, buffer + count);
            if (written.size() > direction.window.shown()) __builtin_trap();
        }
    }
    if (written.size() > stream.size() || !std::equal(written.begin(), written.end(), stream.begin())) __builtin_trap();
    return 0;
}
