// The client side: creating an object by programmatic identifier through the registry, loading
// the library that serves it, and unloading libraries only when they say they may go.
#pragma once

#include <string>
#include <string_view>

#include "automation/com.h"
#include "automation/server.h"

namespace qv::com {

// The class that HKEY_CLASSES_ROOT\<progId>\CLSID names; CO_E_CLASSSTRING when there is none.
HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid);
// InprocServer32 of the class, loaded (once per process), asked for its class object.
HRESULT CoGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv);
// Identifier → class → library → class factory → instance, as the script host creates objects.
HRESULT CreateObject(std::u16string_view progId, IDispatch** object);

// The entry points of an automation library at a host path, loading it if it is not loaded yet.
// Fails with CO_E_DLLNOTFOUND (LastLoadError() says why) or CO_E_ERRORINDLL (an entry point is
// missing).
struct ServerEntryPoints {
    PfnDllRegisterServer registerServer;
    PfnDllUnregisterServer unregisterServer;
    PfnDllGetClassObject getClassObject;
    PfnDllCanUnloadNow canUnloadNow;
};
HRESULT LoadServer(const std::string& hostPath, ServerEntryPoints* entries);
std::string LastLoadError();

// Lets go of each loaded library whose DllCanUnloadNow answers S_OK, and of no other; the next
// creation loads it again. Its image stays mapped (see LoadServer). Returns how many stay loaded.
size_t CoFreeUnusedLibraries();

}  // namespace qv::com
