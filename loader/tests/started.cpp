// A stand-in for each program the loader starts (script host, guard, update program): appends
// "name|command line|tick" to the device's fs/started.txt. As the script host, when the device
// holds fs/confirm.txt, it first confirms its start as the configuration object does, and records
// "confirmed|whether the loader's event existed|tick".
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

int main(int argc, char** argv) {
    const auto fs = qv::device::FsRoot();
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    const std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    std::ofstream out(fs / "started.txt", std::ios::app);
    if (name == "pvbload.exe" && std::filesystem::exists(fs / "confirm.txt")) {
        bool existed = false;
        const auto event = qv::objects::Event::Create(qv::installation::kStartedByLoaderEvent,
                                                      false, false, &existed);
        if (event.Valid() && existed) event.Set();
        out << "confirmed|" << (existed ? 1 : 0) << "|" << qv::time::TickCount() << "\n";
    }
    out << name << "|" << line << "|" << qv::time::TickCount() << "\n";
    return 0;
}
