// QVFileScanner on a temporary device: counter round trips (message 2) per second over one
// connection, and the time from the stop event to the end of the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "scanner/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool RoundTrip(int fd) {
    if (!qv::protocol::SendFrame(fd, qv::protocol::EncodeCountersRequest())) return false;
    qv::protocol::FrameReceiver rx;
    return rx.Receive(fd) == qv::protocol::FrameReceiver::Result::Complete;
}

}  // namespace

int main(int argc, char** argv) {
    const int trips = argc > 1 ? std::atoi(argv[1]) : 200;
    const int stops = argc > 2 ? std::atoi(argv[2]) : 10;
    qvtest::TempDevice dev;
    dev.InstallProgram("QVFileScanner.exe", "\\Suite\\QVFileScanner.exe");
    std::filesystem::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                               dev.Host("\\Suite\\QVVirusDB.dat"));
    std::vector<double> stopMs;
    double perSecond = 0;
    for (int run = 0; run < stops; ++run) {
        const int port = qvtest::FreePort();
        auto p = qv::process::StartProcess(
            u"\\Suite\\QVFileScanner.exe",
            qv::text::Format("-kt6271 -port=%d -root=[\\Suite] -quarantine=\\Q", port));
        const int fd = Connect(port);
        if (!p || fd < 0) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        if (run == 0) {
            const auto start = Clock::now();
            for (int i = 0; i < trips; ++i)
                if (!RoundTrip(fd)) return 1;
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            perSecond = trips / s;
        }
        auto ev = qv::objects::Event::Open(qv::text::Format("QVFS_%d", port));
        const auto t0 = Clock::now();
        ev.Set();
        p->Wait(qv::process::kInfinite);
        stopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        close(fd);
    }
    std::sort(stopMs.begin(), stopMs.end());
    std::printf("counter round trips: %d in one connection, %.1f per second\n", trips, perSecond);
    std::printf("stop event to process end over %d runs: median %.1f ms, worst %.1f ms\n", stops,
                stopMs[stopMs.size() / 2], stopMs.back());
}
