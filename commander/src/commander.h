// The automation class Commander: the script's handle on the scanner service.
#pragma once

#include "automation/dispatch.h"
#include "scanner_client.h"

namespace qv::commander {

using namespace qv::com;

// The script-facing interface on top of IDispatch. The trailing numbers are the dispatch ids that
// TypeInfoOf assigns, and a setter shares the id of the getter just above it. Declaration order
// fixes each method's slot in the interface, so reordering or inserting members changes the layout
// that callers of this type depend on, even where the ids stay the same.
struct ICommander : IDispatch {
    virtual HRESULT StartProcess() = 0;             // 1
    virtual HRESULT get_CommPort(LONG* value) = 0;  // 2
    virtual HRESULT put_CommPort(LONG value) = 0;
    virtual HRESULT StopProcess() = 0;                                              // 3
    virtual HRESULT Connect() = 0;                                                  // 4
    virtual HRESULT get_IsConnected(LONG* value) = 0;                               // 5
    virtual HRESULT Disconnect() = 0;                                               // 6
    // bScanSubDirs is a LONG flag, not a bool, as is usual for automation arguments.
    virtual HRESULT ScanFileOrPath(BSTR sRoot, BSTR sMask, LONG bScanSubDirs) = 0;  // 7
    virtual HRESULT GetScanCounters() = 0;                                          // 8
    virtual HRESULT get_TotalFilesInfected(LONG* value) = 0;                        // 9
    virtual HRESULT get_TotalFilesScanned(LONG* value) = 0;                         // 10
    virtual HRESULT get_TotalFoldersScanned(LONG* value) = 0;                       // 11
    virtual HRESULT get_FileBeingScanned(BSTR* value) = 0;                          // 12
    virtual HRESULT get_ScanInProgress(LONG* value) = 0;                            // 13
    virtual HRESULT StopScan() = 0;                                                 // 14
    // Besides the root, mask and subfolder flag of ScanFileOrPath, this takes the text to search
    // for, binary and case flags, and a text type, all forwarded unchanged.
    virtual HRESULT ScanFileOrPathByString(BSTR sRoot, BSTR sMask, LONG bScanSubDirs, BSTR sString,
                                           LONG bIsBinary, LONG bIgnoreCase,
                                           LONG iTextType) = 0;    // 15
    virtual HRESULT GetNextInfectedFile() = 0;                     // 16
    virtual HRESULT get_NewInfectedFileInBuffer(LONG* value) = 0;  // 17
    virtual HRESULT get_EndOfInfectedList(LONG* value) = 0;        // 18
    virtual HRESULT get_InfectedFileName(BSTR* value) = 0;         // 19
    virtual HRESULT get_InfectedFilePath(BSTR* value) = 0;         // 20
    virtual HRESULT get_InfectedFileIndex(LONG* value) = 0;        // 21
    virtual HRESULT get_TotalFileMatches(LONG* value) = 0;         // 22
    virtual HRESULT get_InfectedFileVirusName(BSTR* value) = 0;    // 23
    virtual HRESULT get_InfectedFileVirusID(LONG* value) = 0;      // 24
    virtual HRESULT ShowHideWaitCursor(LONG OnOff) = 0;            // 25
    virtual HRESULT get_QuarantinePath(BSTR* value) = 0;           // 26
    virtual HRESULT put_QuarantinePath(BSTR value) = 0;
    virtual HRESULT get_InstallPath(BSTR* value) = 0;  // 27
    virtual HRESULT put_InstallPath(BSTR value) = 0;
    // timeoutMs is signed here; the implementation treats negative values as 0. The client's
    // answer comes back through result.
    virtual HRESULT WaitForReply(LONG timeoutMs, LONG* result) = 0;  // 28
    // Declared with id 29 before FirstListed (30), matching the table's numbering.
    virtual HRESULT get_LastError(BSTR* value) = 0;                  // 29
    virtual HRESULT get_FirstListed(LONG* value) = 0;                // 30
    virtual HRESULT put_FirstListed(LONG value) = 0;
    virtual HRESULT get_TotalNotRead(LONG* value) = 0;                      // 31
    virtual HRESULT get_ArchivesGivenUp(LONG* value) = 0;                   // 32
    // found receives the client's answer; this call waits up to the fixed 15 s bound instead of a
    // script-given one.
    virtual HRESULT ReadListEntry(LONG list, LONG index, LONG* found) = 0;  // 33
    virtual HRESULT get_ListEntryPath(BSTR* value) = 0;                     // 34
    virtual HRESULT get_ListEntryReason(BSTR* value) = 0;                   // 35
    virtual HRESULT get_ListEntryKind(LONG* value) = 0;                     // 36
};

// Free function that gives ICommander its dispatch table; the pointer argument only selects this
// overload and is not used by the shown definition.
const InterfaceDesc& TypeInfoOf(const ICommander*);

// The automation class: CDispatchObject supplies the IDispatch side for ICommander, and each
// override below forwards to m_client.
class CCommander : public CDispatchObject<ICommander> {
public:
    HRESULT StartProcess() override;
    HRESULT get_CommPort(LONG* value) override;
    HRESULT put_CommPort(LONG value) override;
    HRESULT StopProcess() override;
    HRESULT Connect() override;
    HRESULT get_IsConnected(LONG* value) override;
    HRESULT Disconnect() override;
    HRESULT ScanFileOrPath(BSTR sRoot, BSTR sMask, LONG bScanSubDirs) override;
    HRESULT GetScanCounters() override;
    HRESULT get_TotalFilesInfected(LONG* value) override;
    HRESULT get_TotalFilesScanned(LONG* value) override;
    HRESULT get_TotalFoldersScanned(LONG* value) override;
    HRESULT get_FileBeingScanned(BSTR* value) override;
    HRESULT get_ScanInProgress(LONG* value) override;
    HRESULT StopScan() override;
    HRESULT ScanFileOrPathByString(BSTR sRoot, BSTR sMask, LONG bScanSubDirs, BSTR sString,
                                   LONG bIsBinary, LONG bIgnoreCase, LONG iTextType) override;
    HRESULT GetNextInfectedFile() override;
    HRESULT get_NewInfectedFileInBuffer(LONG* value) override;
    HRESULT get_EndOfInfectedList(LONG* value) override;
    HRESULT get_InfectedFileName(BSTR* value) override;
    HRESULT get_InfectedFilePath(BSTR* value) override;
    HRESULT get_InfectedFileIndex(LONG* value) override;
    HRESULT get_TotalFileMatches(LONG* value) override;
    HRESULT get_InfectedFileVirusName(BSTR* value) override;
    HRESULT get_InfectedFileVirusID(LONG* value) override;
    HRESULT ShowHideWaitCursor(LONG OnOff) override;
    HRESULT get_QuarantinePath(BSTR* value) override;
    HRESULT put_QuarantinePath(BSTR value) override;
    HRESULT get_InstallPath(BSTR* value) override;
    HRESULT put_InstallPath(BSTR value) override;
    // The only override whose wait the script bounds itself.
    HRESULT WaitForReply(LONG timeoutMs, LONG* result) override;
    HRESULT get_LastError(BSTR* value) override;
    HRESULT get_FirstListed(LONG* value) override;
    HRESULT put_FirstListed(LONG value) override;
    HRESULT get_TotalNotRead(LONG* value) override;
    HRESULT get_ArchivesGivenUp(LONG* value) override;
    // Waits for its answer with the fixed bound from commander.cpp.
    HRESULT ReadListEntry(LONG list, LONG index, LONG* found) override;
    HRESULT get_ListEntryPath(BSTR* value) override;
    HRESULT get_ListEntryReason(BSTR* value) override;
    HRESULT get_ListEntryKind(LONG* value) override;

private:
    // The object's only state: port, paths, connection, counters and list entries all live in this
    // client, so each Commander instance has its own.
    CScannerClient m_client;
};

}  // namespace qv::commander
