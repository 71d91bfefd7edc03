// What the updater leaves for the loader: the registry key and values of a finished download and
// the switch that starts the downloaded update program.
#pragma once

#include <string_view>

#include "installation/install_folder.h"

namespace qv::updates {

// Under the current user; opened, never created.
inline constexpr char16_t kUpdatesKey[] = u"Software\\Quorvantis Corp.\\Mobile Antivirus\\Updates";
static_assert(std::u16string_view(kUpdatesKey).starts_with(installation::kProductKey));

inline constexpr char16_t kUpdateExec[] = u"UpdateExec";
inline constexpr char16_t kUpdateId[] = u"UpdateID";
inline constexpr char16_t kUpdateFileSize[] = u"UpdateFileSize";
inline constexpr char16_t kUpdateTime[] = u"UpdateTime";
inline constexpr char16_t kFlagUpdateAvailable[] = u"FlagUpdateAvailable";
inline constexpr char16_t kLastUpdateId[] = u"LastUpdateID";
inline constexpr char16_t kLastUpdateTime[] = u"LastUpdateTime";
inline constexpr char16_t kLastUpdateFileSize[] = u"LastUpdateFileSize";
// Where the update server is and the proxy of the fourth connection attempt.
inline constexpr char16_t kServerAddress[] = u"ServerAddress";
inline constexpr char16_t kProxyAddress[] = u"ProxyAddress";

// Bounds of one run of the updater, 32-bit numbers; absent or 0: the defaults below.
inline constexpr char16_t kDownloadTimeLimit[] = u"DownloadTimeLimit";  // seconds
inline constexpr char16_t kDownloadSizeLimit[] = u"DownloadSizeLimit";  // bytes
inline constexpr unsigned kDefaultDownloadSeconds = 30 * 60;
inline constexpr unsigned kDefaultDownloadBytes = 1024u * 1024 * 1024;
// A download leaves at least this much free on the download folder's file system.
inline constexpr unsigned kFreeSpaceReserve = 16u * 1024 * 1024;
// The download grows beside its final name under this suffix and takes that name only whole.
inline constexpr char16_t kPartialSuffix[] = u".part";

// "UpdateExec", "UpdateID" and "UpdateTime" are always stored in this many bytes.
inline constexpr unsigned kRecordedStringBytes = 64;

// Whether a finished download waits for the next start: "FlagUpdateAvailable" not 0 (its first
// four bytes, whatever its type).
bool UpdatePending();

// The command line of the update program, from the updater and from the loader.
inline constexpr char16_t kUpdateProgramSwitch[] = u"-nlav8248";

}  // namespace qv::updates
