/*
 * Implements the automation objects behind the task manager library. A Processes object owns up to
 * 128 preallocated Process items, and each of those owns its own Threads and Modules lists.
 * Refresh fills them in a fixed order. It first collects the visible top-level windows into a list
 * shared across the file, under a mutex. It then lists the processes, attaches each window to its
 * owner, and lists threads and then modules per process. Every getter only hands back what Set or
 * SetWindow stored during the last refresh. The TypeInfoOf tables bind each getter and method to
 * the dispatch id written beside it in the header.
 */
#include "processes.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "identifiers.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qv::procmgr {

namespace {

// The one window list of the library, filled by a refresh. Two Processes objects refreshing on
// two threads would share it, so a refresh holds it under this mutex for its whole length.
std::mutex g_windowsLock;
// Window handles gathered by Refresh; only the first g_nWindows entries belong to the refresh now
// running.
std::array<windows::WindowHandle, kMaxWindows> g_hWindows{};
size_t g_nWindows = 0;

// How long Kill waits for the ended process to be gone, so that the next Refresh no longer sees
// it; SIGKILL takes effect at once unless the process is stuck in the kernel.
constexpr uint32_t kKillWaitMs = 2000;

// Keeps at most maxChars leading characters and leaves shorter text whole: a 300-character path
// cut with kPathChars keeps its first 259.
CBstr Cut(std::u16string_view text, size_t maxChars) {
    return CBstr(text.substr(0, maxChars));
}

// Values above LONG's maximum become that maximum instead of wrapping when narrowed; every smaller
// value passes through unchanged.
LONG ClampLong(uint64_t value) {
    return static_cast<LONG>(std::min<uint64_t>(value, std::numeric_limits<LONG>::max()));
}

}  // namespace

// Zero-padded upper-case hex of at least eight digits: 0x1A2B becomes "00001A2B", and any 32-bit
// value fits in eight.
CBstr HexText(uint32_t value) {
    return CBstr(text::Format("%08X", value));
}

// Built once on the first call. Each entry binds a getter to the dispatch id given beside it in
// the header, so the two lists must agree. IThread's ids begin at 2.
const InterfaceDesc& TypeInfoOf(const IThread*) {
    using I = IThread;
    static const InterfaceDesc desc(IID_IThread, u"IThread",
                                    {
                                        PropGet<&I::get_HexTID>(2, u"HexTID"),
                                        PropGet<&I::get_TID>(3, u"TID"),
                                        PropGet<&I::get_CurrentProcess>(4, u"CurrentProcess"),
                                        PropGet<&I::get_Priority>(5, u"Priority"),
                                        PropGet<&I::get_AccessKey>(6, u"AccessKey"),
                                    });
    return desc;
}

// Item method at id 0 taking an index, count at id 1; IModules follows the same layout.
const InterfaceDesc& TypeInfoOf(const IThreads*) {
    using I = IThreads;
    static const InterfaceDesc desc(IID_IThreads, u"IThreads",
                                    {
                                        Method<&I::Thread>(0, u"Thread"),
                                        PropGet<&I::get_Count>(1, u"Count"),
                                    });
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IModule*) {
    using I = IModule;
    static const InterfaceDesc desc(IID_IModule, u"IModule",
                                    {
                                        PropGet<&I::get_Name>(1, u"Name"),
                                        PropGet<&I::get_HexMID>(2, u"HexMID"),
                                        PropGet<&I::get_MID>(3, u"MID"),
                                        PropGet<&I::get_ProcCount>(4, u"ProcCount"),
                                        PropGet<&I::get_GlobalCount>(5, u"GlobalCount"),
                                        PropGet<&I::get_BaseAddress>(6, u"BaseAddress"),
                                        PropGet<&I::get_BaseSize>(7, u"BaseSize"),
                                        PropGet<&I::get_Path>(8, u"Path"),
                                    });
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IModules*) {
    using I = IModules;
    static const InterfaceDesc desc(IID_IModules, u"IModules",
                                    {
                                        Method<&I::Module>(0, u"Module"),
                                        PropGet<&I::get_Count>(1, u"Count"),
                                    });
    return desc;
}

// Ids 1 to 11: Threads, Modules, Kill and SwitchTo are called as methods, and the rest are
// property getters.
const InterfaceDesc& TypeInfoOf(const IProcess*) {
    using I = IProcess;
    static const InterfaceDesc desc(IID_IProcess, u"IProcess",
                                    {
                                        PropGet<&I::get_Name>(1, u"Name"),
                                        PropGet<&I::get_HexPID>(2, u"HexPID"),
                                        PropGet<&I::get_PID>(3, u"PID"),
                                        PropGet<&I::get_ThreadsCount>(4, u"ThreadsCount"),
                                        PropGet<&I::get_Parent>(5, u"Parent"),
                                        Method<&I::Threads>(6, u"Threads"),
                                        Method<&I::Modules>(7, u"Modules"),
                                        PropGet<&I::get_IsWindow>(8, u"IsWindow"),
                                        PropGet<&I::get_WindowTitle>(9, u"WindowTitle"),
                                        Method<&I::Kill>(10, u"Kill"),
                                        Method<&I::SwitchTo>(11, u"SwitchTo"),
                                    });
    return desc;
}

// Refresh at id 2 is the only call that fills the tree that Process and Count then read.
const InterfaceDesc& TypeInfoOf(const IProcesses*) {
    using I = IProcesses;
    static const InterfaceDesc desc(IID_IProcesses, u"IProcesses",
                                    {
                                        Method<&I::Process>(0, u"Process"),
                                        PropGet<&I::get_Count>(1, u"Count"),
                                        Method<&I::Refresh>(2, u"Refresh"),
                                    });
    return desc;
}

// Thread

HRESULT CThread::get_HexTID(BSTR* value) {
    // Each getter below returns what the last Set, SetWindow or SetCurrentProcess stored; none of
    // them asks the system again.
    return ReturnCopy(m_bstrHexTID, value);
}
HRESULT CThread::get_TID(LONG* value) {
    return ReturnValue(value, m_lTID);
}
HRESULT CThread::get_CurrentProcess(BSTR* value) {
    return ReturnCopy(m_bstrCurrentProcess, value);
}
HRESULT CThread::get_Priority(LONG* value) {
    return ReturnValue(value, m_lPriority);
}
HRESULT CThread::get_AccessKey(BSTR* value) {
    return ReturnCopy(m_bstrAccessKey, value);
}

void CThread::Set(const snapshot::ThreadEntry& entry) {
    // The thread id is kept twice: as a LONG for TID and as eight hex digits for HexTID.
    m_lTID = static_cast<LONG>(entry.tid);
    m_bstrHexTID = HexText(entry.tid);
    m_lPriority = entry.basePriority;
    // The access key is kept only as hex text.
    m_bstrAccessKey = HexText(entry.accessKey);
}

// Module

HRESULT CModule::get_Name(BSTR* value) {
    return ReturnCopy(m_bstrName, value);
}
HRESULT CModule::get_HexMID(BSTR* value) {
    return ReturnCopy(m_bstrHexMID, value);
}
HRESULT CModule::get_MID(LONG* value) {
    return ReturnValue(value, m_lMID);
}
HRESULT CModule::get_ProcCount(LONG* value) {
    return ReturnValue(value, m_lProcCount);
}
HRESULT CModule::get_GlobalCount(LONG* value) {
    return ReturnValue(value, m_lGlobalCount);
}
HRESULT CModule::get_BaseAddress(BSTR* value) {
    return ReturnCopy(m_bstrBaseAddress, value);
}
HRESULT CModule::get_BaseSize(LONG* value) {
    return ReturnValue(value, m_lBaseSize);
}
HRESULT CModule::get_Path(BSTR* value) {
    return ReturnCopy(m_bstrPath, value);
}

void CModule::Set(const snapshot::ModuleEntry& entry) {
    // Names are cut to kModuleNameChars (255) characters and paths to kPathChars (259).
    m_bstrName = Cut(entry.name, kModuleNameChars);
    m_lMID = static_cast<LONG>(entry.moduleId);
    m_bstrHexMID = HexText(entry.moduleId);
    // Usage counts and the size come in as wider integers and are clamped into LONG rather than
    // wrapped.
    m_lProcCount = ClampLong(entry.procUsage);
    m_lGlobalCount = ClampLong(entry.globalUsage);
    // Addresses here are 64 bits wide: at least eight digits, never cut to the low ones.
    m_bstrBaseAddress = CBstr(text::Format("%08llX", static_cast<unsigned long long>(entry.base)));
    m_lBaseSize = ClampLong(entry.size);
    m_bstrPath = Cut(entry.path, kPathChars);
}

// Process

CProcess::CProcess() : m_threads(MakeObject<CThreads>()), m_modules(MakeObject<CModules>()) {}

HRESULT CProcess::get_Name(BSTR* value) {
    return ReturnCopy(m_bstrName, value);
}
HRESULT CProcess::get_HexPID(BSTR* value) {
    return ReturnCopy(m_bstrHexPID, value);
}
HRESULT CProcess::get_PID(LONG* value) {
    return ReturnValue(value, m_lPID);
}
HRESULT CProcess::get_ThreadsCount(LONG* value) {
    return ReturnValue(value, m_lThreadsCount);
}
HRESULT CProcess::get_Parent(BSTR* value) {
    return ReturnCopy(m_bstrParent, value);
}
HRESULT CProcess::Threads(VARIANT* threads) {
    return ReturnObject(m_threads.Get(), threads);
}
HRESULT CProcess::Modules(VARIANT* modules) {
    return ReturnObject(m_modules.Get(), modules);
}
HRESULT CProcess::get_IsWindow(LONG* value) {
    return ReturnValue(value, m_lIsWindow);
}
HRESULT CProcess::get_WindowTitle(BSTR* value) {
    return ReturnCopy(m_bstrWindowTitle, value);
}

HRESULT CProcess::Kill(LONG* result) {
    // A null result pointer is the only case that returns an error; refusal and failure both come
    // back as S_OK with 0.
    if (!result) return E_POINTER;
    // The system's first process and the script's own host are never ended from a list: a slip
    // of the finger must not take the system or the interface down.
    const int pid = static_cast<int>(m_lPID);
    // pid <= 1 also covers 0 and any negative value that the narrowing cast gives.
    if (pid <= 1 || pid == process::CurrentProcessId()) {
        *result = 0;
        return S_OK;
    }
    *result = process::TerminateSameUser(pid, kKillWaitMs) ? 1 : 0;
    return S_OK;
}

HRESULT CProcess::SwitchTo(LONG* result) {
    if (!result) return E_POINTER;
    *result = 0;
    // Only a process that FindWindowOwners matched to a window in this refresh has a handle to
    // bring forward; every other process gets 0.
    if (m_lIsWindow != 1) return S_OK;
    // When the desktop cannot be opened, the result stays 0.
    if (auto desktop = windows::Desktop::Open())
        *result = desktop->BringToForeground(m_hWnd) ? 1 : 0;
    return S_OK;
}

void CProcess::Set(const snapshot::ProcessEntry& entry) {
    // The window flag is cleared first so that a window match from an earlier refresh does not
    // carry over; FindWindowOwners sets it again if a window still matches.
    m_lIsWindow = 0;
    m_bstrName = Cut(entry.exeFile, kPathChars);
    m_lPID = static_cast<LONG>(entry.pid);
    m_bstrHexPID = HexText(entry.pid);
    m_lThreadsCount = ClampLong(entry.threads);
    // The parent is kept only as hex text of its pid; it is not checked against the listed
    // processes.
    m_bstrParent = HexText(entry.parentPid);
}

void CProcess::SetWindow(windows::WindowHandle window, std::u16string_view title) {
    m_lIsWindow = 1;
    m_hWnd = window;
    m_bstrWindowTitle = CBstr(title);
}

// Processes

CProcesses::CProcesses()
    : m_evtRefresh(objects::Event::Create(u"", true, false).value_or(objects::Event())) {}

// The event must exist, and all 128 process items must have been made, each with full thread and
// module lists. Otherwise CreateTree in the library refuses to hand out the object.
bool CProcesses::Complete() const {
    if (!m_evtRefresh.Valid() || !CCollection::Complete()) return false;
    for (const auto& item : m_items)
        if (!item->Complete()) return false;
    return true;
}

// Linear search over the listed processes only. The first match wins, and nullptr means the pid is
// not in this refresh.
CProcess* CProcesses::Find(uint32_t pid) {
    for (LONG i = 0; i < m_lCount; ++i)
        if (m_items[i]->Pid() == pid) return m_items[i].Get();
    return nullptr;
}

bool CProcesses::ListProcesses() {
    // Cleared before the snapshot is taken, so a failed or empty snapshot leaves Count at 0.
    Clear();
    const Result<std::unique_ptr<snapshot::ProcessSnapshot>> taken =
        snapshot::ProcessSnapshot::Take();
    if (!taken) return false;
    snapshot::ProcessSnapshot& processes = **taken;
    snapshot::ProcessEntry entry;
    // A snapshot that yields no first entry is treated like a failed one.
    if (!processes.Next(entry)) return false;
    do {
        CProcess* item = Append();
        if (!item) break;  // the later processes of the snapshot are left out
        item->Set(entry);
    } while (processes.Next(entry));
    return true;
}

void CProcesses::FindWindowOwners(windows::Desktop* desktop) {
    if (!desktop) return;
    // Each collected window is matched to its owning process; windows owned by a process missing
    // from the list are skipped.
    for (size_t i = 0; i < g_nWindows; ++i) {
        const windows::WindowHandle window = g_hWindows[i];
        CProcess* owner = Find(desktop->OwnerProcess(window));
        if (!owner) continue;
        std::u16string title = desktop->Text(window, kTitleChars);
        // An untitled window uses its parent's text instead.
        if (title.empty()) title = desktop->Text(desktop->Parent(window), kTitleChars);
        // When a process owns several windows, each later window overwrites the earlier one, so
        // the last in the list wins.
        owner->SetWindow(window, title);
    }
}

void CProcesses::ListThreads() {
    // Every listed process's threads are emptied first, because one system-wide snapshot refills
    // them all.
    for (LONG i = 0; i < m_lCount; ++i) m_items[i]->ThreadList().Clear();
    const Result<std::unique_ptr<snapshot::ThreadSnapshot>> taken =
        snapshot::ThreadSnapshot::Take();
    if (!taken) return;
    snapshot::ThreadEntry entry;
    while ((*taken)->Next(entry)) {
        CProcess* owner = Find(entry.ownerPid);
        // Threads whose owner is not among the listed processes are dropped.
        if (!owner) continue;
        CThread* thread = owner->ThreadList().Append();
        if (!thread) continue;  // past the 80th thread of a process
        thread->Set(entry);
        if (CProcess* current = Find(entry.currentPid)) thread->SetCurrentProcess(current->Name());
    }
}

void CProcesses::ListModules() {
    // One usage tally is taken for the whole refresh and shared by every per-process module
    // snapshot.
    const snapshot::ModuleUseTally tally = snapshot::ModuleUseTally::Take();
    for (LONG i = 0; i < m_lCount; ++i) {
        CModules& modules = m_items[i]->ModuleList();
        modules.Clear();
        const Result<std::unique_ptr<snapshot::ModuleSnapshot>> taken =
            snapshot::ModuleSnapshot::Take(m_items[i]->Pid(), &tally);
        // A process whose module snapshot fails keeps the empty list left by Clear.
        if (!taken) continue;
        snapshot::ModuleEntry entry;
        while ((*taken)->Next(entry)) {
            CModule* module = modules.Append();
            // Stops at kMaxModules (64); the rest of that process's modules are left out.
            if (!module) break;
            module->Set(entry);
        }
    }
}

HRESULT CProcesses::Refresh(LONG* result) {
    if (!result) return E_POINTER;
    *result = 1;
    // A zero wait only tests the event. Signaled means a refresh of this object is still running,
    // so this call leaves the tree untouched.
    if (m_evtRefresh.Wait(0) == objects::WaitResult::Signaled) {
        *result = 0;
        return S_OK;
    }
    // An unnamed event of our own (Complete() checked it): set and reset cannot fail.
    (void)m_evtRefresh.Set();
    {
        // The lock spans every step because FindWindowOwners reads the shared window list that is
        // filled just below.
        std::lock_guard lock(g_windowsLock);
        auto desktop = windows::Desktop::Open();
        g_nWindows = 0;
        if (desktop)
            for (windows::WindowHandle window : desktop->VisibleTopLevel())
                if (g_nWindows < kMaxWindows) g_hWindows[g_nWindows++] = window;
        // Window owners, threads and modules all look processes up by pid, so they run only once
        // the process list succeeded.
        if (ListProcesses()) {
            FindWindowOwners(desktop.get());
            ListThreads();
            ListModules();
        } else {
            *result = 0;
        }
    }
    (void)m_evtRefresh.Reset();
    return S_OK;
}

}  // namespace qv::procmgr
