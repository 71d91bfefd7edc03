// What the loader, the installer hooks, the device installer and the programs they start agree
// on: the names of the installed programs and files, the script host and the product's registry
// values beyond the install folder.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::installation {

// Appended to the installation folder.
constexpr std::u16string_view kScriptFile = u"\\QuorvantisMobile.vb";
constexpr std::u16string_view kGuardProgram = u"\\QVGuard.exe";
constexpr std::u16string_view kLoaderProgram = u"\\QVLoader.exe";
// The virus database, in the installation folder.
inline constexpr char16_t kVirusDatabaseFile[] = u"QVVirusDB.dat";
// The guard's I/O log, in the installation folder.
inline constexpr char16_t kGuardLogFile[] = u"\\SWInfoIO.log";
// The guard's start-up shortcut, in the platform's start-up folder.
inline constexpr char16_t kGuardStartupShortcut[] = u"\\QVGuard.lnk";
// Where the update program waits, after an installation folder that does or does not end in a
// backslash.
constexpr std::u16string_view kUpdatesSubfolder = u"_updates_\\";

// In the device's own folder, beside fs/: what the background programs (the guard) say, for the
// user to read. scripts/run.sh writes the same name.
constexpr std::string_view kSuiteLogFile = "suite.log";

// The platform's script host, which runs the user-interface script named on its command line.
constexpr std::u16string_view kScriptHost = u"\\Windows\\pvbload.exe";

// Where the updater leaves a downloaded update for the loader, and the update program's command
// line: installation/updates.h.

// Under HKEY_LOCAL_MACHINE: the suite's application key, as the installer writes it.
constexpr std::u16string_view kApplicationKey = u"SOFTWARE\\Apps\\Quorvantis Mobile Antivirus";

// Under the product key: the installed package's version.
constexpr std::u16string_view kVersionValue = u"Version";
constexpr std::u16string_view kPackageVersion = u"2.5";

}  // namespace qv::installation
