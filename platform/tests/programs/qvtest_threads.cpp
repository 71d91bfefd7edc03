// A child for snapshot tests: runs with as many threads in all as its command line says
// ("3" for the main thread and two more) until it is killed; "3 as=65534" first becomes that
// user (when started by root).
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    const std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    const int total = line.empty() ? 1 : std::stoi(line);
    if (const auto as = line.find("as="); as != std::string::npos) {
        const auto user = static_cast<uid_t>(std::stoul(line.substr(as + 3)));
        if (::setgid(user) != 0 || ::setuid(user) != 0) return 1;
    }
    std::mutex mutex;
    std::condition_variable never;
    std::vector<std::thread> threads;
    for (int i = 1; i < total; ++i)
        threads.emplace_back([&] {
            std::unique_lock lock(mutex);
            never.wait(lock, [] { return false; });
        });
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
}
