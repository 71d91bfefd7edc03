#include "loader/loader.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "installation/install_folder.h"
#include "installation/launch.h"
#include "installation/names.h"
#include "installation/updates.h"
#include "platform/bytes.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"

namespace qv::loader {
namespace {

constexpr uint32_t kConfirmWaitMs = 5000;
constexpr uint32_t kSettleMs = 500;
// "UpdateExec" is read into a buffer of this many bytes, terminator included.
constexpr uint32_t kUpdateExecBytes = 256;

// The loader has no window: a refusal goes to standard error, where a person starting it sees it.
void Note(std::u16string_view what, std::u16string_view path) {
    std::fprintf(stderr, "QVLoader: %s longer than %zu characters, nothing started: %s\n",
                 text::Utf16ToUtf8(what).c_str(), kPathChars - 1, text::Utf16ToUtf8(path).c_str());
}

// What the loader starts and why, on standard error, names escaped for the terminal.
std::string Shown(std::u16string_view s) {
    return text::Escaped(text::Utf16ToUtf8(s));
}
template <class... Paths>
void Say(const char* format, const Paths&... paths) {
    if constexpr (sizeof...(Paths) == 0) {
        std::fprintf(stderr, "QVLoader: %s\n", format);
    } else {
        const std::string line = text::FormatA(format, Shown(paths).c_str()...);
        std::fprintf(stderr, "QVLoader: %s\n", line.c_str());
    }
}

// True when a running user interface holds the shared block; its window is brought forward.
bool BringRunningInterfaceForward() {
    bool existed = false;
    const Result<objects::Handle> block = objects::CreateSharedBlock(
        names::kSharedInstanceBlock, names::kSharedInstanceBlockSize, &existed);
    if (!block) return false;
    // Unmapping and closing what was just opened here cannot fail.
    if (existed) {
        if (const Result<uint8_t*> view = objects::MapView(*block)) {
            const uint32_t window = bytes::GetU32(*view);
            // A block whose handle is still zero names no window: nothing to bring forward.
            if (window != 0) ui::Get().ActivateWindow(window);
            (void)objects::UnmapView(*view);
            (void)objects::CloseHandle(*block);
            return true;
        }
    }
    // Closing a block created here removes it again.
    (void)objects::CloseHandle(*block);
    return false;
}

std::optional<std::u16string> ReadUpdateExec() {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser), updates::kUpdatesKey,
                           key)
             .ok())
        return std::nullopt;
    std::vector<uint8_t> data(kUpdateExecBytes, 0);
    uint32_t size = kUpdateExecBytes;
    if (!registry::QueryValue(key, updates::kUpdateExec, nullptr, data.data(), &size).ok())
        return std::nullopt;
    std::u16string exec = registry::StringFromData(data.data(), size);
    // The update program lies in the update folder itself: a name that leads out of it, or
    // names no file, is not started.
    if (exec.empty() || exec.find(u'\\') != std::u16string::npos ||
        exec.find(u'/') != std::u16string::npos || exec.find(u"..") != std::u16string::npos)
        return std::nullopt;
    return exec;
}

}  // namespace

std::optional<std::u16string> JoinPath(std::u16string_view installPath, std::u16string_view name) {
    if (installPath.size() + name.size() > kPathChars - 1) return std::nullopt;
    std::u16string path(installPath);
    path += name;
    return path;
}

std::optional<std::u16string> UpdateProgramPath(std::u16string_view installPath,
                                                std::u16string_view updateExec) {
    const bool endsInSeparator = !installPath.empty() && installPath.back() == u'\\';
    std::u16string folder = endsInSeparator ? u"" : u"\\";
    folder += installation::kUpdatesSubfolder;
    const auto inFolder = JoinPath(installPath, folder);
    if (!inFolder) return std::nullopt;
    return JoinPath(*inFolder, updateExec);
}

int Run() {
    if (BringRunningInterfaceForward()) return 0;

    std::u16string installPath = installation::LookupInstallFolder();
    if (installPath.size() > kPathChars - 1) {
        Note(u"the installation folder is", installPath);
        return 0;
    }

    if (updates::UpdatePending()) {
        if (const auto exec = ReadUpdateExec()) {
            const auto program = UpdateProgramPath(installPath, *exec);
            if (!program) {
                Note(u"the update program's path is", installPath + u"\\" + *exec);
                return 0;
            }
            // A program that cannot be started leaves the flag set: the next start tries again.
            if (process::Start(*program, updates::kUpdateProgramSwitch)) {
                const std::string why =
                    "starting the downloaded update %s %s instead of the "
                    "interface: an update is pending (FlagUpdateAvailable "
                    "under HKCU\\" +
                    text::Utf16ToUtf8(updates::kUpdatesKey) +
                    "; the interface's updater can drop it)";
                Say(why.c_str(), *program, updates::kUpdateProgramSwitch);
                return 0;
            }
            Say("an update is pending, but its program %s could not be started; starting the "
                "interface",
                *program);
        } else {
            Say("an update is pending, but \"UpdateExec\" names no program of the update folder; "
                "starting the interface");
        }
    }

    const auto script = JoinPath(installPath, installation::kScriptFile);
    const auto guard = JoinPath(installPath, installation::kGuardProgram);
    if (!script || !guard) {
        Note(u"the script's or the guard's path is", installPath);
        return 0;
    }

    objects::Event started =
        objects::Event::Create(installation::kStartedByLoaderEvent, false, false)
            .value_or(objects::Event());
    Say("starting the interface: %s %s", installation::kScriptHost, *script);
    const Result<std::unique_ptr<process::Process>> host =
        process::Start(installation::kScriptHost, *script);
    // Whether the script confirmed or the time ran out, the guard starts next.
    if (started.Valid()) (void)started.Wait(kConfirmWaitMs);
    started.Close();
    Say("starting the guard: %s", *guard);
    // The loader's work ends here whether or not the guard could start; the guard is not its child.
    (void)process::Start(*guard, u"");
    time::Sleep(kSettleMs);
    // The interface reads the terminal the loader was started from: were the loader to end, the
    // shell would read the same terminal at once and the two would take turns at the user's
    // input. So the loader ends with the interface there (its own status stays 0).
    if (host && terminal::InForegroundOfTerminal()) (*host)->Wait(process::kInfinite);
    return 0;
}

}  // namespace qv::loader
