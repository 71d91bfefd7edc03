// A child for the registry's multi-process test. Command line "TAG COUNT": announces itself with
// the file "ready-TAG" in the device folder, waits for "go", then sets COUNT numbers TAG0, TAG1,
// ... under HKCU\Race, each holding its index. Exits 1 (with the reason on stderr) on any failure.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::istringstream line(qv::text::Utf16ToUtf8(qv::process::CommandLine(argc, argv)));
    std::string tag;
    int count = 0;
    if (!(line >> tag >> count)) return 2;
    const fs::path root = qv::device::Root();
    std::ofstream(root / ("ready-" + tag)).put('1');
    for (int waited = 0; !fs::exists(root / "go"); waited += 5) {
        if (waited > 120000) return 3;
        qv::time::Sleep(5);
    }
    for (int i = 0; i < count; ++i) {
        const std::u16string name = qv::text::Utf8ToUtf16(tag + std::to_string(i));
        const auto s = qv::registry::SetDword(qv::registry::Hive::CurrentUser, u"Race", name,
                                              static_cast<uint32_t>(i));
        if (!s.ok()) {
            std::fprintf(stderr, "set %d failed: %s\n", i, s.ToString().c_str());
            return 1;
        }
    }
    return 0;
}
