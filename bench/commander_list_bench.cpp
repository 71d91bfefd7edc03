// Listing the infected entries through Commander's client of QVFileScanner, as a script does:
// ask for the next entry, look at NewInfectedFileInBuffer (waiting when it is not there yet),
// until the end of the list. Also one counters round trip through the client. Usage:
// commander_list_bench [entries...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"
#include "scanner_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A script polls a property; the bench looks often so that its own wait adds little.
bool Until(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10, 1024};
    for (const int n : sizes) {
        qvtest::TempDevice dev;
        dev.InstallProgram("QVFileScanner.exe", "\\Suite\\QVFileScanner.exe");
        std::filesystem::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                                   dev.Host("\\Suite\\QVVirusDB.dat"));
        for (int i = 0; i < n; ++i) dev.WriteFile("\\Data\\f" + std::to_string(i) + ".com", kEicar);
        qv::commander::CScannerClient client;
        client.SetInstallPath(u"\\Suite");
        client.SetQuarantinePath(u"\\Suite\\_q_");
        client.SetCommPort(qvtest::FreePort());
        client.StartProcess();
        if (!Until([&] {
                client.Connect();
                return client.IsConnected() == 1;
            })) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        client.ScanFileOrPath(u"\\Data", u"*.*", 1);
        if (!Until([&] {
                client.GetScanCounters();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return client.ScanInProgress() == 0;
            }))
            return 1;
        // Counters round trips through the client: the median of 200.
        std::vector<double> trips;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Clock::now();
            client.GetScanCounters();
            if (client.WaitForReply(20000) != 1) return 1;
            trips.push_back(Ms(t0));
        }
        std::sort(trips.begin(), trips.end());
        // A fresh scan resets the client's index: list from the start.
        client.ScanFileOrPath(u"\\Data", u"*.*", 1);
        Until([&] {
            client.GetScanCounters();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return client.ScanInProgress() == 0;
        });
        int listed = 0;
        const auto t0 = Clock::now();
        for (;;) {
            client.GetNextInfectedFile();
            if (!Until([&] { return client.NewInfectedFileInBuffer() == 1; })) return 1;
            if (client.EndOfInfectedList() == 1) break;
            ++listed;
        }
        const double listMs = Ms(t0);
        std::printf(
            "%d infected: listed %d in %.1f ms; one request/reply through the client: "
            "median %.3f ms\n",
            n, listed, listMs, trips[trips.size() / 2]);
        client.Disconnect();
        client.StopProcess();
    }
}
