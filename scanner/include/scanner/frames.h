// Frames over a connection: the receive procedure shared by the service and its client.
#pragma once

#include "platform/net.h"
#include "scanner/protocol.h"

namespace qv::protocol {

class FrameReceiver {
public:
    enum class Result { Complete, Closed };
    // Receives until a frame is complete (1038 bytes ending with "<E>"), or the connection must be
    // closed: the peer closed, an error on the first receive, or three starts that were not "<B>".
    Result Receive(const net::Socket& socket);

    // One receive of what the socket holds (it does not block when the socket was reported
    // readable), so a caller can bound how long a frame takes and do other work between pieces.
    // After Complete, the next call starts a new frame.
    enum class Step { NeedMore, Complete, Closed };
    Step ReceiveSome(const net::Socket& socket);
    // Bytes of a frame, or starts that were not "<B>", are in and the frame is not complete.
    bool Partial() const { return partial_; }

    const Body& body() const { return assembler_.body(); }

private:
    FrameAssembler assembler_;
    bool partial_ = false;
};

// Sends the whole frame; false when the connection failed.
bool SendFrame(const net::Socket& socket, const Frame& frame);

}  // namespace qv::protocol
