// An HTTP and HTTPS client in the shape of the platform's: a session opened with an agent string
// and an access type, a request opened on an address (the response's head has arrived), blocking
// reads of the body, the announced length. Every wait of a session can be cut short from another
// thread through its Cancellation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv::http {

enum class AccessType {
    Direct,               // no proxy at all
    Preconfigured,        // the environment's proxy variables (http_proxy, https_proxy, no_proxy)
    PreconfiguredNoAuto,  // the same: proxy auto-configuration does not exist here
    NamedProxy,           // the proxy named when the session is opened
};

// A stop request for the sessions that watch it: their waits and transfers end soon after
// Cancel(), whichever thread calls it.
class Cancellation {
public:
    void Cancel();
    bool Cancelled() const { return cancelled_.load(); }
    // Sleeps up to `milliseconds`; true when cancelled (at once or meanwhile).
    bool Wait(uint32_t milliseconds);

private:
    friend class Session;
    void Watch(void* multi);
    void Unwatch(void* multi);

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<void*> watchers_;
};

class Request;

// Why a request gave no response or its body ended early.
enum class Failure {
    None,
    NoResponse,  // no connection, no answer, or a transfer that failed on the way
    Refused,     // an address (also one redirected to) that is not HTTP or HTTPS
    TimedOut,    // the request's deadline passed
    TooLarge,  // more body bytes came than the request's cap (an announced length is the caller's)
    Cancelled,
};
// A request's failure as a Status: the Failure in its code (so its kind: TimedOut is timed out,
// Refused not supported, TooLarge no space, NoResponse an I/O error), the reason in its context.
Status FailureStatus(Failure why, std::string reason);
// The Failure a request's Status stands for; None for a success.
Failure FailureOf(const Status& status);

// Bounds of one request, the whole transfer included: its deadline and the most body bytes it
// may bring. Zero: no bound.
struct Limits {
    uint64_t deadlineMs = 0;  // from the request's start
    uint64_t maxBytes = 0;
};

class Session {
public:
    // A failure when the session cannot be opened (a named proxy without a name, no memory).
    [[nodiscard]] static Result<std::unique_ptr<Session>> Open(std::string_view agent,
                                                               AccessType access,
                                                               std::string_view proxy,
                                                               Cancellation* cancel);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    friend class Request;
    Session() = default;
    void* multi_ = nullptr;
    std::string agent_;
    AccessType access_ = AccessType::Direct;
    std::string proxy_;
    Cancellation* cancel_ = nullptr;
};

// One transfer of a session; the session outlives it. The server's connection is kept in the
// session for the next request.
class Request {
public:
    // Sends a GET that nothing may answer from a cache, and waits for the response's head.
    // A failure (FailureOf says which) when there is no response (no connection, cancelled).
    [[nodiscard]] static Result<std::unique_ptr<Request>> Open(Session& session,
                                                               const std::string& url,
                                                               const Limits& limits = {});
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    long StatusCode() const { return status_; }
    // The announced length of the body; nullopt when the server gave none.
    std::optional<uint64_t> ContentLength() const;
    // Fills `buffer` with up to n bytes, fewer only at the end of the body (0 at the end) or
    // before a failure; a failure when the transfer failed or was cancelled with nothing left to
    // hand out.
    [[nodiscard]] Result<size_t> Read(void* buffer, size_t n);
    // Why the transfer failed, once it has (success until then): a read that handed out the
    // bytes before a failure says so only here, and the next read fails.
    Status LastStatus() const;

private:
    Request() = default;
    // Drives the transfer until there is data, it ended or it failed; false on failure.
    bool Pump(bool untilHead);

    Session* session_ = nullptr;
    void* easy_ = nullptr;
    std::string pending_;  // received, not yet read
    size_t pendingStart_ = 0;
    bool head_ = false;
    bool done_ = false;
    int result_ = 0;  // the transfer's own result once done
    long status_ = 0;
    std::string error_;
    Failure failure_ = Failure::None;
    uint64_t maxBytes_ = 0;  // 0: no cap
    uint64_t received_ = 0;
    bool overCap_ = false;
    std::string location_;  // of the last redirect
    std::vector<char> errorBuffer_;
    void* headers_ = nullptr;

    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);
};

// A name made safe as one segment of an address path ("a b" → "a%20b").
std::string EscapeSegment(std::string_view segment);

}  // namespace qv::http
