// QVFileScanner on a temporary device: counter round trips (message 2) per second over one
// connection; 100 clients connecting at once, each served one round trip; how long a client waits
// behind one that holds its connection silent or stalls in a frame (the service's bounds); and the
// time from the stop event to the end of the process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "installation/service_contract.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "scanner/frames.h"
#include "scanner/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

bool RoundTrip(const qv::net::Socket& fd) {
    if (!qv::protocol::SendFrame(fd, qv::protocol::EncodeCountersRequest())) return false;
    qv::protocol::FrameReceiver rx;
    return rx.Receive(fd) == qv::protocol::FrameReceiver::Result::Complete;
}

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 100 clients at once, each connecting and asking once: the time until all were answered.
double Burst(int port) {
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 100; ++i)
        clients.emplace_back([&] {
            qv::net::Socket fd = qvtest::ConnectLoopback(port, 10000);
            if (fd.Valid() && RoundTrip(fd)) ++answered;
        });
    for (auto& t : clients) t.join();
    return answered == 100 ? MsSince(t0) : -1;
}

// A client that holds the connection (silent after a round trip, or halfway through a frame):
// how long the next client waits for its first answer.
double Behind(int port, bool stalled) {
    qv::net::Socket holder = qvtest::ConnectLoopback(port, 10000);
    if (stalled) {
        const qv::protocol::Frame f = qv::protocol::EncodeCountersRequest();
        if (!holder.SendAll(f.data(), 500)) return -1;
    } else if (!RoundTrip(holder)) {
        return -1;
    }
    const auto t0 = Clock::now();
    qv::net::Socket next = qvtest::ConnectLoopback(port, 10000);
    return RoundTrip(next) ? MsSince(t0) : -1;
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
    std::vector<double> tripMs;
    double perSecond = 0;
    double burstMs = 0, silentMs = 0, stalledMs = 0;
    for (int run = 0; run < stops; ++run) {
        const int port = qvtest::FreePort();
        auto p = qvtest::StartProcess(u"\\Suite\\QVFileScanner.exe",
                                      qv::scanner::BuildCommandLine(port, u"\\Suite", u"\\Q"));
        qv::net::Socket fd = qvtest::ConnectLoopback(port, 10000);
        if (!p || !fd.Valid()) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        if (run == 0) {
            const auto start = Clock::now();
            for (int i = 0; i < trips; ++i) {
                const auto t0 = Clock::now();
                if (!RoundTrip(fd)) return 1;
                tripMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            perSecond = trips / s;
            fd.Close();
            burstMs = Burst(port);
            silentMs = Behind(port, false);
            stalledMs = Behind(port, true);
        }
        auto ev = qv::objects::Event::Open(qv::scanner::StopEventName(port));
        const auto t0 = Clock::now();
        if (ev) (void)ev->Set();  // the wait below shows whether the service ended
        p->Wait(qv::process::kInfinite);
        stopMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(stopMs.begin(), stopMs.end());
    std::sort(tripMs.begin(), tripMs.end());
    std::printf("counter round trips: %d in one connection, %.1f per second, median %.3f ms\n",
                trips, perSecond, tripMs[tripMs.size() / 2]);
    std::printf("100 clients connecting at once, one round trip each: all answered in %.1f ms\n",
                burstMs);
    std::printf(
        "next client's first answer behind a silent client %.0f ms, behind a stalled "
        "frame %.0f ms\n",
        silentMs, stalledMs);
    std::printf("stop event to process end over %d runs: median %.1f ms, worst %.1f ms\n", stops,
                stopMs[stopMs.size() / 2], stopMs.back());
}
