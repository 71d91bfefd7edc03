// A small HTTP/1.1 server on loopback for tests: each path answers with chosen bytes, cut into
// chosen pieces that may wait a while or until the test releases them. It also answers requests
// sent to it as a proxy (an absolute address), by the address's path.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

class HttpServer {
public:
    struct Piece {
        std::string bytes;
        int delayMs = 0;    // wait this long before sending it
        bool gate = false;  // and wait for Release() before that
    };
    struct Response {
        int status = 200;
        bool announceLength = true;  // else the body ends when the connection closes
        long long length = -1;       // the length announced; -1: the body's own
        std::vector<Piece> pieces;
        std::vector<std::pair<std::string, std::string>> headers;  // more header lines
        int rounds = 1;  // the pieces are sent this many times; 0: until the client leaves
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int Port() const { return port_; }
    std::string Address() const;  // "http://127.0.0.1:PORT"

    void Serve(const std::string& path, Response response);
    void Serve(const std::string& path, std::string body);  // at once, with its length
    // Lets one gated piece go.
    void Release();

    struct Received {
        std::string target;                          // as the request line gave it
        std::map<std::string, std::string> headers;  // names in lower case
    };
    std::vector<Received> Requests() const;
    size_t Count(const std::string& path) const;  // requests for that path, direct or proxied

private:
    void Accept();
    void Talk(int fd);
    bool Pause(int ms, bool gate);  // false when the server stops

    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int released_ = 0;
    std::map<std::string, Response> routes_;
    std::vector<Received> received_;
    std::vector<std::thread> talkers_;
    std::thread acceptor_;
};

// The path of a request target, also of an absolute one a proxy receives.
std::string TargetPath(const std::string& target);

}  // namespace qvtest
