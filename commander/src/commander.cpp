/*
 * Exposes the scanner client to scripts as an automation object: every ICommander call is
 * forwarded to the one CScannerClient member. Action calls forward and report S_OK whatever the
 * client does, while property reads return the client's value or text through ReturnValue or
 * ReturnText. StartProcess is the only action that turns a client status into the call's HRESULT.
 * TypeInfoOf gives the dispatch table that pairs each member function with its numeric id and
 * name. The only waits with a bound are WaitForReply, whose bound the script gives, and
 * ReadListEntry, whose bound is fixed here.
 */
#include "commander.h"

#include "identifiers.h"

namespace qv::commander {

namespace {

// 15,000 ms is 15 seconds; scripts cannot change this bound, since ReadListEntry takes no timeout.
constexpr uint32_t kListEntryWaitMilliseconds = 15000;

}  // namespace

// The table is built on the first call and then shared. Ids follow the numbers noted in
// ICommander. A property's getter and setter share one id and one name (2, 26, 27 and 30), so the
// table holds 41 entries for 36 ids.
const InterfaceDesc& TypeInfoOf(const ICommander*) {
    using I = ICommander;
    static const InterfaceDesc desc(
        IID_ICommander, u"ICommander",
        {
            Method<&I::StartProcess>(1, u"StartProcess"),
            PropGet<&I::get_CommPort>(2, u"CommPort"),
            PropPut<&I::put_CommPort>(2, u"CommPort"),
            Method<&I::StopProcess>(3, u"StopProcess"),
            Method<&I::Connect>(4, u"Connect"),
            PropGet<&I::get_IsConnected>(5, u"IsConnected"),
            Method<&I::Disconnect>(6, u"Disconnect"),
            Method<&I::ScanFileOrPath>(7, u"ScanFileOrPath"),
            Method<&I::GetScanCounters>(8, u"GetScanCounters"),
            PropGet<&I::get_TotalFilesInfected>(9, u"TotalFilesInfected"),
            PropGet<&I::get_TotalFilesScanned>(10, u"TotalFilesScanned"),
            PropGet<&I::get_TotalFoldersScanned>(11, u"TotalFoldersScanned"),
            PropGet<&I::get_FileBeingScanned>(12, u"FileBeingScanned"),
            PropGet<&I::get_ScanInProgress>(13, u"ScanInProgress"),
            Method<&I::StopScan>(14, u"StopScan"),
            Method<&I::ScanFileOrPathByString>(15, u"ScanFileOrPathByString"),
            Method<&I::GetNextInfectedFile>(16, u"GetNextInfectedFile"),
            PropGet<&I::get_NewInfectedFileInBuffer>(17, u"NewInfectedFileInBuffer"),
            PropGet<&I::get_EndOfInfectedList>(18, u"EndOfInfectedList"),
            PropGet<&I::get_InfectedFileName>(19, u"InfectedFileName"),
            PropGet<&I::get_InfectedFilePath>(20, u"InfectedFilePath"),
            PropGet<&I::get_InfectedFileIndex>(21, u"InfectedFileIndex"),
            PropGet<&I::get_TotalFileMatches>(22, u"TotalFileMatches"),
            PropGet<&I::get_InfectedFileVirusName>(23, u"InfectedFileVirusName"),
            PropGet<&I::get_InfectedFileVirusID>(24, u"InfectedFileVirusID"),
            Method<&I::ShowHideWaitCursor>(25, u"ShowHideWaitCursor"),
            PropGet<&I::get_QuarantinePath>(26, u"QuarantinePath"),
            PropPut<&I::put_QuarantinePath>(26, u"QuarantinePath"),
            PropGet<&I::get_InstallPath>(27, u"InstallPath"),
            PropPut<&I::put_InstallPath>(27, u"InstallPath"),
            Method<&I::WaitForReply>(28, u"WaitForReply"),
            PropGet<&I::get_LastError>(29, u"LastError"),
            PropGet<&I::get_FirstListed>(30, u"FirstListed"),
            PropPut<&I::put_FirstListed>(30, u"FirstListed"),
            PropGet<&I::get_TotalNotRead>(31, u"TotalNotRead"),
            PropGet<&I::get_ArchivesGivenUp>(32, u"ArchivesGivenUp"),
            Method<&I::ReadListEntry>(33, u"ReadListEntry"),
            PropGet<&I::get_ListEntryPath>(34, u"ListEntryPath"),
            PropGet<&I::get_ListEntryReason>(35, u"ListEntryReason"),
            PropGet<&I::get_ListEntryKind>(36, u"ListEntryKind"),
        });
    // A reference to the function-local static, valid for the rest of the program.
    return desc;
}

// A program that cannot be started fails the call at once, so a script does not wait for a
// connection that will never come.
HRESULT CCommander::StartProcess() {
    return HResultFromStatus(m_client.StartProcess());
}
HRESULT CCommander::get_CommPort(LONG* value) {
    // The port comes from the client, so it reflects whatever put_CommPort last stored there.
    return ReturnValue(value, m_client.CommPort());
}
HRESULT CCommander::put_CommPort(LONG value) {
    // The port is stored as given with no range check here, and the call succeeds whatever the
    // value.
    m_client.SetCommPort(value);
    return S_OK;
}
HRESULT CCommander::StopProcess() {
    m_client.StopProcess();
    return S_OK;
}
HRESULT CCommander::Connect() {
    // The call reports S_OK even when no connection is made; a script reads the outcome through
    // IsConnected.
    m_client.Connect();
    return S_OK;
}
HRESULT CCommander::get_IsConnected(LONG* value) {
    return ReturnValue(value, m_client.IsConnected());
}
HRESULT CCommander::Disconnect() {
    m_client.Disconnect();
    return S_OK;
}
HRESULT CCommander::ScanFileOrPath(BSTR sRoot, BSTR sMask, LONG bScanSubDirs) {
    // Both strings and the subfolder flag go to the client unchanged; any start or failure of the
    // scan shows only through the client's later state, since S_OK is returned here.
    m_client.ScanFileOrPath(BstrView(sRoot), BstrView(sMask), bScanSubDirs);
    return S_OK;
}
HRESULT CCommander::GetScanCounters() {
    m_client.GetScanCounters();
    return S_OK;
}
HRESULT CCommander::get_TotalFilesInfected(LONG* value) {
    return ReturnValue(value, m_client.TotalFilesInfected());
}
HRESULT CCommander::get_TotalFilesScanned(LONG* value) {
    return ReturnValue(value, m_client.TotalFilesScanned());
}
HRESULT CCommander::get_TotalFoldersScanned(LONG* value) {
    return ReturnValue(value, m_client.TotalFoldersScanned());
}
HRESULT CCommander::get_FileBeingScanned(BSTR* value) {
    return ReturnText(m_client.FileBeingScanned(), value);
}
HRESULT CCommander::get_ScanInProgress(LONG* value) {
    return ReturnValue(value, m_client.ScanInProgress());
}
HRESULT CCommander::StopScan() {
    m_client.StopScan();
    return S_OK;
}
HRESULT CCommander::ScanFileOrPathByString(BSTR sRoot, BSTR sMask, LONG bScanSubDirs, BSTR sString,
                                           LONG bIsBinary, LONG bIgnoreCase, LONG iTextType) {
    // All seven arguments go to the client in their declared order; the three LONG flags and the
    // text type are not checked or converted.
    m_client.ScanFileOrPathByString(BstrView(sRoot), BstrView(sMask), bScanSubDirs,
                                    BstrView(sString), bIsBinary, bIgnoreCase, iTextType);
    return S_OK;
}
HRESULT CCommander::GetNextInfectedFile() {
    m_client.GetNextInfectedFile();
    return S_OK;
}
HRESULT CCommander::get_NewInfectedFileInBuffer(LONG* value) {
    // This and the Infected… getters below read the client's current values; this file does not
    // update them.
    return ReturnValue(value, m_client.NewInfectedFileInBuffer());
}
HRESULT CCommander::get_EndOfInfectedList(LONG* value) {
    return ReturnValue(value, m_client.EndOfInfectedList());
}
HRESULT CCommander::get_InfectedFileName(BSTR* value) {
    return ReturnText(m_client.InfectedFileName(), value);
}
HRESULT CCommander::get_InfectedFilePath(BSTR* value) {
    return ReturnText(m_client.InfectedFilePath(), value);
}
HRESULT CCommander::get_InfectedFileIndex(LONG* value) {
    return ReturnValue(value, m_client.InfectedFileIndex());
}
HRESULT CCommander::get_TotalFileMatches(LONG* value) {
    return ReturnValue(value, m_client.TotalFileMatches());
}
HRESULT CCommander::get_InfectedFileVirusName(BSTR* value) {
    return ReturnText(m_client.InfectedFileVirusName(), value);
}
HRESULT CCommander::get_InfectedFileVirusID(LONG* value) {
    return ReturnValue(value, m_client.InfectedFileVirusID());
}
HRESULT CCommander::ShowHideWaitCursor(LONG OnOff) {
    // OnOff is passed through as given, so any nonzero value reaches the client unchanged.
    m_client.ShowHideWaitCursor(OnOff);
    return S_OK;
}
HRESULT CCommander::get_QuarantinePath(BSTR* value) {
    return ReturnText(m_client.QuarantinePath(), value);
}
HRESULT CCommander::put_QuarantinePath(BSTR value) {
    m_client.SetQuarantinePath(BstrView(value));
    return S_OK;
}
HRESULT CCommander::get_InstallPath(BSTR* value) {
    return ReturnText(m_client.InstallPath(), value);
}
HRESULT CCommander::put_InstallPath(BSTR value) {
    m_client.SetInstallPath(BstrView(value));
    return S_OK;
}

HRESULT CCommander::WaitForReply(LONG timeoutMs, LONG* result) {
    // A negative timeout becomes 0 instead of wrapping: -1 gives 0, and 2000 stays 2000; a direct
    // cast would turn -1 into 4,294,967,295 ms.
    const uint32_t bound = timeoutMs < 0 ? 0 : static_cast<uint32_t>(timeoutMs);
    return ReturnValue(result, m_client.WaitForReply(bound));
}
HRESULT CCommander::get_FirstListed(LONG* value) {
    return ReturnValue(value, m_client.FirstListed());
}
HRESULT CCommander::put_FirstListed(LONG value) {
    // The value is stored in the client as given; the call always reports S_OK.
    m_client.SetFirstListed(value);
    return S_OK;
}
HRESULT CCommander::get_TotalNotRead(LONG* value) {
    return ReturnValue(value, m_client.TotalNotRead());
}
HRESULT CCommander::get_ArchivesGivenUp(LONG* value) {
    return ReturnValue(value, m_client.ArchivesGivenUp());
}
// Waits for the answer itself, bounded as every other wait of the client.
HRESULT CCommander::ReadListEntry(LONG list, LONG index, LONG* found) {
    // list and index reach the client unchecked; whether an entry was found comes back through
    // found, and the entry is then read through the ListEntry properties.
    return ReturnValue(found, m_client.ReadListEntry(list, index, kListEntryWaitMilliseconds));
}
HRESULT CCommander::get_ListEntryPath(BSTR* value) {
    return ReturnText(m_client.ListEntryPath(), value);
}
HRESULT CCommander::get_ListEntryReason(BSTR* value) {
    return ReturnText(m_client.ListEntryReason(), value);
}
HRESULT CCommander::get_ListEntryKind(LONG* value) {
    return ReturnValue(value, m_client.ListEntryKind());
}
// Defined last although its id is 29; the id comes from the table in TypeInfoOf, not from where
// the method sits in this file.
HRESULT CCommander::get_LastError(BSTR* value) {
    return ReturnText(m_client.LastError(), value);
}

}  // namespace qv::commander
