// A stand-in for each program the loader starts (script host, guard, update program): appends
// "name|command line|tick" to the device's fs/started.txt. As the script host, when the device
// holds fs/confirm.txt, it then confirms its start as the configuration object does, recording
// "confirmed|whether the loader's event existed|tick" just before; and while the device holds
// fs/hold.txt it stays (an interface the user is in), then records "ended||tick".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installation/install_folder.h"
#include "platform/device.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"

// A held interface ends by itself after this long, so that a failed test leaves nothing behind.
constexpr uint32_t kLongestHoldMs = 60000;

int main(int argc, char** argv) {
    const auto fs = qv::device::FsRoot();
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    const std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    // Each line is written at once, so that the order of the lines is the order of the events.
    std::ofstream out(fs / "started.txt", std::ios::app);
    out << name << "|" << line << "|" << qv::time::TickCount() << std::endl;
    if (name == "pvbload.exe" && std::filesystem::exists(fs / "confirm.txt")) {
        bool existed = false;
        const auto event = qv::objects::Event::Create(qv::installation::kStartedByLoaderEvent,
                                                      false, false, &existed);
        const uint32_t tick = qv::time::TickCount();
        out << "confirmed|" << (existed ? 1 : 0) << "|" << tick << std::endl;
        if (event && existed) (void)event->Set();  // the loader's wait shows whether it came
    }
    if (name == "pvbload.exe") {
        const uint32_t start = qv::time::TickCount();
        bool held = false;
        while (std::filesystem::exists(fs / "hold.txt") &&
               qv::time::TickCount() - start < kLongestHoldMs) {
            held = true;
            qv::time::Sleep(20);
        }
        if (held) out << "ended||" << qv::time::TickCount() << std::endl;
    }
    return 0;
}
