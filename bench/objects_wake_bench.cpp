// Time from a set of a named event in one process to the wake-up of a waiter asleep on it in
// another: median and worst of 1000 (or the count given as the first argument).
//
// The setter stamps the monotonic clock into a shared block just before each set; the waiter
// reads the clock as soon as its wait returns, stores the difference in the block and answers
// with a second event. Each round starts only once the waiter sleeps in the kernel again.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using namespace qv::objects;
namespace fs = std::filesystem;

constexpr char16_t kGo[] = u"bench.go";
constexpr char16_t kAck[] = u"bench.ack";
constexpr char16_t kData[] = u"bench.data";
// Block: the stamp of the last set, then the waiter's measured delay, 64-bit little-endian each.
constexpr size_t kStamp = 0;
constexpr size_t kDelay = 8;

uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(t.tv_nsec);
}

void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string ReadFile(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[256];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        s.assign(buf, n);
        std::fclose(f);
    }
    return s;
}

bool AsleepInFutex(int pid) {
    return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("futex") != std::string::npos;
}

int Waiter(int rounds) {
    const auto go = Event::Open(kGo);
    const auto ack = Event::Open(kAck);
    const auto data = Section::Open(kData);
    if (!go || !ack || !data) return 1;
    const auto view = data->MapView();
    if (!view) return 1;
    for (int i = 0; i < rounds; ++i) {
        if (!(go->Wait(kInfinite) == WaitResult::Signaled)) return 1;
        const uint64_t woke = NowNs();
        Put64(view->Data() + kDelay, woke - Get64(view->Data() + kStamp));
        if (!ack->Set()) return 1;
    }
    return 0;
}

int Setter(int rounds, const char* self) {
    const auto go = Event::Create(kGo, false, false);
    const auto ack = Event::Create(kAck, false, false);
    const auto data = Section::CreateBlock(kData, 16);
    if (!go || !ack || !data) return 1;
    const auto view = data->MapView();
    if (!view) return 1;
    auto started = qv::process::StartHost(self, qv::text::Utf8ToUtf16(std::to_string(rounds)));
    if (!started) return 1;
    auto& child = *started;
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        while (!AsleepInFutex(child->Pid())) {
            if (!child->Running()) return 1;
            usleep(200);
        }
        Put64(view->Data() + kStamp, NowNs());
        if (!go->Set()) return 1;
        if (!(ack->Wait(10000) == WaitResult::Signaled)) return 1;
        us.push_back(static_cast<double>(Get64(view->Data() + kDelay)) / 1000.0);
    }
    if (child->Wait(10000) != 0) return 1;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<size_t>(q * (us.size() - 1))]; };
    std::printf("set -> wake-up of a waiter in another process, %d rounds\n", rounds);
    std::printf("  median %.1f us   p90 %.1f us   p99 %.1f us   worst %.1f us   best %.1f us\n",
                at(0.5), at(0.9), at(0.99), us.back(), us.front());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The waiter is this program again, started with the round count as its one argument and
    // recognised by a variable it inherits.
    if (std::getenv("QV_BENCH_WAITER")) return Waiter(std::atoi(argv[1]));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    char tmpl[] = "/tmp/qvbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("QV_DEVICE", tmpl, 1);
    setenv("QV_BENCH_WAITER", "1", 1);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const int rc = Setter(rounds, self.c_str());
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    if (rc != 0) std::fprintf(stderr, "objects_wake_bench: the run failed\n");
    return rc;
}
