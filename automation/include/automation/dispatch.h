// The type description that stands in for a library's embedded type library, and the one generic
// dispatcher it drives: every dual interface is a C++ abstract class, and its description names
// each member's dispatch identifier, kind and types once. GetIDsOfNames and Invoke of every class
// come from here; no class writes its own.
//
//   const InterfaceDesc& TypeInfoOf(const ISample*) {
//       static const InterfaceDesc desc(IID_ISample, u"ISample", {
//           PropGet<&ISample::get_Count>(1, u"Count"),
//           Method<&ISample::Add>(2, u"Add"),          // HRESULT Add(LONG a, LONG b, LONG* sum)
//       });
//       return desc;
//   }
//   class CSample : public CDispatchObject<ISample> { ... };
//
// Parameter and result types follow from the member's signature: SHORT (I2), LONG (I4), FLOAT
// (R4), BSTR, IDispatch* and VARIANT as arguments; a final pointer to one of them is the result.
#pragma once

#include <atomic>
#include <initializer_list>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "automation/com.h"
#include "automation/holders.h"

namespace qv::com {

enum class MemberKind : WORD {
    Method = DISPATCH_METHOD,
    PropertyGet = DISPATCH_PROPERTYGET,
    PropertyPut = DISPATCH_PROPERTYPUT,
};

// Calls the member through the function table; `args` hold the declared types in declared order.
using MemberThunk = HRESULT (*)(IDispatch* self, VARIANT* args, VARIANT* result);

constexpr size_t kMaxParams = 16;

struct MemberDesc {
    DISPID id;
    std::u16string name;
    MemberKind kind;
    std::vector<VARTYPE> params;
    VARTYPE result;  // VT_EMPTY when the member hands nothing back
    MemberThunk thunk;
};

class InterfaceDesc {
public:
    // Rejects (std::invalid_argument) a description that could not have come from a type
    // library: two members on one identifier and kind, one identifier under two names, a property
    // read with arguments or without a result, a property write without exactly one argument.
    InterfaceDesc(const IID& iid, std::u16string name, std::vector<MemberDesc> members);

    const IID& Iid() const { return m_iid; }
    const std::u16string& Name() const { return m_name; }
    std::u16string Description() const { return m_name + u" Interface"; }
    const std::vector<MemberDesc>& Members() const { return m_members; }

    // Names compare without regard to letter case, as late binding looks them up.
    const MemberDesc* FindName(std::u16string_view name) const;
    // The member of that identifier that answers the call kinds in `flags`; nullptr if none does.
    const MemberDesc* Find(DISPID id, WORD flags) const;

private:
    IID m_iid;
    std::u16string m_name;
    std::vector<MemberDesc> m_members;
};

HRESULT DispatchGetIDsOfNames(const InterfaceDesc& desc, REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids);
HRESULT DispatchInvoke(const InterfaceDesc& desc, IDispatch* self, DISPID id, REFIID riid,
                       WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr);

namespace detail {

template <class T>
struct InArg;
template <>
struct InArg<SHORT> {
    static constexpr VARTYPE vt = VT_I2;
    static SHORT Get(const VARIANT& v) { return v.iVal; }
};
template <>
struct InArg<LONG> {
    static constexpr VARTYPE vt = VT_I4;
    static LONG Get(const VARIANT& v) { return v.lVal; }
};
template <>
struct InArg<FLOAT> {
    static constexpr VARTYPE vt = VT_R4;
    static FLOAT Get(const VARIANT& v) { return v.fltVal; }
};
template <>
struct InArg<BSTR> {  // borrowed for the call
    static constexpr VARTYPE vt = VT_BSTR;
    static BSTR Get(const VARIANT& v) { return v.bstrVal; }
};
template <>
struct InArg<IDispatch*> {  // borrowed for the call
    static constexpr VARTYPE vt = VT_DISPATCH;
    static IDispatch* Get(const VARIANT& v) { return v.pdispVal; }
};
template <>
struct InArg<VARIANT> {  // borrowed for the call
    static constexpr VARTYPE vt = VT_VARIANT;
    static VARIANT Get(const VARIANT& v) { return v; }
};

// A result: the callee fills `*out`, and on success it becomes the caller's variant.
template <class T>
struct OutArg {
    static constexpr VARTYPE vt = InArg<T>::vt;
    template <class F>
    static HRESULT Receive(VARIANT* result, F&& call) {
        VARIANT v;
        VariantInit(&v);
        T value{};
        const HRESULT hr = call(&value);
        if constexpr (std::is_same_v<T, SHORT>) v.iVal = value;
        if constexpr (std::is_same_v<T, LONG>) v.lVal = value;
        if constexpr (std::is_same_v<T, FLOAT>) v.fltVal = value;
        if constexpr (std::is_same_v<T, BSTR>) v.bstrVal = value;
        if constexpr (std::is_same_v<T, IDispatch*>) v.pdispVal = value;
        v.vt = vt;
        if (FAILED(hr)) {
            VariantClear(&v);  // whatever a failing callee left there is not the caller's
            return hr;
        }
        *result = v;
        return hr;
    }
};
template <>
struct OutArg<VARIANT> {
    static constexpr VARTYPE vt = VT_VARIANT;
    template <class F>
    static HRESULT Receive(VARIANT* result, F&& call) {
        VARIANT v;
        VariantInit(&v);
        const HRESULT hr = call(&v);
        if (FAILED(hr)) {
            VariantClear(&v);
            return hr;
        }
        *result = v;
        return hr;
    }
};

// A pointer to an argument type is a result; BSTR and IDispatch* are pointers, yet arguments.
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<T*>
    : std::bool_constant<std::is_same_v<T, SHORT> || std::is_same_v<T, LONG> ||
                         std::is_same_v<T, FLOAT> || std::is_same_v<T, BSTR> ||
                         std::is_same_v<T, IDispatch*> || std::is_same_v<T, VARIANT>> {};

template <class F>
struct Signature;
template <class C, class... A>
struct Signature<HRESULT (C::*)(A...)> {
    using Class = C;
    using Args = std::tuple<A...>;
    static constexpr size_t kCount = sizeof...(A);
    static constexpr bool kHasResult = [] {
        if constexpr (sizeof...(A) == 0)
            return false;
        else
            return IsResult<std::tuple_element_t<sizeof...(A) - 1, Args>>::value;
    }();
    static constexpr size_t kIn = kHasResult ? kCount - 1 : kCount;
};

template <auto Fn>
struct Member {
    using Sig = Signature<decltype(Fn)>;
    using C = typename Sig::Class;
    using Args = typename Sig::Args;
    static_assert(std::is_base_of_v<IDispatch, C>, "members belong to a dispatch interface");
    static_assert(Sig::kIn <= kMaxParams);

    template <size_t I>
    using In = InArg<std::tuple_element_t<I, Args>>;

    template <size_t... I>
    static HRESULT Call(IDispatch* self, VARIANT* args, VARIANT* result,
                        std::index_sequence<I...>) {
        C* object = static_cast<C*>(self);
        (void)args;
        if constexpr (Sig::kHasResult) {
            using R = std::remove_pointer_t<std::tuple_element_t<Sig::kCount - 1, Args>>;
            return OutArg<R>::Receive(
                result, [&](R* out) { return (object->*Fn)(In<I>::Get(args[I])..., out); });
        } else {
            (void)result;
            return (object->*Fn)(In<I>::Get(args[I])...);
        }
    }
    static HRESULT Thunk(IDispatch* self, VARIANT* args, VARIANT* result) {
        return Call(self, args, result, std::make_index_sequence<Sig::kIn>{});
    }
    template <size_t... I>
    static std::vector<VARTYPE> Params(std::index_sequence<I...>) {
        return {In<I>::vt...};
    }
    static MemberDesc Describe(DISPID id, std::u16string name, MemberKind kind) {
        VARTYPE result = VT_EMPTY;
        if constexpr (Sig::kHasResult)
            result = OutArg<std::remove_pointer_t<std::tuple_element_t<Sig::kCount - 1, Args>>>::vt;
        return {id,     std::move(name), kind, Params(std::make_index_sequence<Sig::kIn>{}),
                result, &Thunk};
    }
};

}  // namespace detail

template <auto Fn>
MemberDesc Method(DISPID id, std::u16string name) {
    return detail::Member<Fn>::Describe(id, std::move(name), MemberKind::Method);
}
template <auto Fn>
MemberDesc PropGet(DISPID id, std::u16string name) {
    using Sig = typename detail::Member<Fn>::Sig;
    static_assert(Sig::kIn == 0 && Sig::kHasResult, "a property read takes only its result");
    return detail::Member<Fn>::Describe(id, std::move(name), MemberKind::PropertyGet);
}
template <auto Fn>
MemberDesc PropPut(DISPID id, std::u16string name) {
    using Sig = typename detail::Member<Fn>::Sig;
    static_assert(Sig::kIn == 1 && !Sig::kHasResult, "a property write takes only the value");
    return detail::Member<Fn>::Describe(id, std::move(name), MemberKind::PropertyPut);
}

// Live objects and server locks of the module this code is linked into; DllCanUnloadNow answers
// from them.
namespace module {
void AddObject();
void RemoveObject();
void Lock();
void Unlock();
long Objects();
long Locks();
}  // namespace module

// Reference counting and the library's count of live objects, for an object whose one interface
// is I. An object starts with one reference, its creator's.
template <class I>
class CUnknownImpl : public I {
public:
    CUnknownImpl(const CUnknownImpl&) = delete;
    CUnknownImpl& operator=(const CUnknownImpl&) = delete;

    ULONG AddRef() override { return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    CUnknownImpl() { module::AddObject(); }
    virtual ~CUnknownImpl() { module::RemoveObject(); }

    // Hands out I for IUnknown and for each of `iids`.
    HRESULT Offer(REFIID riid, void** ppv, std::initializer_list<IID> iids) {
        if (!ppv) return E_POINTER;
        bool known = riid == IID_IUnknown;
        for (const IID& iid : iids) known = known || riid == iid;
        if (!known) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_cRef{1};
};

// IDispatch of every class: the generic dispatcher over the interface's description, which is
// found as TypeInfoOf(const I*).
template <class I>
class CDispatchObject : public CUnknownImpl<I> {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return this->Offer(riid, ppv, {IID_IDispatch, Description().Iid()});
    }
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return DispatchGetIDsOfNames(Description(), riid, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT* argErr) override {
        return DispatchInvoke(Description(), this, id, riid, flags, params, result, argErr);
    }

    static const InterfaceDesc& Description() { return TypeInfoOf(static_cast<const I*>(nullptr)); }
};

// What property reads and results write into their out-parameter.
template <class T>
HRESULT ReturnValue(T* out, T value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}
// A fresh copy that the caller frees: never the object's own string.
inline HRESULT ReturnCopy(const CBstr& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = text.Copy();
    return S_OK;
}
// The same, made from text the object keeps as a string.
inline HRESULT ReturnText(std::u16string_view text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = BstrFromText(text);
    return S_OK;
}
// The object, with one reference added for the caller, in a variant.
inline HRESULT ReturnObject(IDispatch* object, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    if (object) object->AddRef();
    out->vt = VT_DISPATCH;
    out->pdispVal = object;
    return S_OK;
}

// A new object of class T with its creator's one reference; empty when memory ran out.
template <class T, class... A>
CRef<T> MakeObject(A&&... args) {
    return CRef<T>::Adopt(new (std::nothrow) T(std::forward<A>(args)...));
}

}  // namespace qv::com
