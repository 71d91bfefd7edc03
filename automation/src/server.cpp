/*
 * Hands out class factories for a library's classes and reports whether the module may unload,
 * based on the module's object and lock counters. GetClassObject finds the class by CLSID and
 * returns a new factory through QueryInterface; the factory creates instances through the class's
 * create function. Registry names come from the library and class names: library "Lib" and class
 * "Cls" give "Lib.Cls.1" and "Lib.Cls".
 */
#include "automation/server.h"

#include "platform/library.h"

namespace qv::com {

namespace {

// One factory per request; it counts as a live object, so a client that holds a factory without
// a server lock still keeps the library loaded.
class CClassFactory final : public CUnknownImpl<IClassFactory> {
public:
    explicit CClassFactory(const ClassDesc& cls) : m_class(cls) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Offer(riid, ppv, {IID_IClassFactory});
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused, so outer must be null.
        if (outer) return CLASS_E_NOAGGREGATION;
        return m_class.create(riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            module::Lock();
        else
            module::Unlock();
        return S_OK;
    }

private:
    // Held by reference, so the ClassDesc, and the library description holding it, must outlive
    // every factory.
    const ClassDesc& m_class;
};

}  // namespace

namespace server {

std::u16string TypeLibraryDescription(const LibraryDesc& library) {
    return std::u16string(library.name) + u" 1.0 Type Library";
}

std::u16string ClassDescription(const ClassDesc& cls) {
    return std::u16string(cls.name) + u" Class";
}

std::u16string VersionIndependentProgId(const LibraryDesc& library, const ClassDesc& cls) {
    return std::u16string(library.name) + u"." + cls.name;
}

std::u16string ProgId(const LibraryDesc& library, const ClassDesc& cls) {
    return VersionIndependentProgId(library, cls) + u".1";
}

std::string ModulePath() {
    // The address of a function in this module resolves to the path of the loaded library file
    // containing it.
    return library::PathOfAddress(reinterpret_cast<const void*>(&ModulePath));
}

HRESULT GetClassObject(const LibraryDesc& library, REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (const ClassDesc& cls : library.classes) {
        if (!(cls.clsid == clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(cls);
        if (!factory) return E_OUTOFMEMORY;
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        // The factory is released whether or not QueryInterface succeeded; a pointer handed to the
        // caller carries its own reference.
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() {
    return module::Objects() == 0 && module::Locks() == 0 ? S_OK : S_FALSE;
}

}  // namespace server
}  // namespace qv::com
