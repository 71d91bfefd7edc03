// The four hooks of qvmsetup as the platform's application installer calls them: its published
// signatures and result codes, shared by the library and the installer that loads it.
#pragma once

#include <cstdint>

namespace qv::setup {

using HWND = uint32_t;  // the installer's parent window, for the hooks' messages
using BOOL = int32_t;
using WORD = uint16_t;
using LPCTSTR = const char16_t*;

enum codeINSTALL_INIT : int32_t { codeINSTALL_INIT_CONTINUE = 0, codeINSTALL_INIT_CANCEL = 1 };
enum codeINSTALL_EXIT : int32_t { codeINSTALL_EXIT_DONE = 0, codeINSTALL_EXIT_UNINSTALL = 1 };
enum codeUNINSTALL_INIT : int32_t {
    codeUNINSTALL_INIT_CONTINUE = 0,
    codeUNINSTALL_INIT_CANCEL = 1
};
enum codeUNINSTALL_EXIT : int32_t { codeUNINSTALL_EXIT_DONE = 0 };

using PfnInstall_Init = codeINSTALL_INIT (*)(HWND hwndParent, BOOL fFirstCall,
                                             BOOL fPreviouslyInstalled, LPCTSTR pszInstallDir);
using PfnInstall_Exit = codeINSTALL_EXIT (*)(HWND hwndParent, LPCTSTR pszInstallDir,
                                             WORD cFailedDirs, WORD cFailedFiles,
                                             WORD cFailedRegKeys, WORD cFailedRegVals,
                                             WORD cFailedShortcuts);
using PfnUninstall_Init = codeUNINSTALL_INIT (*)(HWND hwndParent, LPCTSTR pszInstallDir);
using PfnUninstall_Exit = codeUNINSTALL_EXIT (*)(HWND hwndParent);

// The texts the hooks show, for the installer's tests.
constexpr char16_t kCaption[] = u"Quorvantis Setup";
constexpr char16_t kInstalledMessage[] = u"Installation successful!";
constexpr char16_t kRunningMessage[] = u"Quorvantis Anti-virus is running !\nClose it first.";
// Shortcut files, after the start-menu or programs folder.
constexpr char16_t kMainShortcut[] = u"\\Quorvantis Anti-virus.lnk";
constexpr char16_t kGuardShortcut[] = u"\\Quorvantis SentryWatch.lnk";

}  // namespace qv::setup

extern "C" {
qv::setup::codeINSTALL_INIT Install_Init(qv::setup::HWND hwndParent, qv::setup::BOOL fFirstCall,
                                         qv::setup::BOOL fPreviouslyInstalled,
                                         qv::setup::LPCTSTR pszInstallDir);
qv::setup::codeINSTALL_EXIT Install_Exit(qv::setup::HWND hwndParent,
                                         qv::setup::LPCTSTR pszInstallDir,
                                         qv::setup::WORD cFailedDirs, qv::setup::WORD cFailedFiles,
                                         qv::setup::WORD cFailedRegKeys,
                                         qv::setup::WORD cFailedRegVals,
                                         qv::setup::WORD cFailedShortcuts);
qv::setup::codeUNINSTALL_INIT Uninstall_Init(qv::setup::HWND hwndParent,
                                             qv::setup::LPCTSTR pszInstallDir);
qv::setup::codeUNINSTALL_EXIT Uninstall_Exit(qv::setup::HWND hwndParent);
}
