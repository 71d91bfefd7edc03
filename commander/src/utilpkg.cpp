/*
 * Implements the QVUtilPkg automation object. Its type description maps dispatch numbers to
 * methods. The constructor creates and zeroes a shared block whose leading bytes SetTopWindow
 * writes. The quarantine methods go through CQuarantineDB and leave a looked-up record in members
 * that the QRTN_ getters read back afterwards. File and database actions report through
 * m_sFileError: FileFailed fills it with the action, the path and the error text, and each success
 * clears it. The folder dialog is built from two helpers that turn a tree chain into a device path
 * and list that folder's sub-folders.
 */
#include "utilpkg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "identifiers.h"
#include "installation/launch.h"
#include "installation/names.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::commander {

namespace {

// SelectFolder returns an empty string rather than any chosen path longer than this.
constexpr size_t kMaxPathChars = 259;
// Class names are cut to this length before they are compared, in both passes below.
constexpr size_t kMaxClassNameChars = 127;
// Only this many host windows are collected; any further children of the container are not
// searched.
constexpr size_t kMaxHostWindows = 64;
constexpr char16_t kListViewClass[] = u"ATL:SysListView32";
constexpr char16_t kHostClassPrefix[] = u"ATL:";

// The library's wait cursor: begins and ends nest, and only the outermost pair shows and hides
// it. An end without a begin is ignored.
class CWaitCursorCount {
public:
    // Counting example: begin, begin, end, end shows the cursor on the first begin and keeps it
    // through the first end (2 to 1). It hides it only when the count returns to 0. A stray end at
    // 0 leaves the count at 0.
    void Change(bool begin) {
        // The count and the show or hide call happen under one lock, so two callers cannot both
        // see the count cross zero.
        std::lock_guard lock(m_mutex);
        if (begin) {
            if (m_nCount++ == 0) ui::Get().WaitCursor(true);
        } else if (m_nCount > 0) {
            if (--m_nCount == 0) ui::Get().WaitCursor(false);
        }
    }

private:
    std::mutex m_mutex;
    int m_nCount = 0;
};

// A function-local static, so every CQVUtilPkg in the process shares one count, created on first
// use.
CWaitCursorCount& WaitCursorCount() {
    static CWaitCursorCount count;
    return count;
}

}  // namespace

namespace folders {

// Example: chain {"\\", "Windows", "Start Menu"} gives "\\", then "\\Windows\\", then
// "\\Windows\\Start Menu". A one-element chain gives that element, and an empty chain gives an
// empty string.
std::u16string ItemPath(const std::vector<std::u16string>& chain) {
    // Every ancestor is followed: a deep folder keeps its top levels.
    std::u16string path;
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        path += chain[i];
        // The root text already ends in a backslash; adding another would double it.
        if (path != u"\\") path += u'\\';
    }
    if (!chain.empty()) path += chain.back();
    return path;
}

// A trailing backslash is added only when missing, so "\\" searches "\\*.*" and "\\Windows"
// searches "\\Windows\\*.*". A folder the finder cannot open yields an empty list.
std::vector<std::u16string> SubFolders(std::u16string_view path) {
    std::u16string pattern(path);
    if (pattern.empty() || pattern.back() != u'\\') pattern += u'\\';
    pattern += u"*.*";
    std::vector<std::u16string> names;
    files::FindData entry;
    auto finder = files::Finder::First(pattern, entry);
    if (!finder) return names;
    do {
        if (entry.attributes & files::kAttrDirectory) names.push_back(entry.name);
    } while (finder->Next(entry));
    // The sort ignores case, and stable_sort keeps names that differ only in case in the order the
    // finder returned them.
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return text::CompareNoCase(a, b) < 0; });
    return names;
}

}  // namespace folders

// Works in two passes: first it collects the direct children whose class starts with the host
// prefix, then it looks for list views among each host's own children.
void SetAllListsAsFullRowSelect(ui::IUserInterface& ui, ui::WindowHandle container) {
    std::vector<ui::WindowHandle> hosts;
    for (ui::WindowHandle child : ui.ChildWindows(container)) {
        if (hosts.size() == kMaxHostWindows) break;
        const std::u16string name = ui.WindowClassName(child).substr(0, kMaxClassNameChars);
        if (name.size() > 3 && name.starts_with(kHostClassPrefix)) hosts.push_back(child);
    }
    for (ui::WindowHandle host : hosts) {
        for (ui::WindowHandle child : ui.ChildWindows(host)) {
            // Only an exact match of the truncated class name counts as a list view.
            if (ui.WindowClassName(child).substr(0, kMaxClassNameChars) != kListViewClass) continue;
            // The style is changed only when it could be read, and the OR keeps every bit already
            // set.
            if (const auto style = ui.ListViewExtendedStyle(child))
                ui.SetListViewExtendedStyle(child, *style | ui::LVS_EX_FULLROWSELECT);
        }
    }
}

// Built once, on first use. Each get and put pair shares one dispatch number (7 and 11), and no
// entry uses number 9.
const InterfaceDesc& TypeInfoOf(const IQVUtilPkg*) {
    using I = IQVUtilPkg;
    static const InterfaceDesc desc(
        IID_IQVUtilPkg, u"IQVUtilPkg",
        {
            Method<&I::StartBrowser>(1, u"StartBrowser"),
            Method<&I::SetTopWindow>(2, u"SetTopWindow"),
            Method<&I::SetForeWindow>(3, u"SetForeWindow"),
            Method<&I::DoEvents>(4, u"DoEvents"),
            Method<&I::ShowHideWaitCursor>(5, u"ShowHideWaitCursor"),
            Method<&I::StartQVRegViewer>(6, u"StartQVRegViewer"),
            PropGet<&I::get_InstallPath>(7, u"InstallPath"),
            PropPut<&I::put_InstallPath>(7, u"InstallPath"),
            Method<&I::StopQVRegViewer>(8, u"StopQVRegViewer"),
            PropGet<&I::get_QueryQVRegViewer>(10, u"QueryQVRegViewer"),
            PropGet<&I::get_QuarantinePath>(11, u"QuarantinePath"),
            PropPut<&I::put_QuarantinePath>(11, u"QuarantinePath"),
            Method<&I::AddRecordToQDB>(12, u"AddRecordToQDB"),
            PropGet<&I::get_QRTN_FileID>(13, u"QRTN_FileID"),
            PropGet<&I::get_QRTN_OriginalName>(14, u"QRTN_OriginalName"),
            PropGet<&I::get_QRTN_QuarantineName>(15, u"QRTN_QuarantineName"),
            PropGet<&I::get_QRTN_OriginalLocation>(16, u"QRTN_OriginalLocation"),
            Method<&I::GetRecordFromQDB>(17, u"GetRecordFromQDB"),
            PropGet<&I::get_QRTN_VirusName>(18, u"QRTN_VirusName"),
            Method<&I::GetAllFilesIDFromQDB>(19, u"GetAllFilesIDFromQDB"),
            PropGet<&I::get_QRTN_DateTime>(20, u"QRTN_DateTime"),
            Method<&I::DeleteFileFromQDB>(21, u"DeleteFileFromQDB"),
            Method<&I::RestoreFileFromQDB>(22, u"RestoreFileFromQDB"),
            Method<&I::SetAllListsAsFullRowSelect>(23, u"SetAllListsAsFullRowSelect"),
            Method<&I::CloseSentryWatch>(24, u"CloseSentryWatch"),
            Method<&I::SelectFolder>(25, u"SelectFolder"),
            Method<&I::FileExists>(26, u"FileExists"),
            Method<&I::DeleteDeviceFile>(27, u"DeleteDeviceFile"),
            Method<&I::QuarantineFile>(28, u"QuarantineFile"),
            PropGet<&I::get_FileError>(29, u"FileError"),
            Method<&I::HostPathOf>(30, u"HostPathOf"),
            PropGet<&I::get_GuardRunning>(31, u"GuardRunning"),
            PropGet<&I::get_SuiteLogPath>(32, u"SuiteLogPath"),
        });
    return desc;
}

// The viewer's window callback goes through SetTopWindow, so the viewer's window number lands in
// the shared block. When the block cannot be created, the section stays empty and SetTopWindow
// later does nothing.
CQVUtilPkg::CQVUtilPkg()
    : m_regViewer([this](uint32_t window) { SetTopWindow(static_cast<LONG>(window)); }) {
    m_hSharedBlock =
        objects::Section::CreateBlock(names::kSharedInstanceBlock, names::kSharedInstanceBlockSize)
            .value_or(objects::Section());
    if (m_hSharedBlock.Valid()) {
        if (Result<objects::View> view = m_hSharedBlock.MapView(names::kSharedInstanceBlockSize))
            m_sharedView = std::move(view).value();
    }
    // The block is cleared so that a reader sees zero until SetTopWindow writes a window number.
    if (m_sharedView.Valid()) std::memset(m_sharedView.Data(), 0, names::kSharedInstanceBlockSize);
}

// The view is unmapped before its section is closed.
CQVUtilPkg::~CQVUtilPkg() {
    m_sharedView.Unmap();
    m_hSharedBlock.Close();
}

HRESULT CQVUtilPkg::StartBrowser(BSTR cmdLine) {
    // The browser is asked for, not awaited: the method answers S_OK either way, as on the
    // handheld.
    (void)process::Start(names::kBrowserProgram, BstrView(cmdLine));
    return S_OK;
}

// Without a mapped view the window number is dropped, yet the call still answers S_OK.
HRESULT CQVUtilPkg::SetTopWindow(LONG hwndWindow) {
    if (!m_sharedView.Valid()) return S_OK;
    // One aligned 4-byte store: the loader reads the block without a lock.
    uint8_t value[names::kSharedInstanceBlockSize];
    // The number is laid out by the bytes helper, so the reader decodes it with the same byte
    // order.
    bytes::PutU32(value, static_cast<uint32_t>(hwndWindow));
    std::memcpy(m_sharedView.Data(), value, sizeof value);
    return S_OK;
}

HRESULT CQVUtilPkg::SetForeWindow(LONG hwndWindow) {
    ui::Get().ActivateWindow(static_cast<ui::WindowHandle>(hwndWindow));
    return S_OK;
}

// Pending user-interface events are handled, then the thread sleeps 5 ms.
HRESULT CQVUtilPkg::DoEvents() {
    ui::Get().ProcessEvents();
    time::Sleep(5);
    return S_OK;
}

HRESULT CQVUtilPkg::ShowHideWaitCursor(SHORT OnOff) {
    // Any nonzero OnOff counts as a begin, and zero as an end.
    WaitCursorCount().Change(OnOff != 0);
    return S_OK;
}

HRESULT CQVUtilPkg::StartQVRegViewer() {
    // The viewer starts from the install path held at this moment, so a put_InstallPath must come
    // before it to take effect.
    m_regViewer.Start(m_qdb.InstallPath());
    return S_OK;
}
HRESULT CQVUtilPkg::StopQVRegViewer() {
    m_regViewer.Stop();
    return S_OK;
}
HRESULT CQVUtilPkg::get_QueryQVRegViewer(SHORT* value) {
    if (!value) return E_POINTER;
    return ReturnValue<SHORT>(value, static_cast<SHORT>(m_regViewer.Query()));
}

HRESULT CQVUtilPkg::get_InstallPath(BSTR* value) {
    return ReturnText(m_qdb.InstallPath(), value);
}
HRESULT CQVUtilPkg::put_InstallPath(BSTR value) {
    m_qdb.SetInstallPath(std::u16string(BstrView(value)));
    return S_OK;
}
HRESULT CQVUtilPkg::get_QuarantinePath(BSTR* value) {
    return ReturnText(m_qdb.QuarantinePath(), value);
}
HRESULT CQVUtilPkg::put_QuarantinePath(BSTR value) {
    m_qdb.SetQuarantinePath(std::u16string(BstrView(value)));
    return S_OK;
}

HRESULT CQVUtilPkg::AddRecordToQDB(BSTR fullPath, BSTR virusName) {
    // The method answers S_OK whatever became of the record, as on the handheld.
    (void)m_qdb.Add(BstrView(fullPath), BstrView(virusName), time::LocalNow());
    return S_OK;
}

// Returns the current record to the same state it has before the first lookup.
void CQVUtilPkg::SetNotFound() {
    m_lQrtnFileID = -1;
    m_sQrtnOriginalName.clear();
    m_sQrtnQuarantineName.clear();
    m_sQrtnOriginalLocation.clear();
    m_sQrtnVirusName.clear();
    m_sQrtnDateTime = qdb::kNoDateTime;
}

// There are three outcomes. An unreadable database clears the record and fills FileError. A read
// with no matching record clears both the record and FileError. A match copies every field. Every
// case answers S_OK, so a script tells a miss by QRTN_FileID being -1.
HRESULT CQVUtilPkg::GetRecordFromQDB(LONG fileID) {
    const auto found = m_qdb.Find(fileID);
    if (!found) {
        SetNotFound();
        QdbFailed(u"cannot read", found.status());
        return S_OK;
    }
    m_sFileError.clear();
    const std::optional<qdb::QuarantineRecord>& record = *found;
    if (!record) {
        SetNotFound();
        return S_OK;
    }
    m_lQrtnFileID = record->fileId;
    m_sQrtnOriginalName = record->originalName;
    m_sQrtnQuarantineName = record->quarantineName;
    m_sQrtnOriginalLocation = record->originalLocation;
    m_sQrtnVirusName = record->virusName;
    m_sQrtnDateTime = record->dateTime;
    return S_OK;
}

// Iterates by handing back the identifier after lastFileID in QRTN_FileID, where -1 ends the walk.
HRESULT CQVUtilPkg::GetAllFilesIDFromQDB(LONG lastFileID) {
    // A database that cannot be read ends the list too, and FileError says that it was no end.
    const Result<int32_t> next = m_qdb.NextFileId(lastFileID);
    m_lQrtnFileID = next ? *next : -1;
    if (next)
        m_sFileError.clear();
    else
        QdbFailed(u"cannot read", next.status());
    return S_OK;
}

HRESULT CQVUtilPkg::get_QRTN_FileID(LONG* value) {
    return ReturnValue(value, m_lQrtnFileID);
}
HRESULT CQVUtilPkg::get_QRTN_OriginalName(BSTR* value) {
    return ReturnText(m_sQrtnOriginalName, value);
}
HRESULT CQVUtilPkg::get_QRTN_QuarantineName(BSTR* value) {
    return ReturnText(m_sQrtnQuarantineName, value);
}
HRESULT CQVUtilPkg::get_QRTN_OriginalLocation(BSTR* value) {
    return ReturnText(m_sQrtnOriginalLocation, value);
}
HRESULT CQVUtilPkg::get_QRTN_VirusName(BSTR* value) {
    return ReturnText(m_sQrtnVirusName, value);
}
HRESULT CQVUtilPkg::get_QRTN_DateTime(BSTR* value) {
    return ReturnText(m_sQrtnDateTime, value);
}

HRESULT CQVUtilPkg::DeleteFileFromQDB(LONG fileID) {
    if (const Status s = m_qdb.Delete(fileID); !s)
        QdbFailed(u"cannot change", s);
    else
        m_sFileError.clear();
    return S_OK;
}

// The database's answer goes straight to the script, and FileError is left unchanged.
HRESULT CQVUtilPkg::RestoreFileFromQDB(LONG fileID, LONG* restored) {
    return ReturnValue<LONG>(restored, m_qdb.Restore(fileID));
}

HRESULT CQVUtilPkg::SetAllListsAsFullRowSelect(LONG Container) {
    commander::SetAllListsAsFullRowSelect(ui::Get(), static_cast<ui::WindowHandle>(Container));
    return S_OK;
}

HRESULT CQVUtilPkg::CloseSentryWatch() {
    bool existed = false;
    // The existed flag is true only when the event was there before this call, which is how a
    // running guard is told apart.
    const Result<objects::Event> started =
        objects::Event::Create(names::kGuardStartedEvent, false, false, &existed);
    // Our hold ends here: kept, it would make a guard started later think one already runs. A
    // guard that misses the set goes on watching, as it would had the script not asked.
    if (started && existed) (void)started->Set();
    return S_OK;
}

// The dialog asks for children lazily, turning each expanded item's chain into a path and listing
// its sub-folders. A cancelled dialog yields an empty string.
HRESULT CQVUtilPkg::SelectFolder(LONG parentWindow, BSTR* folder) {
    if (!folder) return E_POINTER;
    ui::FolderDialog dialog;
    dialog.title = u"Select a Folder";
    dialog.prompt = u"Select a folder and press Ok:";
    dialog.rootText = u"\\";
    dialog.children = [](const std::vector<std::u16string>& chain) {
        return folders::SubFolders(folders::ItemPath(chain));
    };
    const auto chosen = ui::Get().ChooseFolder(static_cast<ui::WindowHandle>(parentWindow), dialog);
    std::u16string path = chosen ? folders::ItemPath(*chosen) : std::u16string();
    // A longer path names no folder the platform can reach: cut, it would name another one.
    if (path.size() > kMaxPathChars) path.clear();
    time::Sleep(10);
    *folder = BstrFromText(path);
    return S_OK;
}

// Produces text such as "cannot delete \\a.txt: " followed by the strerror text. It returns 0, so
// callers can hand that straight to the script as the failed result.
LONG CQVUtilPkg::FileFailed(std::u16string_view what, std::u16string_view path, int error) {
    m_sFileError = std::u16string(what) + u" " + std::u16string(path) + u": " +
                   text::Utf8ToUtf16(std::strerror(error));
    return 0;
}

// The database file's path stands in the message, since no script path is involved.
void CQVUtilPkg::QdbFailed(std::u16string_view what, const Status& status) {
    FileFailed(what, m_qdb.DatabasePath(), status.code());
}

// kind is 0 when nothing is there, 1 for a file and 2 for a folder.
HRESULT CQVUtilPkg::FileExists(BSTR path, LONG* kind) {
    const auto found = files::Stat(BstrView(path));
    LONG k = 0;
    if (found) k = (found->attributes & files::kAttrDirectory) ? 2 : 1;
    return ReturnValue(kind, k);
}

HRESULT CQVUtilPkg::DeleteDeviceFile(BSTR path, LONG* deleted) {
    const std::u16string_view p = BstrView(path);
    const auto found = files::Stat(p);
    // Folders are refused with EISDIR before any delete is tried.
    if (found && (found->attributes & files::kAttrDirectory))
        return ReturnValue(deleted, FileFailed(u"cannot delete", p, EISDIR));
    if (const Status s = files::DeleteFile(p); !s)
        return ReturnValue(deleted, FileFailed(u"cannot delete", p, s.code()));
    m_sFileError.clear();
    return ReturnValue<LONG>(deleted, 1);
}

HRESULT CQVUtilPkg::QuarantineFile(BSTR path, BSTR virusName, LONG* fileID) {
    const std::u16string_view p = BstrView(path);
    // The quarantined name is the last component: "\\docs\\b.com" gives "b.com", and a path
    // without a backslash is taken whole.
    const size_t slash = p.rfind(u'\\');
    const std::u16string name(slash == std::u16string_view::npos ? p : p.substr(slash + 1));
    const std::u16string target = files::JoinDevice(m_qdb.QuarantinePath(), name);
    // An unset quarantine folder, or a path that ends in a backslash and so has an empty name,
    // fails with EINVAL before anything moves.
    if (m_qdb.QuarantinePath().empty() || name.empty())
        return ReturnValue(fileID, FileFailed(u"cannot quarantine", p, EINVAL));
    if (const auto found = files::Stat(p); found && (found->attributes & files::kAttrDirectory))
        return ReturnValue(fileID, FileFailed(u"cannot quarantine", p, EISDIR));
    // The platform refuses a quarantine folder that leads off the device, as every other path.
    if (const Status s = files::MoveFile(p, target); !s)
        return ReturnValue(fileID, FileFailed(u"cannot move into the quarantine", p, s.code()));
    // The record keeps the original path p, so a later restore knows where the file came from.
    const auto record = m_qdb.Add(p, BstrView(virusName), time::LocalNow());
    if (!record) {
        // Unrecorded, the file could never be restored: it goes back where it was. Should that
        // fail too, the message names the record's failure, which is what the user must mend.
        (void)files::MoveFile(target, p);
        return ReturnValue(fileID, FileFailed(u"cannot record in the quarantine database", p,
                                              record.status().code()));
    }
    m_sFileError.clear();
    return ReturnValue<LONG>(fileID, record->fileId);
}

HRESULT CQVUtilPkg::get_FileError(BSTR* value) {
    return ReturnText(m_sFileError, value);
}

HRESULT CQVUtilPkg::get_GuardRunning(LONG* running) {
    // The guard holds its event for as long as it runs; opening it creates nothing.
    return ReturnValue<LONG>(running, objects::Event::Open(names::kGuardStartedEvent).ok() ? 1 : 0);
}

HRESULT CQVUtilPkg::get_SuiteLogPath(BSTR* hostPath) {
    // The log's path is the device root joined with the suite's log file name, turned into UTF-16.
    return ReturnText(text::Utf8ToUtf16((device::Root() / installation::kSuiteLogFile).string()),
                      hostPath);
}

// A path that cannot be resolved yields an empty string, not an error.
HRESULT CQVUtilPkg::HostPathOf(BSTR path, BSTR* hostPath) {
    if (!hostPath) return E_POINTER;
    const std::u16string_view p = BstrView(path);
    auto host = files::HostPathBeneath(p);
    // A link that leads off the device is still shown where it lies: its folder's host path and
    // its own host name, the link itself not followed.
    const size_t cut = p.rfind(u'\\');
    // Example: "\\docs\\link.com" cuts at index 5 and joins the host path of "\\docs" with the
    // host name of "link.com". A top-level "\\link.com" cuts at 0 and uses the root. A path that
    // ends in a backslash, or names nothing that exists, gets no fallback.
    if (!host && cut != std::u16string_view::npos && cut + 1 < p.size() && files::Stat(p)) {
        const auto folder = files::HostPathBeneath(cut == 0 ? u"\\" : p.substr(0, cut));
        if (folder) host = *folder + "/" + text::DeviceNameToHost(p.substr(cut + 1));
    }
    *hostPath = BstrFromText(host ? text::Utf8ToUtf16(*host) : std::u16string());
    return S_OK;
}

}  // namespace qv::commander
