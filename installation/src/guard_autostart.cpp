/*
 * Derives, for one device folder, the file name and the contents of a login autostart entry that
 * starts that device's guard. The name is a 64-bit FNV-1a hash of the folder path's bytes, so the
 * same folder always yields the same name. The entry runs the guard through env and sh so that the
 * device is passed in QV_DEVICE and the guard's standard error is appended to the device's
 * suite.log.
 */
#include "installation/guard_autostart.h"

#include <cstdint>
#include <cstdio>

#include "installation/launch.h"
#include "platform/autostart.h"

namespace qv::installation {

std::string GuardAutostartName(const std::filesystem::path& deviceRoot) {
    // FNV-1a: stable across builds and hosts, unlike std::hash.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : deviceRoot.string()) h = (h ^ c) * 0x100000001b3ULL;
    // Sixteen hex digits plus the terminator; %016llx pads with zeros, so every name has the same
    // length.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string("quorvantis-guard-") + hex + ".desktop";
}

std::string GuardAutostartEntry(const std::filesystem::path& deviceRoot,
                                const std::filesystem::path& guardProgram) {
    const std::filesystem::path log = deviceRoot / std::string(kSuiteLogFile);
    // A login has no terminal: what the guard says goes where run.sh puts it too.
    const std::string exec =
        autostart::ExecLine({"env", "QV_DEVICE=" + deviceRoot.string(), "sh", "-c",
                             "exec \"$0\" 2>>\"$1\"", guardProgram.string(), log.string()});
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=SentryWatch\n"
           "Comment=Quorvantis Mobile Antivirus real-time guard\n"
           "Exec=" +
           exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace qv::installation
