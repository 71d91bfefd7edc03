// What the updater leaves for the loader: the registry key and values of a finished download and
// the switch that starts the downloaded update program.
#pragma once

namespace qv::updates {

// Under the current user; opened, never created.
inline constexpr char16_t kUpdatesKey[] = u"Software\\Quorvantis Corp.\\Mobile Antivirus\\Updates";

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

// "UpdateExec", "UpdateID" and "UpdateTime" are always stored in this many bytes.
inline constexpr unsigned kRecordedStringBytes = 64;

// The command line of the update program, from the updater and from the loader.
inline constexpr char16_t kUpdateProgramSwitch[] = u"-nlav8248";

}  // namespace qv::updates
