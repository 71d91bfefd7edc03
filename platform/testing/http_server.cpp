/*
 * Runs a loopback HTTP/1.1 server on a port the kernel picks. The constructor starts an acceptor
 * thread, which starts one Talk thread per connection. Talk parses each request head, logs it and
 * looks up the route by TargetPath. It then writes the status, headers and pieces, with Pause
 * applying each piece's delay and gate. One mutex guards the routes, the request log, the release
 * count, the stopping flag and the thread list. The destructor wakes waiting pieces through the
 * condition variable and polling threads through the wake pipe, then joins every thread.
 */
#include "qvtest/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qvtest {
namespace {

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // Loops over partial sends. MSG_NOSIGNAL makes a closed peer give an error instead of
        // SIGPIPE, and a zero or failed send gives false.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string Lower(std::string s) {
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string TargetPath(const std::string& target) {
    const size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    const size_t slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

HttpServer::HttpServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a free port, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("test HTTP server cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread(&HttpServer::Accept, this);
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the lock means a Pause already waiting sees it when woken.
        stopping_ = true;
    }
    cv_.notify_all();
    // The byte is never read, so the pipe stays readable and the poll of the acceptor and of every
    // talker returns.
    [[maybe_unused]] const ssize_t w = ::write(wake_[1], "x", 1);
    // The acceptor is joined first, so no thread is added to talkers_ while they are being joined.
    acceptor_.join();
    for (auto& t : talkers_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string HttpServer::Address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::Serve(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier response for the path; a request already answering keeps the copy it
    // took.
    routes_[path] = std::move(response);
}

void HttpServer::Serve(const std::string& path, std::string body) {
    Response r;
    r.pieces.push_back({std::move(body)});
    Serve(path, std::move(r));
}

void HttpServer::Release() {
    {
        std::lock_guard lock(mutex_);
        // Releases are counted, so one made before a gated piece starts waiting is not lost; each
        // gated piece uses up one.
        ++released_;
    }
    cv_.notify_all();
}

std::vector<HttpServer::Received> HttpServer::Requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t HttpServer::Count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(
        received_.begin(), received_.end(), [&](auto& r) { return TargetPath(r.target) == path; }));
}

bool HttpServer::Pause(int ms, bool gate) {
    std::unique_lock lock(mutex_);
    if (gate) {
        // The gate is passed first and the delay starts only after it; stopping ends either wait
        // with false.
        cv_.wait(lock, [&] { return stopping_ || released_ > 0; });
        if (stopping_) return false;
        --released_;
    }
    if (ms > 0) cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
    return !stopping_;
}

void HttpServer::Accept() {
    for (;;) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // A readable wake pipe means the server is stopping.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Each connection gets its own thread; the lock guards talkers_ against the destructor.
        talkers_.emplace_back(&HttpServer::Talk, this, fd);
    }
}

void HttpServer::Talk(int fd) {
    std::string in;
    char buf[4096];
    // The outer loop serves several requests over one kept-alive connection until it is closed.
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) {
                ::close(fd);
                return;
            }
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                ::close(fd);
                return;
            }
            in.append(buf, static_cast<size_t>(r));
        }
        const std::string head = in.substr(0, end);
        // Bytes past the blank line stay in the buffer for the next request.
        in.erase(0, end + 4);

        Received req;
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const size_t s1 = requestLine.find(' ');
        const size_t s2 = requestLine.find(' ', s1 + 1);
        // For "GET /a HTTP/1.1" the target is the text between the first two spaces, "/a".
        req.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        while (lineEnd != std::string::npos) {
            const size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
            if (const size_t colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // Leading spaces of a value are trimmed; a repeated header name keeps its last
                // value.
                value.erase(0, value.find_first_not_of(' '));
                req.headers[Lower(line.substr(0, colon))] = value;
            }
            lineEnd = next;
        }
        Response response;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(req);
            // The response is copied under the lock so a Serve call that runs meanwhile does not
            // change what is being sent.
            if (auto it = routes_.find(TargetPath(req.target)); it != routes_.end()) {
                response = it->second;
                found = true;
            }
        }
        if (!found) {
            response.status = 404;
            response.pieces = {{"not here"}};
        }
        long long bodyLength = 0;
        for (const auto& p : response.pieces) bodyLength += static_cast<long long>(p.bytes.size());
        // The body length is the sum of the pieces times the rounds, with 0 rounds counted once:
        // pieces of 3 and 4 bytes over 2 rounds give 14.
        bodyLength *= std::max(response.rounds, 1);
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
        if (response.announceLength) {
            out += "Content-Length: " +
                   std::to_string(response.length >= 0 ? response.length : bodyLength) + "\r\n";
        } else {
            // Without a length, the client can only find the body's end when the connection
            // closes.
            out += "Connection: close\r\n";
        }
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "\r\n";
        bool ok = SendAll(fd, out.data(), out.size());
        // With rounds 0 the pieces repeat until a send fails or the server stops.
        for (int round = 0; ok && (response.rounds == 0 || round < response.rounds); ++round) {
            for (const auto& p : response.pieces) {
                if (!ok) break;
                ok = Pause(p.delayMs, p.gate) && SendAll(fd, p.bytes.data(), p.bytes.size());
            }
        }
        // A connection is kept open only when the announced length matches the bytes sent.
        // Announcing 100 while sending 14 closes it, so the client sees a short body.
        const bool closeAfter =
            !response.announceLength || (response.length >= 0 && response.length != bodyLength);
        if (!ok || closeAfter) {
            ::close(fd);
            return;
        }
    }
}

}  // namespace qvtest
