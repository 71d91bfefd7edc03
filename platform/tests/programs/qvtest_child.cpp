// A child for process tests: records how it was started in the device's fs/child.txt, then
// ends as its command line asks ("exit=N", "sleep=MS").
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"

int main(int argc, char** argv) {
    {
        std::ofstream out(qv::device::FsRoot() / "child.txt");
        out << "argc=" << argc << "\n";
        for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
        out << "line=" << qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv)) << "\n";
        const char* dev = std::getenv("QV_DEVICE");
        out << "device=" << (dev ? dev : "") << "\n";
    }
    const std::string line = qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv));
    if (auto p = line.find("sleep="); p != std::string::npos)
        qv::time::Sleep(static_cast<uint32_t>(std::stoul(line.substr(p + 6))));
    if (auto p = line.find("exit="); p != std::string::npos)
        qv::process::ExitProcess(std::stoi(line.substr(p + 5)));
    return 0;
}
