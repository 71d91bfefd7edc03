// The automation class QVUtilPkg: what a script cannot do by itself (the browser, its windows,
// the wait cursor, the guard, a folder dialog), the shared instance block, and the quarantine
// database.
#pragma once

#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "platform/objects.h"
#include "platform/ui.h"
#include "quarantine_db.h"
#include "regviewer_starter.h"

namespace qv::commander {

using namespace qv::com;

struct IQVUtilPkg : IDispatch {
    virtual HRESULT StartBrowser(BSTR cmdLine) = 0;                       // 1
    virtual HRESULT SetTopWindow(LONG hwndWindow) = 0;                    // 2
    virtual HRESULT SetForeWindow(LONG hwndWindow) = 0;                   // 3
    virtual HRESULT DoEvents() = 0;                                       // 4
    virtual HRESULT ShowHideWaitCursor(SHORT OnOff) = 0;                  // 5
    virtual HRESULT StartQVRegViewer() = 0;                               // 6
    virtual HRESULT get_InstallPath(BSTR* value) = 0;                     // 7
    virtual HRESULT put_InstallPath(BSTR value) = 0;                      //
    virtual HRESULT StopQVRegViewer() = 0;                                // 8
    virtual HRESULT get_QueryQVRegViewer(SHORT* value) = 0;               // 10
    virtual HRESULT get_QuarantinePath(BSTR* value) = 0;                  // 11
    virtual HRESULT put_QuarantinePath(BSTR value) = 0;                   //
    virtual HRESULT AddRecordToQDB(BSTR fullPath, BSTR virusName) = 0;    // 12
    virtual HRESULT get_QRTN_FileID(LONG* value) = 0;                     // 13
    virtual HRESULT get_QRTN_OriginalName(BSTR* value) = 0;               // 14
    virtual HRESULT get_QRTN_QuarantineName(BSTR* value) = 0;             // 15
    virtual HRESULT get_QRTN_OriginalLocation(BSTR* value) = 0;           // 16
    virtual HRESULT GetRecordFromQDB(LONG fileID) = 0;                    // 17
    virtual HRESULT get_QRTN_VirusName(BSTR* value) = 0;                  // 18
    virtual HRESULT GetAllFilesIDFromQDB(LONG lastFileID) = 0;            // 19
    virtual HRESULT get_QRTN_DateTime(BSTR* value) = 0;                   // 20
    virtual HRESULT DeleteFileFromQDB(LONG fileID) = 0;                   // 21
    virtual HRESULT RestoreFileFromQDB(LONG fileID, LONG* restored) = 0;  // 22
    virtual HRESULT SetAllListsAsFullRowSelect(LONG Container) = 0;       // 23
    virtual HRESULT CloseSentryWatch() = 0;                               // 24
    virtual HRESULT SelectFolder(LONG parentWindow, BSTR* folder) = 0;    // 25
    // File actions for the script, resolved on the device as every program of the suite resolves
    // them (storage cards included, nothing outside the device): a script never builds host paths.
    virtual HRESULT FileExists(BSTR path, LONG* kind) = 0;                        // 26
    virtual HRESULT DeleteDeviceFile(BSTR path, LONG* deleted) = 0;               // 27
    virtual HRESULT QuarantineFile(BSTR path, BSTR virusName, LONG* fileID) = 0;  // 28
    virtual HRESULT get_FileError(BSTR* value) = 0;                               // 29
    virtual HRESULT HostPathOf(BSTR path, BSTR* hostPath) = 0;                    // 30
    virtual HRESULT get_GuardRunning(LONG* running) = 0;                          // 31
    virtual HRESULT get_SuiteLogPath(BSTR* hostPath) = 0;                         // 32
};

const InterfaceDesc& TypeInfoOf(const IQVUtilPkg*);

// The folder dialog's pieces, apart so that they can be tested without a dialog.
namespace folders {
// The device path an item of the tree names, from its chain of texts (root first).
std::u16string ItemPath(const std::vector<std::u16string>& chain);
// The names of the sub-folders of a device folder, sorted as the tree sorts its items.
std::vector<std::u16string> SubFolders(std::u16string_view path);
}  // namespace folders

// Gives the list views that sit in the "ATL:" host windows directly under `container` full-row
// selection.
void SetAllListsAsFullRowSelect(ui::IUserInterface& ui, ui::WindowHandle container);

class CQVUtilPkg : public CDispatchObject<IQVUtilPkg> {
public:
    CQVUtilPkg();
    ~CQVUtilPkg() override;

    HRESULT StartBrowser(BSTR cmdLine) override;
    HRESULT SetTopWindow(LONG hwndWindow) override;
    HRESULT SetForeWindow(LONG hwndWindow) override;
    HRESULT DoEvents() override;
    HRESULT ShowHideWaitCursor(SHORT OnOff) override;
    HRESULT StartQVRegViewer() override;
    HRESULT get_InstallPath(BSTR* value) override;
    HRESULT put_InstallPath(BSTR value) override;
    HRESULT StopQVRegViewer() override;
    HRESULT get_QueryQVRegViewer(SHORT* value) override;
    HRESULT get_QuarantinePath(BSTR* value) override;
    HRESULT put_QuarantinePath(BSTR value) override;
    HRESULT AddRecordToQDB(BSTR fullPath, BSTR virusName) override;
    HRESULT get_QRTN_FileID(LONG* value) override;
    HRESULT get_QRTN_OriginalName(BSTR* value) override;
    HRESULT get_QRTN_QuarantineName(BSTR* value) override;
    HRESULT get_QRTN_OriginalLocation(BSTR* value) override;
    HRESULT GetRecordFromQDB(LONG fileID) override;
    HRESULT get_QRTN_VirusName(BSTR* value) override;
    HRESULT GetAllFilesIDFromQDB(LONG lastFileID) override;
    HRESULT get_QRTN_DateTime(BSTR* value) override;
    HRESULT DeleteFileFromQDB(LONG fileID) override;
    HRESULT RestoreFileFromQDB(LONG fileID, LONG* restored) override;
    HRESULT SetAllListsAsFullRowSelect(LONG Container) override;
    HRESULT CloseSentryWatch() override;
    HRESULT SelectFolder(LONG parentWindow, BSTR* folder) override;
    HRESULT FileExists(BSTR path, LONG* kind) override;
    HRESULT DeleteDeviceFile(BSTR path, LONG* deleted) override;
    HRESULT QuarantineFile(BSTR path, BSTR virusName, LONG* fileID) override;
    HRESULT get_FileError(BSTR* value) override;
    HRESULT HostPathOf(BSTR path, BSTR* hostPath) override;
    HRESULT get_GuardRunning(LONG* running) override;
    HRESULT get_SuiteLogPath(BSTR* hostPath) override;

private:
    void SetNotFound();
    // Records why a file action failed, from the platform's last error; returns 0 for the caller.
    LONG FileFailed(std::u16string_view what, std::u16string_view path, int error);
    // The quarantine database's failure, in FileError ("cannot read \Quorvantis\QVQrtnDB.dat:
    // ...").
    void QdbFailed(std::u16string_view what, const Status& status);

    objects::Section m_hSharedBlock;
    objects::View m_sharedView;
    CQuarantineDB m_qdb;
    CRegViewerStarter m_regViewer;
    // The current record; before the first lookup the identifier is -1 and the texts are empty.
    LONG m_lQrtnFileID = -1;
    std::u16string m_sQrtnOriginalName;
    std::u16string m_sQrtnQuarantineName;
    std::u16string m_sQrtnOriginalLocation;
    std::u16string m_sQrtnVirusName;
    std::u16string m_sQrtnDateTime;
    std::u16string
        m_sFileError;  // the last file or quarantine action's failure; empty after a success
};

}  // namespace qv::commander
