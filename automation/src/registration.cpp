// The registration script of each class and of the type library, applied to the class root of
// the device registry, and its undoing.

#include "automation/server.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qv::com::server {

namespace reg = qv::registry;

namespace {

const reg::Key& ClassesRoot() {
    static const reg::Key root = reg::Key::Root(reg::Hive::ClassesRoot);
    return root;
}

// Writes the whole script; the first failure ends it and is what registration reports.
class Writer {
public:
    // Creates `path` (under the class root) and, when given, sets one string value.
    void Key(std::u16string_view path, std::u16string_view name = {},
             std::optional<std::u16string_view> value = std::nullopt) {
        if (!m_status.ok()) return;
        reg::Key key;
        m_status = reg::CreateKey(ClassesRoot(), path, key);
        if (!m_status.ok() || !value) return;
        const auto bytes = reg::StringData(*value);
        m_status = reg::SetValue(key, name, reg::REG_SZ, bytes.data(),
                                 static_cast<uint32_t>(bytes.size()));
    }
    void Default(std::u16string_view path, std::u16string_view value) { Key(path, u"", value); }
    // "Replaced whole": what stood there before goes first.
    void Replace(std::u16string_view path) {
        if (!m_status.ok()) return;
        const Status s = reg::DeleteKey(ClassesRoot(), path);
        if (!s.ok() && s.kind() != Status::Kind::kNotFound) m_status = s;
    }
    HRESULT Result() const { return HRESULT_FROM_WIN32(Win32FromRegistryStatus(m_status)); }

private:
    Status m_status;
};

std::u16string ClassKey(const ClassDesc& cls) {
    return u"CLSID\\" + GuidToString(cls.clsid);
}
std::u16string TypeLibKey(const LibraryDesc& library) {
    return u"TypeLib\\" + GuidToString(library.libid);
}
std::u16string InterfaceKey(const ClassDesc& cls) {
    return u"Interface\\" + GuidToString(cls.iface().Iid());
}

std::optional<std::u16string> DefaultOf(const std::u16string& path) {
    return reg::GetString(reg::Hive::ClassesRoot, path, u"");
}

// A programmatic identifier is removed only while it still names this class, so that undoing one
// library never takes away another's registration of the same name.
void RemoveProgId(const std::u16string& progId, const ClassDesc& cls) {
    const auto clsid = DefaultOf(progId + u"\\CLSID");
    if (clsid) {
        const auto guid = GuidFromString(*clsid);
        if (!guid || !(*guid == cls.clsid)) return;
    }
    // Undoing is best effort: what cannot be removed stays, and the rest still goes.
    (void)reg::DeleteKey(ClassesRoot(), progId);
}

}  // namespace

HRESULT RegisterServer(const LibraryDesc& library, const std::string& modulePath) {
    if (modulePath.empty()) return E_UNEXPECTED;
    const std::u16string module = text::Utf8ToUtf16(modulePath);
    const std::u16string libid = GuidToString(library.libid);
    Writer w;
    for (const ClassDesc& cls : library.classes) {
        const std::u16string description = ClassDescription(cls);
        const std::u16string progId = ProgId(library, cls);
        const std::u16string independent = VersionIndependentProgId(library, cls);
        const std::u16string clsid = GuidToString(cls.clsid);

        w.Default(progId, description);
        w.Default(progId + u"\\CLSID", clsid);

        w.Default(independent, description);
        w.Default(independent + u"\\CLSID", clsid);
        w.Default(independent + u"\\CurVer", progId);

        const std::u16string key = ClassKey(cls);
        w.Replace(key);
        w.Default(key, description);
        w.Default(key + u"\\ProgID", progId);
        w.Default(key + u"\\VersionIndependentProgID", independent);
        w.Key(key + u"\\Programmable");
        w.Default(key + u"\\InprocServer32", module);
        w.Default(key + u"\\TypeLib", libid);
    }
    const HRESULT classes = w.Result();
    if (FAILED(classes)) return classes;

    // The type library: where it lies and the interfaces it describes.
    const std::u16string version = TypeLibKey(library) + u"\\1.0";
    w.Default(version, TypeLibraryDescription(library));
    w.Default(version + u"\\0\\win32", module);
    w.Default(version + u"\\FLAGS", u"0");
    w.Default(version + u"\\HELPDIR", text::Utf8ToUtf16(hostpath::Parent(modulePath)));
    for (const ClassDesc& cls : library.classes) {
        const std::u16string key = InterfaceKey(cls);
        w.Default(key, cls.iface().Name() + u" Interface");
        w.Default(key + u"\\TypeLib", libid);
        w.Key(key + u"\\TypeLib", u"Version", u"1.0");
    }
    return w.Result();
}

HRESULT UnregisterServer(const LibraryDesc& library) {
    for (const ClassDesc& cls : library.classes) {
        RemoveProgId(ProgId(library, cls), cls);
        RemoveProgId(VersionIndependentProgId(library, cls), cls);
        // Best effort, as for the identifiers: a key that stays does not stop the rest.
        (void)reg::DeleteKey(ClassesRoot(), ClassKey(cls));
        (void)reg::DeleteKey(ClassesRoot(), InterfaceKey(cls));
    }
    const std::u16string lib = TypeLibKey(library);
    (void)reg::DeleteKey(ClassesRoot(), lib + u"\\1.0");
    reg::Key rest;
    std::u16string name;
    if (reg::OpenKey(ClassesRoot(), lib, rest).ok() &&
        reg::EnumKey(rest, 0, name).kind() == Status::Kind::kNoMoreItems)
        (void)reg::DeleteKey(ClassesRoot(), lib);
    return S_OK;
}

}  // namespace qv::com::server
