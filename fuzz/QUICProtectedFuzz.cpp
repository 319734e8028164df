// Protects the fuzz input as the payload of client Initial packets, so that the fuzzer reaches the
// frame walk and the CRYPTO assembly behind header protection and authentication, which random
// bytes never pass. The first input byte chooses the packet layout:
//   bit 0: version 2;  bits 1-2: packet-number length - 1;
//   bit 3: split the payload over two packets at the offset that bytes 1 and 2 give (big-endian);
//   bit 4: send the two packets as two datagrams (else coalesced in one);
//   bit 5: pad the first datagram with 64 or more zeros and join it to the second, as a flow's
//          held bytes (read with and without the boundary between them);
// Every datagram is padded to 1200 bytes, as clients pad theirs.
//   bit 6: give the second packet another connection ID;
//   bit 7: and protect it with the first packet's keys, as a client does once it uses the server's ID.
// Unsplit, the payload is also read as a datagram the server sent back, raw and as the payload of
// a server Initial, whose chosen connection ID must be the one read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "TovrinCore/inspection/OutboundInspector.h"
#include "TovrinCore/inspection/QUICInitialAssembler.h"
#include "TovrinCore/values/Hostname.h"
#include "tests/support/QUICProtector.h"

using namespace tovrin;
using test::Bytes;

namespace {

void checkName(const ParseOutcome<TLSClientHello>& outcome) {
    if (outcome.isParsed() && outcome.value()->serverName) {
        const auto& name = *outcome.value()->serverName;
        if (Hostname::normalize(name) != name) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 4000) return 0;
    const uint8_t control = data[0];
    const Bytes payload(data + 3, data + size);

    test::InitialPacket first;
    first.version = (control & 0x01) ? QUICInitialKeys::Version::v2 : QUICInitialKeys::Version::v1;
    first.numberLength = static_cast<size_t>((control >> 1) & 0x03) + 1;
    test::InitialPacket second = first;
    second.packetNumber = 1;
    if (control & 0x40) second.destination = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    if (control & 0x80) second.keysFrom = first.destination;

    if (!(control & 0x08)) {
        first.payload = payload;
        QUICInitialAssembler assembler;
        checkName(assembler.consume(test::padded(first.protect())));
        // The same bytes as what the server sent back: raw, and as the payload of a server
        // Initial sealed with the server's keys, whose chosen ID is read once the client's opened.
        if (auto answer = assembler.serverAnswer(payload);
            answer && answer->connectionID.size() > QUICInitialAssembler::maxConnectionIDLength) {
            __builtin_trap();
        }
        // Made from the client's packet rather than from scratch: GCC 12's optimizer takes a second
        // default-built packet's connection IDs for uninitialized bytes.
        test::InitialPacket answer = first;
        answer.sender = QUICInitialKeys::Sender::server;
        answer.numberLength = 2;
        answer.destination = first.source;
        answer.source = {0x0a, 0x0b, 0x0c};
        answer.keysFrom = first.destination;
        answer.payload = payload;
        const auto chosen = assembler.serverAnswer(answer.protect());
        if (assembler.connectionID() &&
            (!chosen || !std::ranges::equal(chosen->connectionID, answer.source))) {
            __builtin_trap();
        }
        if (chosen) assembler.acceptServerAnswer(*chosen);
        return 0;
    }
    const size_t cut = std::min(payload.size(), static_cast<size_t>(data[1] << 8 | data[2]));
    first.payload.assign(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(cut));
    second.payload.assign(payload.begin() + static_cast<ptrdiff_t>(cut), payload.end());
    Bytes one = first.protect();
    const Bytes two = test::padded(second.protect());
    if (control & 0x20) {
        one = test::padded(one, std::max(one.size() + 64, size_t{1200}));
        const Bytes buffer = test::join({one, two});
        const size_t ends[] = {one.size()};
        for (const auto& inspection :
             {OutboundInspector::quic(buffer), OutboundInspector::quic(buffer, ends)}) {
            if (inspection.isFound() && Hostname::normalize(inspection.name()) != inspection.name())
                __builtin_trap();
        }
    } else if (control & 0x10) {
        QUICInitialAssembler assembler;
        checkName(assembler.consume(test::padded(one)));
        checkName(assembler.consume(two));
    } else {
        QUICInitialAssembler assembler;
        checkName(assembler.consume(test::padded(test::join({one, second.protect()}))));
    }
    return 0;
}
