// The QVProcMgr library: its class table and its four entry points.
#include "automation/server.h"
#include "identifiers.h"
#include "processes.h"

namespace qv::procmgr {
namespace {

// Each object brings its whole preallocated tree; one that could not get all of it is not
// handed out.
template <class T>
HRESULT CreateTree(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    CRef<T> object = MakeObject<T>();
    if (!object || !object->Complete()) return E_OUTOFMEMORY;
    return object->QueryInterface(riid, ppv);
}

template <class T>
constexpr ClassDesc TreeClass(const CLSID& clsid, const char16_t* name) {
    return {clsid, name, &T::Description, &CreateTree<T>};
}

const ClassDesc kClasses[] = {
    TreeClass<CProcesses>(CLSID_Processes, u"Processes"),
    TreeClass<CProcess>(CLSID_Process, u"Process"),
    TreeClass<CThreads>(CLSID_Threads, u"Threads"),
    ClassOf<CThread>(CLSID_Thread, u"Thread"),
    TreeClass<CModules>(CLSID_Modules, u"Modules"),
    ClassOf<CModule>(CLSID_Module, u"Module"),
};
const LibraryDesc kLibrary{LIBID_QVProcMgr, u"QVProcMgr", kClasses};

}  // namespace
}  // namespace qv::procmgr

QV_AUTOMATION_ENTRY_POINTS(qv::procmgr::kLibrary)
