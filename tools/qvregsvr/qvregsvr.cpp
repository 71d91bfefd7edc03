// qvregsvr [-u] LIBRARY: registers an automation library (a host path) in the device registry, or
// with -u unregisters it, through the library's own entry points. Exit status: 0 done, 2 usage,
// 3 the library cannot be loaded, 4 it lacks the entry points, 5 the entry point failed.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "automation/client.h"

int main(int argc, char** argv) {
    bool unregister = false;
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "-u") == 0) {
        unregister = true;
        ++i;
    }
    if (argc - i != 1 || argv[i][0] == '\0' || argv[i][0] == '-') {
        std::fprintf(stderr, "usage: qvregsvr [-u] LIBRARY\n");
        return 2;
    }
    std::error_code ec;
    const std::string path = std::filesystem::absolute(argv[i], ec).lexically_normal().string();
    if (!std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "qvregsvr: %s: no such library\n", path.c_str());
        return 3;
    }
    qv::com::ServerEntryPoints entries{};
    const qv::com::HRESULT loaded = qv::com::LoadServer(path, &entries);
    if (loaded == qv::com::CO_E_ERRORINDLL) {
        std::fprintf(stderr, "qvregsvr: %s\n", qv::com::LastLoadError().c_str());
        return 4;
    }
    if (qv::com::FAILED(loaded)) {
        std::fprintf(stderr, "qvregsvr: cannot load %s: %s\n", path.c_str(),
                     qv::com::LastLoadError().c_str());
        return 3;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const qv::com::HRESULT hr = unregister ? entries.unregisterServer() : entries.registerServer();
    qv::com::CoFreeUnusedLibraries();
    if (qv::com::FAILED(hr)) {
        std::fprintf(stderr, "qvregsvr: %s in %s failed: %s\n", entry, path.c_str(),
                     qv::com::StatusText(hr).c_str());
        return 5;
    }
    std::printf("%s in %s succeeded.\n", entry, path.c_str());
    return 0;
}
