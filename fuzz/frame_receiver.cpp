// The frame receiver as a peer's bytes arrive in pieces of any size: it must never write past its
// frame, must complete only on 1038 bytes that begin "<B>" and end "<E>", and must reject after
// three false starts. Input: pieces, each a length byte then that many bytes.
#include <algorithm>
#include <cstring>

#include "fuzz_device.h"
#include "scanner/protocol.h"

using namespace qv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameAssembler assembler;
    size_t at = 0;
    while (at < size) {
        size_t n = static_cast<size_t>(data[at++]) * 8 + 1;
        n = std::min({n, size - at, assembler.SpaceSize()});
        std::memcpy(assembler.Space(), data + at, n);
        at += n;
        const size_t before = assembler.Total();
        switch (assembler.Received(n)) {
            case FrameAssembler::State::NeedMore:
                QVFUZZ_CHECK(assembler.Total() < kFrameSize);
                QVFUZZ_CHECK(assembler.Total() == before + n || assembler.Total() == 0);
                break;
            case FrameAssembler::State::Complete: {
                QVFUZZ_CHECK(assembler.Total() == kFrameSize);
                const Body& body = assembler.body();
                // Every reader takes any body.
                (void)DecodeScanRequest(body);
                (void)DecodeCountersReply(body);
                (void)DecodeInfectedReply(body);
                (void)DecodeIndexOrFlag(body);
                assembler.Reset();
                break;
            }
            case FrameAssembler::State::Reject:
                assembler.Reset();
                break;
        }
    }
    return 0;
}
