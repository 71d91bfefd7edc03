#include "setup/hooks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation/install_folder.h"
#include "installation/launch.h"
#include "installation/names.h"
#include "installation/service_contract.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/time.h"
#include "platform/ui.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qv;
using namespace qv::setup;

namespace {

constexpr uint32_t kVersionBytes = 20;  // up to 9 characters and the terminator
constexpr std::u16string_view kUnknownVersion = u"???";
constexpr uint32_t kGuardCloseMs = 500;
// Their names without the separator that joins them to the installation folder.
constexpr std::u16string_view kWorkingFolders[] = {installation::kImagesFolder.substr(1),
                                                   installation::kQuarantineFolder.substr(1),
                                                   installation::kUpdatesFolder.substr(1)};

// Filled by the first hook of a pair, used by the second.
struct State {
    std::u16string startMenuPath;
    std::u16string programsPath;
    std::u16string registeredInstallPath;
    bool cleanUp = false;
};
State& Hooks() {
    static State state;
    return state;
}

std::u16string OlderVersionMessage() {
    const std::u16string blanks(25, u' ');
    return u"\nAn older version was found. Please do the following first:" + blanks +
           u"\n1. Shutdown Quorvantis Mobile Antivirus." + blanks +
           u"2. Open Settings > Memory > Remove Programs." + blanks +
           u"3. Uninstall Quorvantis Mobile Antivirus." + blanks + u"4. Perform a soft reset." +
           blanks + u"5. Install new version of Quorvantis Mobile Antivirus.\n";
}

std::optional<std::u16string> ReadString(const registry::Key& key, std::u16string_view name,
                                         uint32_t bytes) {
    std::vector<uint8_t> data(bytes, 0);
    uint32_t size = bytes;
    if (!registry::QueryValue(key, name, nullptr, data.data(), &size).ok() || size == 0)
        return std::nullopt;
    // An empty text names no folder: taken as a folder it would be the device's root.
    std::u16string text = registry::StringFromData(data.data(), size);
    if (text.empty()) return std::nullopt;
    return text;
}

// "InstallDir" under the current user's product key, as the installation package wrote it.
std::optional<std::u16string> RegisteredInstallPath(registry::Key* keyOut = nullptr) {
    registry::Key key;
    if (!registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser),
                           installation::kProductKey, key)
             .ok())
        return std::nullopt;
    if (keyOut) *keyOut = key;
    return ReadString(key, installation::kInstallDirValue, installation::kUserInstallDirBytes);
}

// The version of the copy installed now; nullopt when none is.
std::optional<std::u16string> InstalledVersion() {
    registry::Key key;
    const auto folder = RegisteredInstallPath(&key);
    if (!folder) return std::nullopt;
    const std::u16string version = ReadString(key, installation::kVersionValue, kVersionBytes)
                                       .value_or(std::u16string(kUnknownVersion));
    files::FindData entry;
    if (!files::Finder::First(*folder + u"\\*.*", entry)) return std::nullopt;
    return version;
}

void FillShellPaths() {
    Hooks().startMenuPath = shell::SpecialFolderPath(shell::SpecialFolder::StartMenu);
    Hooks().programsPath = shell::SpecialFolderPath(shell::SpecialFolder::Programs);
}

std::u16string QuotedTarget(std::u16string_view installDir, std::u16string_view program) {
    // The program names begin with their backslash; the folder may already end in one.
    std::u16string folder(installDir);
    if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    return u"\"" + folder + std::u16string(program) + u"\"";
}

// Deletes the files of a folder; sub-folders and what they hold stay.
void EmptyFolder(const std::u16string& folder) {
    files::FindData entry;
    auto finder = files::Finder::First(folder + u"\\*.*", entry);
    if (!finder) return;
    do {
        if (!(entry.attributes & files::kAttrDirectory))
            (void)files::DeleteFile(folder + u"\\" + entry.name);  // see Uninstall_Init
    } while (finder->Next(entry));
}

}  // namespace

QV_EXPORT codeINSTALL_INIT Install_Init(HWND hwndParent, BOOL, BOOL, LPCTSTR) {
    if (const auto version = InstalledVersion();
        version && *version != installation::kPackageVersion) {
        ui::MessageBox(hwndParent, OlderVersionMessage(), kCaption,
                       ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return codeINSTALL_INIT_CANCEL;
    }
    FillShellPaths();
    return codeINSTALL_INIT_CONTINUE;
}

QV_EXPORT codeINSTALL_EXIT Install_Exit(HWND hwndParent, LPCTSTR pszInstallDir, WORD, WORD, WORD,
                                        WORD, WORD) {
    const std::u16string installDir = pszInstallDir ? pszInstallDir : u"";
    // The installer's own words follow whatever the shortcuts' fate: the programs are in place,
    // and a missing menu entry is not worth failing an installation for.
    (void)shell::CreateShortcut(Hooks().programsPath + kMainShortcut,
                                QuotedTarget(installDir, installation::kLoaderProgram));
    (void)shell::CreateShortcut(Hooks().programsPath + kGuardShortcut,
                                QuotedTarget(installDir, installation::kGuardProgram));
    ui::MessageBox(hwndParent, kInstalledMessage, kCaption, ui::MB_OK | ui::MB_ICONINFORMATION);
    return codeINSTALL_EXIT_DONE;
}

QV_EXPORT codeUNINSTALL_INIT Uninstall_Init(HWND hwndParent, LPCTSTR pszInstallDir) {
    bool existed = false;
    // The scanner service holds its stop event while it listens on its default port.
    // The handles below were made here: closing them cannot fail, and one that could not be
    // made has nothing to close.
    const Result<objects::Handle> scannerEvent =
        objects::CreateEvent(scanner::StopEventName(scanner::kDefaultPort), false, false, &existed);
    if (existed) {
        (void)objects::CloseHandle(scannerEvent.value_or(objects::kNoHandle));
        ui::MessageBox(hwndParent, kRunningMessage, kCaption, ui::MB_OK | ui::MB_ICONSTOP);
        return codeUNINSTALL_INIT_CANCEL;
    }
    (void)objects::CloseHandle(scannerEvent.value_or(objects::kNoHandle));

    existed = false;
    const Result<objects::Handle> guard =
        objects::CreateEvent(names::kGuardStartedEvent, false, false, &existed);
    if (existed) {
        // A request to close; whether the guard has gone by then is not examined.
        (void)objects::SetEvent(*guard);
        time::Sleep(kGuardCloseMs);
    }
    (void)objects::CloseHandle(guard.value_or(objects::kNoHandle));

    FillShellPaths();
    State& s = Hooks();
    const auto registered = RegisteredInstallPath();
    s.registeredInstallPath = registered.value_or(u"");
    s.cleanUp = registered && pszInstallDir && *registered == pszInstallDir;

    // The uninstaller removes what it can; what cannot go stays for the user, as on the handheld.
    (void)files::DeleteFile(s.startMenuPath + kMainShortcut);
    (void)files::DeleteFile(s.programsPath + kMainShortcut);
    (void)files::DeleteFile(s.programsPath + kGuardShortcut);
    if (!s.cleanUp) return codeUNINSTALL_INIT_CONTINUE;

    for (const auto name : kWorkingFolders) {
        const std::u16string folder = s.registeredInstallPath + u"\\" + std::u16string(name);
        EmptyFolder(folder);
        (void)files::RemoveDirectory(folder);
    }
    (void)files::DeleteFile(s.registeredInstallPath + installation::kGuardLogFile);
    (void)files::DeleteFile(shell::SpecialFolderPath(shell::SpecialFolder::StartUp) +
                            installation::kGuardStartupShortcut);
    return codeUNINSTALL_INIT_CONTINUE;
}

QV_EXPORT codeUNINSTALL_EXIT Uninstall_Exit(HWND) {
    // Goes only if the installer has emptied it; with no registered path there is nothing to do.
    if (!Hooks().registeredInstallPath.empty())
        (void)files::RemoveDirectory(Hooks().registeredInstallPath);  // see Uninstall_Init
    return codeUNINSTALL_EXIT_DONE;
}
