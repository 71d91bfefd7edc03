// qvinstall: our stand-in for the platform's application installer with the suite's installation
// package. It installs the built suite into a device's installation folder under the deliverable
// names, writes the package's registry entries and registers the automation libraries, calling
// the hooks of qvmsetup around the copying as the platform's installer does; or it removes the
// suite again.
//
// Usage: qvinstall install BUILD_DIR UI_SCRIPT [INSTALL_FOLDER]
//        qvinstall remove BUILD_DIR [INSTALL_FOLDER]
// Exit status: 0 done, 1 cancelled by a hook, 2 usage, 3 a package file is missing or cannot be
// written, 4 qvmsetup cannot be loaded.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/client.h"
#include "installation/guard_autostart.h"
#include "installation/guard_settings.h"
#include "installation/install_folder.h"
#include "installation/launch.h"
#include "installation/names.h"
#include "installation/updates.h"
#include "platform/autostart.h"
#include "platform/device.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "setup/hooks.h"

using namespace qv;

namespace {

namespace fs = std::filesystem;

struct PackageFile {
    const char* built;       // beneath the build folder
    const char16_t* device;  // beneath the installation folder, or a device path from the root
    bool inInstallFolder;
    bool executable;
    bool library;  // an automation library, registered once in place
};

// The deliverables under the names the platform knows them by.
constexpr PackageFile kPackage[] = {
    {"bin/QVLoader.exe", installation::kLoaderProgram.data(), true, true, false},
    {"bin/QVFileScanner.exe", u"\\QVFileScanner.exe", true, true, false},
    {"bin/QVGuard.exe", installation::kGuardProgram.data(), true, true, false},
    {"bin/QVRegViewer.exe", u"\\QVRegViewer.exe", true, true, false},
    {"bin/QVVirusDB.dat", u"\\QVVirusDB.dat", true, false, false},
    {"lib/QVCommander.so", u"\\QVCommander.so", true, false, true},
    {"lib/QVProcMgr.so", u"\\QVProcMgr.so", true, false, true},
    {"lib/QVSysInfo.so", u"\\QVSysInfo.so", true, false, true},
    {"lib/QVEnvMon.so", u"\\QVEnvMon.so", true, false, true},
    // The platform's own programs, which the handheld brings and we stand in for. They stay when
    // the suite goes.
    {"bin/pvbload", installation::kScriptHost.data(), false, true, false},
    {"bin/iexplore", names::kBrowserProgram, false, true, false},
};

struct Hooks {
    library::Library library;
    setup::PfnInstall_Init installInit = nullptr;
    setup::PfnInstall_Exit installExit = nullptr;
    setup::PfnUninstall_Init uninstallInit = nullptr;
    setup::PfnUninstall_Exit uninstallExit = nullptr;
};

bool LoadHooks(const std::string& buildDir, Hooks& hooks) {
    const std::string path = buildDir + "/lib/qvmsetup.so";
    auto loaded = library::Library::Load(path);
    if (!loaded) {
        std::fprintf(stderr, "qvinstall: cannot load %s: %s\n", path.c_str(),
                     loaded.status().ToString().c_str());
        return false;
    }
    hooks.library = std::move(loaded).value();
    hooks.installInit =
        reinterpret_cast<setup::PfnInstall_Init>(hooks.library.Symbol("Install_Init"));
    hooks.installExit =
        reinterpret_cast<setup::PfnInstall_Exit>(hooks.library.Symbol("Install_Exit"));
    hooks.uninstallInit =
        reinterpret_cast<setup::PfnUninstall_Init>(hooks.library.Symbol("Uninstall_Init"));
    hooks.uninstallExit =
        reinterpret_cast<setup::PfnUninstall_Exit>(hooks.library.Symbol("Uninstall_Exit"));
    if (!hooks.installInit || !hooks.installExit || !hooks.uninstallInit || !hooks.uninstallExit) {
        std::fprintf(stderr, "qvinstall: %s lacks an installer hook\n", path.c_str());
        return false;
    }
    return true;
}

std::u16string DevicePath(const PackageFile& f, const std::u16string& installFolder) {
    return f.inInstallFolder ? installFolder + f.device : std::u16string(f.device);
}

bool Place(const fs::path& from, const std::u16string& to, bool executable) {
    const fs::path target = device::ToHostPath(to);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A fresh file, never written through: a running program keeps the image it started from.
    fs::remove(target, ec);
    if (!fs::copy_file(from, target, ec)) {
        std::fprintf(stderr, "qvinstall: cannot write %s: %s\n", target.c_str(),
                     ec.message().c_str());
        return false;
    }
    fs::permissions(target, executable ? fs::perms(0755) : fs::perms(0644), ec);
    // The source's time goes along, so that the next installation can tell the file is the same.
    fs::last_write_time(target, fs::last_write_time(from, ec), ec);
    return true;
}

// Whether the device holds this file as a placement of `from` left it: same size, same time,
// same permissions. Nothing is read.
bool Placed(const fs::path& from, const std::u16string& to, bool executable) {
    const fs::path target = device::ToHostPath(to);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(target, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const fs::perms want = executable ? fs::perms(0755) : fs::perms(0644);
    if ((st.permissions() & fs::perms::mask) != want) return false;
    const auto size = fs::file_size(from, ec);
    if (ec || fs::file_size(target, ec) != size || ec) return false;
    const auto time = fs::last_write_time(from, ec);
    return !ec && fs::last_write_time(target, ec) == time && !ec;
}

// An installation of these very files in this folder whose registry entries are in place: there
// is nothing to do.
bool UpToDate(const std::string& buildDir, const std::string& uiScript,
              const std::u16string& installFolder) {
    using registry::Hive;
    if (registry::GetString(Hive::CurrentUser, installation::kProductKey,
                            installation::kInstallDirValue) != installFolder ||
        registry::GetString(Hive::CurrentUser, installation::kProductKey,
                            installation::kVersionValue) !=
            std::u16string(installation::kPackageVersion) ||
        registry::GetString(Hive::LocalMachine, installation::kApplicationKey,
                            installation::kInstallDirValue) != installFolder)
        return false;
    for (const auto& f : kPackage)
        if (!Placed(fs::path(buildDir) / f.built, DevicePath(f, installFolder), f.executable))
            return false;
    return Placed(uiScript, installFolder + std::u16string(installation::kScriptFile), false);
}

// The first value that cannot be written ends it: an installation without its registry is none.
Status WritePackageRegistry(const std::u16string& installFolder) {
    using registry::Hive;
    if (Status s = registry::SetString(Hive::CurrentUser, installation::kProductKey,
                                       installation::kInstallDirValue, installFolder);
        !s)
        return s;
    if (Status s = registry::SetString(Hive::CurrentUser, installation::kProductKey,
                                       installation::kVersionValue, installation::kPackageVersion);
        !s)
        return s;
    registry::Key key;
    if (Status s =
            registry::CreateKey(registry::Key::Root(Hive::CurrentUser), updates::kUpdatesKey, key);
        !s)
        return s;
    // Settings the user already chose survive a new installation.
    for (size_t i = 0; i < installation::kGuardSettingNameCount; ++i) {
        const std::u16string_view name = installation::kGuardSettingNames[i];
        if (registry::GetDword(Hive::CurrentUser, installation::kGuardSettingsKey, name)) continue;
        if (Status s = registry::SetDword(Hive::CurrentUser, installation::kGuardSettingsKey, name,
                                          installation::kGuardSettingDefaults[i]);
            !s)
            return s;
    }
    return registry::SetString(Hive::LocalMachine, installation::kApplicationKey,
                               installation::kInstallDirValue, installFolder);
}

// A key already gone is removed; any other failure is told and the removal goes on.
void RemovePackageRegistry() {
    // The product key goes whole: "InstallDir", "Version", the guard's settings, "Updates".
    for (const auto& [hive, key] :
         {std::pair{registry::Hive::CurrentUser, installation::kProductKey},
          std::pair{registry::Hive::LocalMachine, installation::kApplicationKey}})
        if (const Status s = registry::DeleteKey(registry::Key::Root(hive), key);
            !s && s.kind() != Status::Kind::kNotFound)
            std::fprintf(stderr, "qvinstall: %s\n", s.ToString().c_str());
}

bool Register(const std::u16string& devicePath, bool unregister) {
    const std::string host = device::ToHostPath(devicePath).string();
    com::ServerEntryPoints entries{};
    if (com::FAILED(com::LoadServer(host, &entries))) {
        std::fprintf(stderr, "qvinstall: cannot load %s: %s\n", host.c_str(),
                     com::LastLoadError().c_str());
        return false;
    }
    const com::HRESULT hr = unregister ? entries.unregisterServer() : entries.registerServer();
    com::CoFreeUnusedLibraries();
    return com::SUCCEEDED(hr);
}

int Install(const std::string& buildDir, const std::string& uiScript,
            const std::u16string& installFolder) {
    for (const auto& f : kPackage)
        if (!fs::is_regular_file(fs::path(buildDir) / f.built)) {
            std::fprintf(stderr, "qvinstall: the build lacks %s\n", f.built);
            return 3;
        }
    if (!fs::is_regular_file(uiScript)) {
        std::fprintf(stderr, "qvinstall: no user-interface script %s\n", uiScript.c_str());
        return 3;
    }
    if (UpToDate(buildDir, uiScript, installFolder)) {
        std::printf("The suite on device %s is up to date in %s\n", device::Root().c_str(),
                    text::Utf16ToUtf8(installFolder).c_str());
        return 0;
    }
    Hooks hooks;
    if (!LoadHooks(buildDir, hooks)) return 4;
    const bool previously =
        registry::GetString(registry::Hive::CurrentUser, installation::kProductKey,
                            installation::kInstallDirValue)
            .has_value();
    if (hooks.installInit(0, 1, previously ? 1 : 0, installFolder.c_str()) !=
        setup::codeINSTALL_INIT_CONTINUE) {
        std::fprintf(stderr, "qvinstall: the installation was cancelled\n");
        return 1;
    }
    for (const auto& f : kPackage)
        if (!Place(fs::path(buildDir) / f.built, DevicePath(f, installFolder), f.executable))
            return 3;
    if (!Place(uiScript, installFolder + std::u16string(installation::kScriptFile), false))
        return 3;
    if (const Status s = WritePackageRegistry(installFolder); !s) {
        std::fprintf(stderr, "qvinstall: %s\n", s.ToString().c_str());
        return 3;
    }
    for (const auto& f : kPackage)
        if (f.library && !Register(DevicePath(f, installFolder), false)) return 3;
    hooks.installExit(0, installFolder.c_str(), 0, 0, 0, 0, 0);
    std::printf("Installed the suite on device %s in %s\n", device::Root().c_str(),
                text::Utf16ToUtf8(installFolder).c_str());
    return 0;
}

int Remove(const std::string& buildDir, const std::u16string& installFolder) {
    Hooks hooks;
    if (!LoadHooks(buildDir, hooks)) return 4;
    if (hooks.uninstallInit(0, installFolder.c_str()) != setup::codeUNINSTALL_INIT_CONTINUE) {
        std::fprintf(stderr, "qvinstall: the removal was cancelled\n");
        return 1;
    }
    std::error_code ec;
    for (const auto& f : kPackage) {
        if (!f.inInstallFolder) continue;
        const std::u16string path = DevicePath(f, installFolder);
        if (f.library && fs::exists(device::ToHostPath(path), ec)) Register(path, true);
        fs::remove(device::ToHostPath(path), ec);
    }
    fs::remove(device::ToHostPath(installFolder + std::u16string(installation::kScriptFile)), ec);
    RemovePackageRegistry();
    // The desktop's login start of this device's guard goes with the suite.
    if (const Status gone =
            autostart::RemoveEntry(installation::GuardAutostartName(device::Root()));
        !gone)
        std::fprintf(stderr, "qvinstall: %s\n", gone.ToString().c_str());
    hooks.uninstallExit(0);
    std::printf("Removed the suite from device %s\n", device::Root().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool install = argc >= 4 && argc <= 5 && std::strcmp(argv[1], "install") == 0;
    const bool remove = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "remove") == 0;
    if (!install && !remove) {
        std::fprintf(stderr,
                     "usage: qvinstall install BUILD_DIR UI_SCRIPT [INSTALL_FOLDER]\n"
                     "       qvinstall remove BUILD_DIR [INSTALL_FOLDER]\n");
        return 2;
    }
    const int folderArg = install ? 4 : 3;
    const std::u16string folder = argc > folderArg
                                      ? text::Utf8ToUtf16(argv[folderArg])
                                      : std::u16string(installation::kDefaultInstallFolder);
    if (folder.size() < 2 || folder[0] != u'\\' || folder.back() == u'\\') {
        std::fprintf(stderr,
                     "qvinstall: the installation folder must be a device path such as %s\n",
                     text::Utf16ToUtf8(installation::kDefaultInstallFolder).c_str());
        return 2;
    }
    return install ? Install(argv[2], argv[3], folder) : Remove(argv[2], folder);
}
