// What an automation library is made of: its class table, the class factory, registration in
// the device registry, and the four entry points it exports, instantiated with one line:
//
//   const qv::com::ClassDesc kClasses[] = {qv::com::ClassOf<CSample>(CLSID_Sample, u"Sample")};
//   const qv::com::LibraryDesc kLibrary{LIBID_QVAutoTest, u"QVAutoTest", kClasses};
//   QV_AUTOMATION_ENTRY_POINTS(kLibrary)
//
// Build it with qv_add_automation_library so that only those four are exported.
#pragma once

#include <span>
#include <string>

#include "automation/com.h"
#include "automation/dispatch.h"

namespace qv::com {

struct ClassDesc {
    CLSID clsid;
    const char16_t* name;  // "Commander": programmatic identifiers "<library>.Commander" and ".1"
    const InterfaceDesc& (*iface)();
    HRESULT (*create)(REFIID riid, void** ppv);
};

// A new instance of T, handed out as `riid`.
template <class T>
HRESULT CreateInstanceOf(REFIID riid, void** ppv) {
    CRef<T> object = MakeObject<T>();
    if (!object) return E_OUTOFMEMORY;
    return object->QueryInterface(riid, ppv);
}

template <class T>
constexpr ClassDesc ClassOf(const CLSID& clsid, const char16_t* name) {
    return {clsid, name, &T::Description, &CreateInstanceOf<T>};
}

// One type library, version 1.0, and the classes it describes.
struct LibraryDesc {
    GUID libid;
    const char16_t* name;  // "QVCommander": type library "QVCommander 1.0 Type Library"
    std::span<const ClassDesc> classes;
};

namespace server {

std::u16string TypeLibraryDescription(const LibraryDesc& library);
std::u16string ClassDescription(const ClassDesc& cls);  // "Commander Class"
std::u16string VersionIndependentProgId(const LibraryDesc& library, const ClassDesc& cls);
std::u16string ProgId(const LibraryDesc& library, const ClassDesc& cls);  // with ".1"

// The full host path of the module this code is linked into.
std::string ModulePath();

// The entry points' work, for the library named; `modulePath` is what InprocServer32 records.
HRESULT RegisterServer(const LibraryDesc& library, const std::string& modulePath);
HRESULT UnregisterServer(const LibraryDesc& library);
HRESULT GetClassObject(const LibraryDesc& library, REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow();

}  // namespace server

using PfnDllRegisterServer = HRESULT (*)();
using PfnDllUnregisterServer = HRESULT (*)();
using PfnDllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PfnDllCanUnloadNow = HRESULT (*)();

}  // namespace qv::com

#define QV_AUTOMATION_EXPORT extern "C" __attribute__((visibility("default")))

#define QV_AUTOMATION_ENTRY_POINTS(library)                                                     \
    QV_AUTOMATION_EXPORT qv::com::HRESULT DllRegisterServer() {                                 \
        return qv::com::server::RegisterServer(library, qv::com::server::ModulePath());         \
    }                                                                                           \
    QV_AUTOMATION_EXPORT qv::com::HRESULT DllUnregisterServer() {                               \
        return qv::com::server::UnregisterServer(library);                                      \
    }                                                                                           \
    QV_AUTOMATION_EXPORT qv::com::HRESULT DllGetClassObject(qv::com::REFCLSID clsid,            \
                                                            qv::com::REFIID riid, void** ppv) { \
        return qv::com::server::GetClassObject(library, clsid, riid, ppv);                      \
    }                                                                                           \
    QV_AUTOMATION_EXPORT qv::com::HRESULT DllCanUnloadNow() {                                   \
        return qv::com::server::CanUnloadNow();                                                 \
    }
