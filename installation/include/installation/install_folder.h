// The installation folder of the suite and the names beneath it, shared by the configuration
// object and the loader so that both find the same folder and the same working folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::installation {

// Under HKEY_CURRENT_USER: the product's key and its value naming the installation folder.
constexpr std::u16string_view kProductKey = u"Software\\Quorvantis Corp.\\Mobile Antivirus";
constexpr std::u16string_view kInstallDirValue = u"InstallDir";
// Under the product key: how many files a scan job of the scanner service tests at once (32-bit
// number; absent or 0: one for each core; never more than the cores).
constexpr std::u16string_view kScanThreadsValue = u"ScanThreads";
// Under HKEY_LOCAL_MACHINE: one key per installed application, written by the installer.
constexpr std::u16string_view kApplicationsKey = u"SOFTWARE\\Apps";
constexpr std::u16string_view kDefaultInstallFolder =
    u"\\Program Files\\Quorvantis Mobile Antivirus";

// Working folders, appended to the installation folder as they stand (separator included).
constexpr std::u16string_view kImagesFolder = u"\\_qvpics_";
constexpr std::u16string_view kQuarantineFolder = u"\\_quarantine_";
constexpr std::u16string_view kUpdatesFolder = u"\\_updates_";

// The loader creates this event and waits on it; the script's configuration object sets it.
constexpr std::u16string_view kStartedByLoaderEvent = u"StartedByQVLoader";

// Capacity, in bytes, of the current user's value as read: 127 characters and the terminator.
constexpr uint32_t kUserInstallDirBytes = 256;

// The installation folder of the current device: the current user's "InstallDir", else the
// "InstallDir" string of the first application key whose lower-cased name holds "quorvantis" and
// "antivirus" or "anti-virus", else the default folder. A source that is missing, too long or
// empty yields nothing and the next one is asked. Never fails.
std::u16string LookupInstallFolder();

}  // namespace qv::installation
