#include "scanner/frames.h"

namespace qv::protocol {

FrameReceiver::Result FrameReceiver::Receive(const net::Socket& socket) {
    assembler_.Reset();
    for (;;) {
        const qv::Result<size_t> n = socket.Receive(assembler_.Space(), assembler_.SpaceSize());
        if (!n || *n == 0) return Result::Closed;  // the connection failed, or the peer closed
        switch (assembler_.Received(n.value())) {
            case FrameAssembler::State::Complete:
                return Result::Complete;
            case FrameAssembler::State::Reject:
                return Result::Closed;
            case FrameAssembler::State::NeedMore:
                break;
        }
    }
}

bool SendFrame(const net::Socket& socket, const Frame& frame) {
    return socket.SendAll(frame.data(), frame.size()).ok();
}

}  // namespace qv::protocol
