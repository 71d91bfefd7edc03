// Owners that free a counted string, clear a variant or release a reference when they go, so
// that no path through a member forgets one.
#pragma once

#include <utility>

#include "automation/com.h"

namespace qv::com {

class CBstr {
public:
    CBstr() = default;
    explicit CBstr(std::u16string_view text) : m_bstr(BstrFromText(text)) {}
    CBstr(const CBstr& other) : m_bstr(other.Copy()) {}
    CBstr(CBstr&& other) noexcept : m_bstr(other.Detach()) {}
    CBstr& operator=(CBstr other) noexcept {
        std::swap(m_bstr, other.m_bstr);
        return *this;
    }
    ~CBstr() { SysFreeString(m_bstr); }

    BSTR Get() const { return m_bstr; }
    std::u16string_view View() const { return BstrView(m_bstr); }
    // A fresh copy for a caller who frees it (a property read).
    BSTR Copy() const { return m_bstr ? SysAllocStringLen(m_bstr, SysStringLen(m_bstr)) : nullptr; }
    BSTR Detach() { return std::exchange(m_bstr, nullptr); }
    void Attach(BSTR text) {
        SysFreeString(m_bstr);
        m_bstr = text;
    }
    // Receives a string a callee allocates.
    BSTR* Receive() {
        Attach(nullptr);
        return &m_bstr;
    }

private:
    BSTR m_bstr = nullptr;
};

class CVariant : public VARIANT {
public:
    CVariant() { VariantInit(this); }
    CVariant(const CVariant& other) : CVariant() { VariantCopy(this, &other); }
    CVariant& operator=(const CVariant& other) {
        if (this != &other) VariantCopy(this, &other);
        return *this;
    }
    ~CVariant() { VariantClear(this); }

    static CVariant Short(SHORT v) {
        return Of(VT_I2, [&](VARIANT& r) { r.iVal = v; });
    }
    static CVariant Long(LONG v) {
        return Of(VT_I4, [&](VARIANT& r) { r.lVal = v; });
    }
    static CVariant Single(FLOAT v) {
        return Of(VT_R4, [&](VARIANT& r) { r.fltVal = v; });
    }
    static CVariant Double(DOUBLE v) {
        return Of(VT_R8, [&](VARIANT& r) { r.dblVal = v; });
    }
    static CVariant Text(std::u16string_view v) {
        return Of(VT_BSTR, [&](VARIANT& r) { r.bstrVal = BstrFromText(v); });
    }
    // Adds a reference of its own.
    static CVariant Object(IDispatch* v);

    // Takes over what `v` owns, leaving it empty.
    void Attach(VARIANT* v) {
        VariantClear(this);
        *static_cast<VARIANT*>(this) = *v;
        VariantInit(v);
    }
    void Detach(VARIANT* out) {
        *out = *static_cast<VARIANT*>(this);
        VariantInit(this);
    }

private:
    template <class F>
    static CVariant Of(VARTYPE vt, F&& set) {
        CVariant r;
        set(r);
        r.vt = vt;
        return r;
    }
};

// One counted reference to an interface.
template <class T>
class CRef {
public:
    CRef() = default;
    CRef(T* p) : m_p(p) {  // adds a reference
        if (m_p) m_p->AddRef();
    }
    CRef(const CRef& other) : CRef(other.m_p) {}
    CRef(CRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    CRef& operator=(CRef other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~CRef() {
        if (m_p) m_p->Release();
    }
    // Takes over a reference the caller already owns.
    static CRef Adopt(T* p) {
        CRef r;
        r.m_p = p;
        return r;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Detach() { return std::exchange(m_p, nullptr); }
    // Receives an interface a callee hands out with its reference.
    T** Receive() {
        *this = CRef();
        return &m_p;
    }
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

private:
    T* m_p = nullptr;
};

inline CVariant CVariant::Object(IDispatch* v) {
    if (v) v->AddRef();
    return Of(VT_DISPATCH, [&](VARIANT& r) { r.pdispVal = v; });
}

}  // namespace qv::com
