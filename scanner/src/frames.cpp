/*
 * Drives FrameAssembler with socket receives. Receive loops until a frame completes or the
 * connection must close. ReceiveSome does one receive per call and keeps the assembler's state
 * between calls through partial_. Both receive only into the assembler's remaining space, so no
 * receive takes bytes beyond one frame.
 */
#include "scanner/frames.h"

namespace qv::protocol {

FrameReceiver::Result FrameReceiver::Receive(const net::Socket& socket) {
    // Always begins a fresh frame, dropping whatever ReceiveSome left half-done.
    assembler_.Reset();
    partial_ = false;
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

FrameReceiver::Step FrameReceiver::ReceiveSome(const net::Socket& socket) {
    // A half-received frame, or a count of bad starts, carries on into this call; otherwise a new
    // frame begins.
    if (!partial_) assembler_.Reset();
    const qv::Result<size_t> n = socket.Receive(assembler_.Space(), assembler_.SpaceSize());
    if (!n || *n == 0) return Step::Closed;
    partial_ = true;
    switch (assembler_.Received(n.value())) {
        case FrameAssembler::State::Complete:
            // The next call resets the assembler, while body() still holds this frame.
            partial_ = false;
            return Step::Complete;
        case FrameAssembler::State::Reject:
            return Step::Closed;
        case FrameAssembler::State::NeedMore:
            break;
    }
    return Step::NeedMore;
}

bool SendFrame(const net::Socket& socket, const Frame& frame) {
    return socket.SendAll(frame.data(), frame.size()).ok();
}

}  // namespace qv::protocol
