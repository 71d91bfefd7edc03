// The automation classes of the task manager: Processes and Process, Threads and Thread, Modules
// and Module. The whole tree is built when a Processes object is made and only overwritten by its
// Refresh afterwards.
#pragma once

#include <array>

#include "automation/dispatch.h"
#include "platform/objects.h"
#include "platform/snapshot.h"
#include "platform/windows.h"

namespace qv::procmgr {

using namespace qv::com;

// Sizes of the preallocated collections. A Processes tree is built whole up front: 128 processes
// times 80 threads gives 10240 thread objects, and times 64 modules gives 8192 module objects.
constexpr size_t kMaxProcesses = 128;
constexpr size_t kMaxThreads = 80;
constexpr size_t kMaxModules = 64;
// Cap on visible top-level windows that a refresh collects.
constexpr size_t kMaxWindows = 128;
// The title buffer holds 32 characters with the terminator; a path, 260.
constexpr size_t kTitleChars = 31;
constexpr size_t kPathChars = 259;
// Module names are cut at 255 characters, paths at kPathChars.
constexpr size_t kModuleNameChars = 255;

// The trailing numbers are the dispatch ids; TypeInfoOf in processes.cpp binds each method to the
// same number.
struct IThread : IDispatch {
    virtual HRESULT get_HexTID(BSTR* value) = 0;          // 2
    virtual HRESULT get_TID(LONG* value) = 0;             // 3
    virtual HRESULT get_CurrentProcess(BSTR* value) = 0;  // 4
    virtual HRESULT get_Priority(LONG* value) = 0;        // 5
    virtual HRESULT get_AccessKey(BSTR* value) = 0;       // 6
};

struct IThreads : IDispatch {
    virtual HRESULT Thread(LONG index, VARIANT* item) = 0;  // 0
    virtual HRESULT get_Count(LONG* value) = 0;             // 1
};

struct IModule : IDispatch {
    virtual HRESULT get_Name(BSTR* value) = 0;         // 1
    virtual HRESULT get_HexMID(BSTR* value) = 0;       // 2
    virtual HRESULT get_MID(LONG* value) = 0;          // 3
    virtual HRESULT get_ProcCount(LONG* value) = 0;    // 4
    virtual HRESULT get_GlobalCount(LONG* value) = 0;  // 5
    virtual HRESULT get_BaseAddress(BSTR* value) = 0;  // 6
    virtual HRESULT get_BaseSize(LONG* value) = 0;     // 7
    virtual HRESULT get_Path(BSTR* value) = 0;         // 8
};

struct IModules : IDispatch {
    virtual HRESULT Module(LONG index, VARIANT* item) = 0;  // 0
    virtual HRESULT get_Count(LONG* value) = 0;             // 1
};

struct IProcess : IDispatch {
    virtual HRESULT get_Name(BSTR* value) = 0;          // 1
    virtual HRESULT get_HexPID(BSTR* value) = 0;        // 2
    virtual HRESULT get_PID(LONG* value) = 0;           // 3
    virtual HRESULT get_ThreadsCount(LONG* value) = 0;  // 4
    virtual HRESULT get_Parent(BSTR* value) = 0;        // 5
    virtual HRESULT Threads(VARIANT* threads) = 0;      // 6
    virtual HRESULT Modules(VARIANT* modules) = 0;      // 7
    virtual HRESULT get_IsWindow(LONG* value) = 0;      // 8
    virtual HRESULT get_WindowTitle(BSTR* value) = 0;   // 9
    virtual HRESULT Kill(LONG* result) = 0;             // 10
    virtual HRESULT SwitchTo(LONG* result) = 0;         // 11
};

struct IProcesses : IDispatch {
    virtual HRESULT Process(LONG index, VARIANT* item) = 0;  // 0
    virtual HRESULT get_Count(LONG* value) = 0;              // 1
    virtual HRESULT Refresh(LONG* result) = 0;               // 2
};

// Overloads chosen by the pointer type; each returns a table built once on first use.
const InterfaceDesc& TypeInfoOf(const IThread*);
const InterfaceDesc& TypeInfoOf(const IThreads*);
const InterfaceDesc& TypeInfoOf(const IModule*);
const InterfaceDesc& TypeInfoOf(const IModules*);
const InterfaceDesc& TypeInfoOf(const IProcess*);
const InterfaceDesc& TypeInfoOf(const IProcesses*);

// "%08X", widened.
CBstr HexText(uint32_t value);

// Holds one thread's values, written by Set from a thread snapshot entry during Refresh.
class CThread : public CDispatchObject<IThread> {
public:
    HRESULT get_HexTID(BSTR* value) override;
    HRESULT get_TID(LONG* value) override;
    HRESULT get_CurrentProcess(BSTR* value) override;
    HRESULT get_Priority(LONG* value) override;
    HRESULT get_AccessKey(BSTR* value) override;

    // Leaves the current process's name alone; ListThreads sets it separately.
    void Set(const snapshot::ThreadEntry& entry);
    // The current process's name is kept as it was when no listed process matches.
    void SetCurrentProcess(const CBstr& name) { m_bstrCurrentProcess = name; }

private:
    CBstr m_bstrHexTID;
    LONG m_lTID = 0;
    CBstr m_bstrCurrentProcess;
    LONG m_lPriority = 0;
    CBstr m_bstrAccessKey;
};

// Holds one module's values, written by Set from a module snapshot entry, with its strings cut and
// counts clamped.
class CModule : public CDispatchObject<IModule> {
public:
    HRESULT get_Name(BSTR* value) override;
    HRESULT get_HexMID(BSTR* value) override;
    HRESULT get_MID(LONG* value) override;
    HRESULT get_ProcCount(LONG* value) override;
    HRESULT get_GlobalCount(LONG* value) override;
    HRESULT get_BaseAddress(BSTR* value) override;
    HRESULT get_BaseSize(LONG* value) override;
    HRESULT get_Path(BSTR* value) override;

    void Set(const snapshot::ModuleEntry& entry);

private:
    CBstr m_bstrName;
    CBstr m_bstrHexMID;
    LONG m_lMID = 0;
    LONG m_lProcCount = 0;
    LONG m_lGlobalCount = 0;
    CBstr m_bstrBaseAddress;
    LONG m_lBaseSize = 0;
    CBstr m_bstrPath;
};

// A fixed set of N items of class T, the first Count() of them valid.
template <class Interface, class T, size_t N>
class CCollection : public CDispatchObject<Interface> {
public:
    // All N items are made here, once; any item that could not be made stays null, and Complete
    // reports it.
    CCollection() {
        for (auto& item : m_items) item = MakeObject<T>();
    }
    // True only when every one of the N items exists; Append and Item rely on this.
    bool Complete() const {
        for (const auto& item : m_items)
            if (!item) return false;
        return true;
    }
    HRESULT get_Count(LONG* value) override { return ReturnValue(value, m_lCount); }

    // Only the count is reset. The items keep their old values until Append hands them out again
    // and Set overwrites them.
    void Clear() { m_lCount = 0; }
    // The next item to fill, or nullptr when all N are in use.
    T* Append() { return m_lCount < static_cast<LONG>(N) ? m_items[m_lCount++].Get() : nullptr; }

protected:
    // Valid indexes run from 0 to Count()-1; anything outside that gives E_INVALIDARG, even when
    // the slot holds a leftover object.
    HRESULT Item(LONG index, VARIANT* item) {
        if (index < 0 || index >= m_lCount) return E_INVALIDARG;
        return ReturnObject(m_items[index].Get(), item);
    }

    // Fixed storage reused by every refresh; nothing is added or freed after construction.
    std::array<CRef<T>, N> m_items;
    LONG m_lCount = 0;
};

// Each Process owns one of these lists, filled by ListThreads.
class CThreads : public CCollection<IThreads, CThread, kMaxThreads> {
public:
    HRESULT Thread(LONG index, VARIANT* item) override { return Item(index, item); }
};

// Each Process owns one of these lists, filled by ListModules.
class CModules : public CCollection<IModules, CModule, kMaxModules> {
public:
    HRESULT Module(LONG index, VARIANT* item) override { return Item(index, item); }
};

// Makes its own thread and module lists in its constructor; Complete checks that both exist and
// are full.
class CProcess : public CDispatchObject<IProcess> {
public:
    CProcess();
    bool Complete() const {
        return m_threads && m_threads->Complete() && m_modules && m_modules->Complete();
    }

    HRESULT get_Name(BSTR* value) override;
    HRESULT get_HexPID(BSTR* value) override;
    HRESULT get_PID(LONG* value) override;
    HRESULT get_ThreadsCount(LONG* value) override;
    HRESULT get_Parent(BSTR* value) override;
    HRESULT Threads(VARIANT* threads) override;
    HRESULT Modules(VARIANT* modules) override;
    HRESULT get_IsWindow(LONG* value) override;
    HRESULT get_WindowTitle(BSTR* value) override;
    HRESULT Kill(LONG* result) override;
    HRESULT SwitchTo(LONG* result) override;

    void Set(const snapshot::ProcessEntry& entry);
    void SetWindow(windows::WindowHandle window, std::u16string_view title);
    // Reads back the narrowed PID as unsigned for comparison with snapshot pids in Find.
    uint32_t Pid() const { return static_cast<uint32_t>(m_lPID); }
    const CBstr& Name() const { return m_bstrName; }
    // Both list accessors dereference without a check, so they rely on Complete having passed.
    CThreads& ThreadList() { return *m_threads.Get(); }
    CModules& ModuleList() { return *m_modules.Get(); }

private:
    CBstr m_bstrName;
    CBstr m_bstrHexPID;
    LONG m_lPID = 0;
    LONG m_lThreadsCount = 0;
    CBstr m_bstrParent;
    LONG m_lIsWindow = 0;
    // Meaningful only while m_lIsWindow is 1; SwitchTo checks that flag before using it.
    windows::WindowHandle m_hWnd = 0;
    CBstr m_bstrWindowTitle;
    CRef<CThreads> m_threads;
    CRef<CModules> m_modules;
};

// The root object: Refresh fills its items, their threads and their modules in one pass.
class CProcesses : public CCollection<IProcesses, CProcess, kMaxProcesses> {
public:
    CProcesses();
    bool Complete() const;

    HRESULT Process(LONG index, VARIANT* item) override { return Item(index, item); }
    HRESULT Refresh(LONG* result) override;

private:
    bool ListProcesses();
    void FindWindowOwners(windows::Desktop* desktop);
    void ListThreads();
    void ListModules();
    CProcess* Find(uint32_t pid);

    // Signaled while a Refresh of this object runs, so a second Refresh returns 0 instead of
    // running.
    objects::Event m_evtRefresh;
};

}  // namespace qv::procmgr
