/*
 * Fetches http and https resources through libcurl's multi interface, driven on the caller's
 * thread rather than by a background loop. A Session owns the multi handle and the access
 * settings, and registers the handle with an optional Cancellation so that Cancel can break a poll
 * on it. Request::Open sets up an easy handle, adds it to the session's multi handle and pumps
 * until the response head arrives. Read then pumps on demand, taking bytes from a pending buffer
 * that the write callback fills. Failures travel as Failure values, carried inside a Status as
 * errno codes that FailureOf maps back.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace qv::http {
namespace {

// The connection attempt and a stalled body both end instead of hanging the caller for ever;
// the platform's client gives up after about the same times.
constexpr long kConnectTimeoutMs = 30'000;
// Paired with the low-speed limit of 1 byte per second set in Request::Open, a body that brings
// nothing for this many seconds ends as a time-out.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 5;
// A wait in the transfer loop wakes at least this often even if the socket stays quiet; the
// cancellation itself wakes it at once.
constexpr int kPollMs = 1000;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* Multi(void* p) {
    return static_cast<CURLM*>(p);
}
CURL* Easy(void* p) {
    return static_cast<CURL*>(p);
}

// An unsupported scheme, which includes a redirect to one outside http and https, is Refused. A
// connect, deadline or stall time-out is TimedOut, and an abort from OnProgress is Cancelled.
// Every other code, DNS and TLS errors among them, counts as NoResponse.
Failure FailureOfResult(int result) {
    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Failure::Refused;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::TimedOut;
        case CURLE_ABORTED_BY_CALLBACK:
            return Failure::Cancelled;
        default:
            return Failure::NoResponse;
    }
}

bool IsRedirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Each Failure's errno value in a Status.
struct FailureCode {
    Failure why;
    int code;
};
// FailureStatus searches this table by Failure and FailureOf searches it by code, so each code
// must stay unique for a Status to map back to the Failure it came from.
constexpr FailureCode kFailureCodes[] = {
    {Failure::NoResponse, EIO}, {Failure::Refused, EPROTONOSUPPORT}, {Failure::TimedOut, ETIMEDOUT},
    {Failure::TooLarge, EFBIG}, {Failure::Cancelled, ECANCELED},
};

}  // namespace

// A Failure without a row, None among them, yields a default-constructed Status, and the reason is
// dropped.
Status FailureStatus(Failure why, std::string reason) {
    for (const FailureCode& f : kFailureCodes)
        if (f.why == why) return Status(f.code, std::move(reason));
    return Status();
}

Failure FailureOf(const Status& status) {
    if (status.ok()) return Failure::None;
    for (const FailureCode& f : kFailureCodes)
        if (f.code == status.code()) return f.why;
    return Failure::NoResponse;
}

// The same lock that Watch and Unwatch take is held here, so a Session's destructor cannot free
// its handle while Cancel is waking it. Threads blocked in Wait are released through the condition
// variable.
void Cancellation::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (void* multi : watchers_) curl_multi_wakeup(Multi(multi));
    cv_.notify_all();
}

bool Cancellation::Wait(uint32_t milliseconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [this] { return cancelled_.load(); });
}

void Cancellation::Watch(void* multi) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(multi);
}

void Cancellation::Unwatch(void* multi) {
    std::lock_guard lock(mutex_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), multi), watchers_.end());
}

// Every Request of this session is added to the multi handle made here and reads agent_ and proxy_
// from it. A non-null cancel must outlive the session, because the multi handle stays on its watch
// list until the destructor runs.
Result<std::unique_ptr<Session>> Session::Open(std::string_view agent, AccessType access,
                                               std::string_view proxy, Cancellation* cancel) {
    if (access == AccessType::NamedProxy && proxy.empty())
        return Status(EINVAL, "open a session: a named proxy without a name");
    GlobalInit();
    CURLM* multi = curl_multi_init();
    if (!multi) return Status(ENOMEM, "open a session");
    std::unique_ptr<Session> session(new Session);
    session->multi_ = multi;
    session->agent_ = agent;
    session->access_ = access;
    session->proxy_ = proxy;
    session->cancel_ = cancel;
    if (cancel) cancel->Watch(multi);
    return session;
}

// Unwatch runs before cleanup so that a concurrent Cancel never wakes a handle after it has been
// freed. Requests must be destroyed before their session, because their destructors use this
// handle.
Session::~Session() {
    if (cancel_) cancel_->Unwatch(multi_);
    curl_multi_cleanup(Multi(multi_));
}

// libcurl's write callback. Every delivered byte counts against maxBytes_, where 0 means no cap,
// before any byte is kept. Returning 0 ends the transfer with a write error, which Pump reports as
// TooLarge because overCap_ is set. Example: with a cap of 1000 and 600 bytes received, a 500-byte
// chunk brings received_ to 1100 and is dropped whole.
size_t Request::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<Request*>(self);
    r->received_ += size * count;
    if (r->maxBytes_ > 0 && r->received_ > r->maxBytes_) {
        r->overCap_ = true;
        return 0;  // ends the transfer
    }
    if (r->pendingStart_ == r->pending_.size()) {
        r->pending_.clear();
        r->pendingStart_ = 0;
    }
    r->pending_.append(data, size * count);
    r->head_ = true;
    return size * count;
}

// libcurl calls this for each header line of every response in the chain, redirects and interim
// answers included. It keeps the last Location value, trimmed, so that a refused redirect can name
// its target. The blank line that ends a final response marks the head as complete.
size_t Request::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<Request*>(self);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    constexpr std::string_view kLocation = "location:";
    if (n > kLocation.size() && strncasecmp(data, kLocation.data(), kLocation.size()) == 0) {
        std::string_view value(data + kLocation.size(), n - kLocation.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.remove_suffix(1);
        r->location_ = value;
    }
    if (blank) {
        long code = 0;
        curl_easy_getinfo(Easy(r->easy_), CURLINFO_RESPONSE_CODE, &code);
        // An interim answer, a proxy's tunnel reply and a redirect that will be followed are not
        // the head of the response itself.
        if (code >= 200 && !IsRedirect(code)) r->head_ = true;
    }
    return n;
}

// Enabled by NOPROGRESS 0 and called during the transfer even while no data moves. A non-zero
// return aborts with CURLE_ABORTED_BY_CALLBACK, which maps to Cancelled.
int Request::OnProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
    auto* r = static_cast<Request*>(self);
    Cancellation* cancel = r->session_->cancel_;
    return cancel && cancel->Cancelled() ? 1 : 0;
}

// Blocks until the head is in, so that the status code, ContentLength and the first body bytes are
// ready when it returns. On any failure, r is destroyed on the way out.
Result<std::unique_ptr<Request>> Request::Open(Session& session, const std::string& url,
                                               const Limits& limits) {
    CURL* easy = curl_easy_init();
    if (!easy) return FailureStatus(Failure::NoResponse, "no memory for a transfer");
    std::unique_ptr<Request> r(new Request);
    r->session_ = &session;
    r->easy_ = easy;
    r->errorBuffer_.assign(CURL_ERROR_SIZE, '\0');

    curl_slist* headers = curl_slist_append(nullptr, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    r->headers_ = headers;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, session.agent_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // The first URL and every redirect target are held to these two schemes, so a redirect
    // elsewhere ends as Refused.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errorBuffer_.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Request::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, r.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Request::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, r.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (limits.deadlineMs > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadlineMs));
    r->maxBytes_ = limits.maxBytes;
    switch (session.access_) {
        case AccessType::Direct:
            curl_easy_setopt(easy, CURLOPT_PROXY, "");  // also past the environment's variables
            break;
        case AccessType::Preconfigured:
        case AccessType::PreconfiguredNoAuto:
            break;  // libcurl reads the proxy variables itself
        case AccessType::NamedProxy:
            curl_easy_setopt(easy, CURLOPT_PROXY, session.proxy_.c_str());
            break;
    }
    if (curl_multi_add_handle(Multi(session.multi_), easy) != CURLM_OK)
        return FailureStatus(Failure::NoResponse, "the transfer could not be started");
    if (!r->Pump(true)) return r->LastStatus();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r->status_);
    return r;
}

Request::~Request() {
    if (easy_) {
        curl_multi_remove_handle(Multi(session_->multi_), Easy(easy_));
        curl_easy_cleanup(Easy(easy_));
    }
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

// Advances the transfer until something can be handed out: the head when untilHead is set,
// otherwise unread body bytes, or else the transfer's end. Cancellation is checked first on every
// pass, so it wins even over bytes already waiting. Returns false with failure_ and error_ set.
bool Request::Pump(bool untilHead) {
    CURLM* multi = Multi(session_->multi_);
    Cancellation* cancel = session_->cancel_;
    for (;;) {
        if (cancel && cancel->Cancelled()) {
            error_ = "cancelled";
            failure_ = Failure::Cancelled;
            return false;
        }
        // What arrived is handed out before a failure that followed it is reported.
        if (untilHead ? head_ : pendingStart_ < pending_.size()) return true;
        if (done_) {
            if (result_ != CURLE_OK) {
                error_ = errorBuffer_[0] ? errorBuffer_.data()
                                         : curl_easy_strerror(static_cast<CURLcode>(result_));
                failure_ = overCap_ ? Failure::TooLarge : FailureOfResult(result_);
                if (overCap_)
                    error_ = "more than " + std::to_string(maxBytes_) + " bytes";
                else if (failure_ == Failure::Refused && !location_.empty())
                    error_ = "redirected to " + location_;
                return false;
            }
            return true;
        }

        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
            error_ = curl_multi_strerror(mc);
            failure_ = Failure::NoResponse;
            return false;
        }
        int queued = 0;
        // All queued messages are drained, but only the done message of this request's own handle
        // is kept.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                done_ = true;
                result_ = msg->data.result;
            }
        }
        if (done_ || (untilHead ? head_ : pendingStart_ < pending_.size())) continue;
        // Sleeps until the socket is active, kPollMs pass, or Cancel wakes the handle.
        if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            mc != CURLM_OK) {
            error_ = curl_multi_strerror(mc);
            failure_ = Failure::NoResponse;
            return false;
        }
    }
}

// libcurl gives -1 when the response has no Content-Length; that case, like a failed query,
// becomes nullopt.
std::optional<uint64_t> Request::ContentLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(Easy(easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<uint64_t>(length);
}

Status Request::LastStatus() const {
    return FailureStatus(failure_, error_);
}

// Pumps only when the pending buffer is empty. Returns fewer than n bytes only at the body's clean
// end, or when a failure follows bytes already copied; 0 means the body is over. Example: with 300
// bytes pending and n of 1000, the 300 are copied and then Pump runs for more.
Result<size_t> Request::Read(void* buffer, size_t n) {
    auto* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < n) {
        const size_t available = pending_.size() - pendingStart_;
        if (available > 0) {
            const size_t take = std::min(available, n - got);
            std::memcpy(out + got, pending_.data() + pendingStart_, take);
            pendingStart_ += take;
            got += take;
            continue;
        }
        if (done_ && result_ == CURLE_OK) break;
        if (!Pump(false)) {
            Cancellation* cancel = session_->cancel_;
            // What arrived before a failure is handed out first; the next read reports it.
            if (got > 0 && !(cancel && cancel->Cancelled())) break;
            return LastStatus();
        }
    }
    return got;
}

// Only RFC 3986 unreserved characters are kept as they are, so '/' and every byte of a multi-byte
// UTF-8 character are escaped in upper-case hex. Example: "a b/é" becomes "a%20b%2F%C3%A9".
std::string EscapeSegment(std::string_view segment) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace qv::http
