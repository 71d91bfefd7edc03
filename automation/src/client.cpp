/*
 * Turns a programmatic identifier into a live object: the registry gives the class, the class's
 * InprocServer32 gives a library path, and the library's exported DllGetClassObject gives a class
 * factory that makes the instance. One process-wide Servers record, guarded by its mutex, holds
 * each loaded library with its four entry points and the text of the last load failure. LoadServer
 * adds to it, and CoFreeUnusedLibraries removes entries whose library answers S_OK. CreateObject
 * chains CLSIDFromProgID, CoGetClassObject and CoCreateInstance, stopping at the first failed
 * status.
 */
#include "automation/client.h"

#include <map>
#include <mutex>

#include "automation/holders.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qv::com {

namespace {

struct LoadedServer {
    library::Library library;
    ServerEntryPoints entries;
};

struct Servers {
    std::mutex mutex;
    std::map<std::string, LoadedServer> loaded;  // by absolute host path
    std::string lastError;
};

// A function-local static is built on first use, so callers during static initialization still
// find it ready.
Servers& State() {
    static Servers servers;
    return servers;
}

template <class F>
F Entry(const library::Library& library, const char* name) {
    return reinterpret_cast<F>(library.Symbol(name));
}

}  // namespace

HRESULT LoadServer(const std::string& hostPath, ServerEntryPoints* entries) {
    const std::string path = hostpath::Absolute(hostPath);
    Servers& s = State();
    std::lock_guard lock(s.mutex);
    // A hit returns without touching lastError, so LastLoadError may still describe an earlier,
    // unrelated failure.
    if (auto it = s.loaded.find(path); it != s.loaded.end()) {
        *entries = it->second.entries;
        return S_OK;
    }
    // The image stays mapped after its last handle is closed (see library::Library::Load).
    // Unloading is still asked of DllCanUnloadNow and drops the handle.
    Result<library::Library> loaded = library::Library::Load(path);
    if (!loaded) {
        s.lastError = loaded.status().context();
        return CO_E_DLLNOTFOUND;
    }
    const library::Library& lib = loaded.value();
    ServerEntryPoints e{Entry<PfnDllRegisterServer>(lib, "DllRegisterServer"),
                        Entry<PfnDllUnregisterServer>(lib, "DllUnregisterServer"),
                        Entry<PfnDllGetClassObject>(lib, "DllGetClassObject"),
                        Entry<PfnDllCanUnloadNow>(lib, "DllCanUnloadNow")};
    // All four must resolve; otherwise nothing is recorded and the handle in `loaded` closes when
    // the function returns.
    if (!e.registerServer || !e.unregisterServer || !e.getClassObject || !e.canUnloadNow) {
        s.lastError = path + " is not an automation library: an entry point is missing";
        return CO_E_ERRORINDLL;
    }
    s.loaded.emplace(path, LoadedServer{std::move(loaded).value(), e});
    *entries = e;
    return S_OK;
}

std::string LastLoadError() {
    Servers& s = State();
    std::lock_guard lock(s.mutex);
    return s.lastError;
}

size_t CoFreeUnusedLibraries() {
    Servers& s = State();
    std::lock_guard lock(s.mutex);
    for (auto it = s.loaded.begin(); it != s.loaded.end();) {
        // This runs with the mutex held, and erasing destroys the entry's library handle. With
        // three loaded and one answering S_OK, two remain and 2 is returned.
        if (it->second.entries.canUnloadNow() == S_OK) {
            it = s.loaded.erase(it);
        } else {
            ++it;
        }
    }
    return s.loaded.size();
}

HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    // A name that would reach into another key, or be cut short at a NUL, is no identifier.
    if (progId.empty() ||
        progId.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string_view::npos)
        return CO_E_CLASSSTRING;
    // For "QVAutoTest.Sample" this reads the string at "QVAutoTest.Sample\CLSID" under the classes
    // root.
    const auto text =
        registry::GetString(registry::Hive::ClassesRoot, std::u16string(progId) + u"\\CLSID", u"");
    if (!text) return CO_E_CLASSSTRING;
    const auto guid = GuidFromString(*text);
    if (!guid) return CO_E_CLASSSTRING;
    *clsid = *guid;
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const auto path = registry::GetString(
        registry::Hive::ClassesRoot, u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32", u"");
    // Both a missing key and an empty path count as an unregistered class.
    if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
    ServerEntryPoints entries{};
    // The registry holds UTF-16 text, but the loader takes a UTF-8 host path.
    const HRESULT hr = LoadServer(text::Utf16ToUtf8(*path), &entries);
    if (FAILED(hr)) return hr;
    return entries.getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    CRef<IClassFactory> factory;
    // The factory's own reference is released when `factory` leaves scope, after CreateInstance
    // has handed out the instance's reference.
    const HRESULT hr = CoGetClassObject(clsid, IID_IClassFactory, factory.ReceiveVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, riid, ppv);
}

HRESULT CreateObject(std::u16string_view progId, IDispatch** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    CLSID clsid;
    const HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, IID_IDispatch, reinterpret_cast<void**>(object));
}

}  // namespace qv::com
