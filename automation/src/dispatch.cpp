/*
 * Table-driven late binding: an InterfaceDesc lists members with dispatch identifiers, kinds and
 * parameter types, validated once at construction, and DispatchGetIDsOfNames and DispatchInvoke
 * answer callers from that table. Invoke finds the member by identifier and invoke flags, coerces
 * each argument to its declared type with the variant helpers, calls the member's thunk and then
 * frees what it coerced. Module-wide counters of live objects and server locks are kept here for
 * the unload check.
 */
#include "automation/dispatch.h"

#include <atomic>
#include <stdexcept>

#include "platform/text.h"

namespace qv::com {

InterfaceDesc::InterfaceDesc(const IID& iid, std::u16string name, std::vector<MemberDesc> members)
    : m_iid(iid), m_name(std::move(name)), m_members(std::move(members)) {
    // Throws invalid_argument naming "Interface.Member: reason", so a bad table fails when it is
    // built rather than on a call.
    auto fail = [&](const MemberDesc& m, const char* why) {
        throw std::invalid_argument(text::Utf16ToUtf8(m_name) + "." + text::Utf16ToUtf8(m.name) +
                                    ": " + why);
    };
    for (size_t i = 0; i < m_members.size(); ++i) {
        const MemberDesc& m = m_members[i];
        if (m.kind == MemberKind::PropertyGet && (!m.params.empty() || m.result == VT_EMPTY))
            fail(m, "a property read takes no argument and has a result");
        if (m.kind == MemberKind::PropertyPut && (m.params.size() != 1 || m.result != VT_EMPTY))
            fail(m, "a property write takes exactly the value");
        // This bound is what lets DispatchInvoke keep arguments in fixed arrays of kMaxParams.
        if (m.params.size() > kMaxParams) fail(m, "too many parameters");
        // Each member is checked against every earlier one: names (compared without case) and
        // identifiers must map one to one, and one identifier may appear twice only as a property
        // read plus a property write, never alongside a method.
        for (size_t k = 0; k < i; ++k) {
            const MemberDesc& o = m_members[k];
            const bool sameName = text::EqualsNoCase(o.name, m.name);
            if (o.id == m.id && !sameName) fail(m, "one dispatch identifier under two names");
            if (o.id != m.id && sameName) fail(m, "one name under two dispatch identifiers");
            if (o.id == m.id &&
                (o.kind == m.kind || o.kind == MemberKind::Method || m.kind == MemberKind::Method))
                fail(m, "declared twice");
        }
    }
}

const MemberDesc* InterfaceDesc::FindName(std::u16string_view name) const {
    for (const MemberDesc& m : m_members)
        if (text::EqualsNoCase(m.name, name)) return &m;
    return nullptr;
}

const MemberDesc* InterfaceDesc::Find(DISPID id, WORD flags) const {
    for (const MemberDesc& m : m_members)
        if (m.id == id && (flags & static_cast<WORD>(m.kind))) return &m;
    return nullptr;
}

HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids) {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (!names || !ids || !names[0]) return E_POINTER;
    const MemberDesc* member = desc.FindName(names[0]);
    ids[0] = member ? member->id : DISPID_UNKNOWN;
    // Parameter names are not described: named arguments are not supported.
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // ids[0] is filled even when the call fails because extra names were passed.
    return member && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT DispatchInvoke(const InterfaceDesc& desc, IDispatch* self, DISPID id, REFIID riid,
                       WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr) {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // Missing DISPPARAMS, or arguments counted but not supplied, are refused before any lookup.
    if (!params || (params->cArgs && !params->rgvarg)) return E_INVALIDARG;
    const MemberDesc* member = desc.Find(id, flags);
    if (!member) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs) {
        const bool putValue = member->kind == MemberKind::PropertyPut && params->cNamedArgs == 1 &&
                              params->rgdispidNamedArgs &&
                              params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
        if (!putValue) return DISP_E_NONAMEDARGS;
    }
    const UINT n = params->cArgs;
    if (n != member->params.size()) return DISP_E_BADPARAMCOUNT;

    // Arguments already of the declared type are lent to the callee as they are; the others are
    // coerced into variants of our own, freed after the call.
    VARIANT args[kMaxParams];
    bool owned[kMaxParams] = {};
    auto release = [&](UINT upTo) {
        for (UINT i = 0; i < upTo; ++i)
            if (owned[i]) VariantClear(&args[i]);
    };
    for (UINT i = 0; i < n; ++i) {
        // rgvarg holds arguments last first, so args[i], the i-th declared parameter, comes from
        // rgvarg[n-1-i]: with two arguments, args[0] is rgvarg[1].
        const VARIANT& src = params->rgvarg[n - 1 - i];
        const VARTYPE want = member->params[i];
        HRESULT hr = S_OK;
        // A VT_VARIANT parameter takes any plain variant as it is; a by-reference one is
        // dereferenced into an owned copy.
        if (src.vt == want || (want == VT_VARIANT && !(src.vt & VT_BYREF))) {
            args[i] = src;
        } else {
            VariantInit(&args[i]);
            owned[i] = true;
            hr = want == VT_VARIANT ? VariantCopyInd(&args[i], &src)
                                    : VariantChangeType(&args[i], &src, 0, want);
        }
        if (FAILED(hr)) {
            // i + 1 includes the failed slot, which was initialised and marked owned before its
            // conversion.
            release(i + 1);
            // The reported position is in rgvarg order, matching what the caller passed.
            if (argErr) *argErr = n - 1 - i;
            return hr;
        }
    }
    VARIANT out;
    VariantInit(&out);
    // The thunk sees arguments in declaration order and writes its result into out, which starts
    // empty.
    const HRESULT hr = member->thunk(self, args, &out);
    release(n);
    // A failed call leaves the caller's result as it was.
    if (result && SUCCEEDED(hr))
        *result = out;
    else
        VariantClear(&out);
    return hr;
}

namespace module {
namespace {
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace
void AddObject() {
    g_objects.fetch_add(1);
}
void RemoveObject() {
    g_objects.fetch_sub(1);
}
void Lock() {
    g_locks.fetch_add(1);
}
void Unlock() {
    // An unlock without a lock must not let a later lock count as none.
    long held = g_locks.load();
    // Retries when another thread changed the count meanwhile, and stops at zero.
    while (held > 0 && !g_locks.compare_exchange_weak(held, held - 1)) {
    }
}
// CanUnloadNow requires both counts to be zero.
long Objects() {
    return g_objects.load();
}
long Locks() {
    return g_locks.load();
}
}  // namespace module

}  // namespace qv::com
