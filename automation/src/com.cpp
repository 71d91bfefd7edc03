/*
 * Provides the platform's automation primitives: status-to-result mapping, GUID text,
 * length-prefixed strings and variants with their copy and type-change rules. Strings are malloc
 * blocks whose pointer sits past a byte-count prefix, so every string helper relies on that layout
 * and only SysFreeString frees them. Variant copying and clearing own strings and object
 * references according to the type tag. VariantChangeType dereferences its source once, then
 * Convert coerces through numbers, text or an object's default value, and the destination is
 * written only after the conversion succeeds.
 */
#include "automation/com.h"

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "automation/holders.h"
#include "platform/text.h"

namespace qv::com {

// Errno-style codes in the status pick a Win32-based result; any other failing code collapses to
// E_FAIL, so the exact number is lost.
HRESULT HResultFromStatus(const Status& status) {
    if (status.ok()) return S_OK;
    switch (status.code()) {
        case ENOENT:
        case ENOTDIR:
            return HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
            return HRESULT_FROM_WIN32(5);  // ERROR_ACCESS_DENIED
        case ENOEXEC:
            return HRESULT_FROM_WIN32(193);  // ERROR_BAD_EXE_FORMAT
        default:
            return E_FAIL;
    }
}

// Chooses by the status kind, not its code, giving a Win32 error number; kOk yields 0, which
// HRESULT_FROM_WIN32 turns into S_OK, as the registration writer uses it. Kinds not listed give
// 1016.
long Win32FromRegistryStatus(const Status& status) {
    switch (status.kind()) {
        case Status::Kind::kOk:
            return 0;
        case Status::Kind::kNotFound:
            return 2;
        case Status::Kind::kAccessDenied:
            return 5;
        case Status::Kind::kInvalidHandle:
            return 6;
        case Status::Kind::kInvalidArgument:
            return 87;
        case Status::Kind::kMoreData:
            return 234;
        case Status::Kind::kNoMoreItems:
            return 259;
        case Status::Kind::kCorruption:
            return 1009;
        case Status::Kind::kKeyDeleted:
            return 1018;
        default:
            return 1016;
    }
}

// A known code gives "NAME (0x%08X)", any other only the eight-digit hex; the table is searched
// linearly and the first match wins.
std::string StatusText(HRESULT hr) {
    static const struct {
        HRESULT hr;
        const char* name;
    } kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS"},
        {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
        {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
        {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
    };
    // Casting to uint32_t prints failure codes, which are negative, as eight hex digits instead of
    // a sign-extended number.
    const std::string number = text::FormatA("0x%08X", static_cast<uint32_t>(hr));
    for (const auto& n : kNames)
        if (n.hr == hr) return std::string(n.name) + " (" + number + ")";
    return number;
}

// --- GUIDs ---

std::u16string GuidToString(const GUID& g) {
    // Uppercase braced form, the same layout GuidFromString accepts, so the two round-trip.
    return text::Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                        g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                        g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Only the exact 38-character braced form is accepted, with hex digits in either case; anything
// else gives nullopt rather than a partial GUID.
std::optional<GUID> GuidFromString(std::u16string_view s) {
    // Positions of the hexadecimal digits in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    if (s.size() != 38 || s[0] != u'{' || s[37] != u'}') return std::nullopt;
    uint8_t bytes[16];
    size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
        // Hyphens sit before bytes 4, 6, 8 and 10: after four bytes pos is 1+8=9, after six it is
        // 14, and the last byte ends with pos at 37, the closing brace.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (s[pos] != u'-') return std::nullopt;
            ++pos;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char16_t c = s[pos++];
            int d;
            if (c >= u'0' && c <= u'9')
                d = c - u'0';
            else if (c >= u'A' && c <= u'F')
                d = c - u'A' + 10;
            else if (c >= u'a' && c <= u'f')
                d = c - u'a' + 10;
            else
                return std::nullopt;
            // Two digits per byte, high nibble first: "A7" gives 10*16+7 = 167.
            value = value * 16 + d;
        }
        bytes[i] = static_cast<uint8_t>(value);
    }
    GUID g{};
    // The first three fields are read big-endian from the text, so "01234567" gives Data1
    // 0x01234567, matching how GuidToString prints them; Data4 keeps text order.
    g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
              bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

// --- Counted strings ---

namespace {
// Each string block starts with this many bytes holding the length in bytes, terminator excluded;
// the pointer handed out points just past them.
constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t ByteLength(BSTR text) {
    uint32_t bytes;
    // memcpy reads the prefix without assuming its alignment; text must have come from
    // SysAllocStringLen for the prefix to be there.
    std::memcpy(&bytes, reinterpret_cast<const char*>(text) - kPrefix, kPrefix);
    return bytes;
}
}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Rejects lengths whose block, prefix plus 2*length plus the 2-byte terminator, would not fit
    // 32 bits, so the byte count below cannot wrap; such a request gives nullptr like a failed
    // malloc.
    if (length > (std::numeric_limits<uint32_t>::max() - kPrefix - 2) / 2) return nullptr;
    const uint32_t bytes = length * 2;
    char* block = static_cast<char*>(std::malloc(kPrefix + bytes + 2));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, kPrefix);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
    // A null source still yields a string of `length` zero characters.
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    // The terminator lies outside the counted length, so the text also reads as a zero-ended
    // string.
    chars[length] = 0;
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    // The length is taken from the first zero character, so embedded zeros cut the text there;
    // SysAllocStringLen keeps them.
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::char_traits<char16_t>::length(text)));
}

void SysFreeString(BSTR text) {
    // The block begins at the prefix, not at the pointer handed out.
    if (text) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
    return text ? ByteLength(text) : 0;
}
// Counted, not scanned: the length comes from the prefix, so embedded zeros are included, and a
// null string gives 0.
UINT SysStringLen(BSTR text) {
    return SysStringByteLen(text) / 2;
}

BSTR BstrFromText(std::u16string_view text) {
    // An empty view still yields an allocated empty string, not nullptr, even when its data
    // pointer is null, since SysAllocStringLen zero-fills then.
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::u16string_view BstrView(BSTR text) {
    return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// --- Variants ---

void VariantInit(VARIANT* v) {
    // The whole union is cleared along with the tag, so a fresh variant holds no stale pointer for
    // VariantClear to free.
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

namespace {

// Accepts only types this code can copy, clear and convert: EMPTY and NULL plain, the scalar,
// string and object types plain or by reference, and VARIANT only by reference. VT_I4|VT_BYREF
// passes; plain VT_VARIANT and any other flag bits fail.
bool KnownType(VARTYPE vt) {
    switch (vt & VT_TYPEMASK) {
        case VT_EMPTY:
        case VT_NULL:
            return vt == (vt & VT_TYPEMASK);
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return (vt & ~(VT_TYPEMASK | VT_BYREF)) == 0;
        case VT_VARIANT:
            return vt == (VT_VARIANT | VT_BYREF);
        default:
            return false;
    }
}

}  // namespace

HRESULT VariantClear(VARIANT* v) {
    if (!KnownType(v->vt)) return DISP_E_BADVARTYPE;
    // The switch is on the whole tag, so by-reference variants fall to default: they borrow what
    // they point at and free nothing.
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_DISPATCH:
            if (v->pdispVal) v->pdispVal->Release();
            break;
        case VT_UNKNOWN:
            if (v->punkVal) v->punkVal->Release();
            break;
        default:
            break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
    // Returning before anything is cleared keeps a self-copy from freeing the very value it
    // copies.
    if (dest == src) return S_OK;
    // Shallow copy first; the branches below give it its own string or reference, while a
    // by-reference source stays a borrowed pointer.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if (src->vt == VT_DISPATCH && src->pdispVal) {
        src->pdispVal->AddRef();
    } else if (src->vt == VT_UNKNOWN && src->punkVal) {
        src->punkVal->AddRef();
    }
    // The new string or reference is taken before dest is cleared, so an object held by both
    // survives dest's release.
    const HRESULT hr = VariantClear(dest);
    // If dest holds a type VariantClear rejects, the copy's fresh resources are returned and dest
    // is left untouched.
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

// Unlike VariantCopy, follows one level of reference so dest receives a value rather than a
// pointer.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    VARIANT value;
    VariantInit(&value);
    const VARTYPE base = src->vt & VT_TYPEMASK;
    // Every by-reference pointer shares this union slot, so one null check covers all base types.
    if (!src->pvarVal) return E_POINTER;
    switch (base) {
        case VT_I2:
            value.iVal = *src->piVal;
            break;
        case VT_I4:
            value.lVal = *src->plVal;
            break;
        case VT_R4:
            value.fltVal = *src->pfltVal;
            break;
        case VT_R8:
            value.dblVal = *src->pdblVal;
            break;
        case VT_BSTR:
            // Only borrowed here: VariantCopy at the end duplicates the string or adds the
            // reference, so dest owns its own.
            value.bstrVal = *src->pbstrVal;
            break;
        case VT_DISPATCH:
            value.pdispVal = *src->ppdispVal;
            break;
        case VT_UNKNOWN:
            value.punkVal = *src->ppunkVal;
            break;
        case VT_VARIANT:
            // A reference to a variant that is itself by reference is not followed further.
            if (src->pvarVal->vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
            return VariantCopy(dest, src->pvarVal);
        default:
            break;  // VT_EMPTY and VT_NULL carry nothing
    }
    value.vt = base;
    return VariantCopy(dest, &value);
}

namespace {

// A number written as the platform's late binding reads one: blanks around it, a sign, digits
// with an optional fraction and exponent, or "&H" and hexadecimal digits.
HRESULT ParseNumber(std::u16string_view text, double* out) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    // A number can only be ASCII, so any wider character fails at once and the rest works on
    // single bytes.
    std::string ascii;
    for (char16_t c : text) {
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        ascii.push_back(static_cast<char>(c));
    }
    // Needs at least one character after "&H"; "&H" alone falls through to the decimal grammar and
    // fails there for lack of digits.
    if (ascii.size() > 2 && ascii[0] == '&' && (ascii[1] == 'H' || ascii[1] == 'h')) {
        uint64_t value = 0;
        const char* end = ascii.data() + ascii.size();
        const auto r = std::from_chars(ascii.data() + 2, end, value, 16);
        // Catches any non-hex character, and also a prefix with no digit at all, where ptr stays
        // at the start; "&H10" passes and gives 16.
        if (r.ptr != end) return DISP_E_TYPEMISMATCH;
        if (r.ec == std::errc::result_out_of_range || value > 0xFFFFFFFFull) return DISP_E_OVERFLOW;
        // Up to eight digits read as a 32-bit pattern, as &HFFFFFFFF is -1 there.
        *out = value > 0x7FFFFFFF ? static_cast<double>(static_cast<int32_t>(value))
                                  : static_cast<double>(value);
        return S_OK;
    }
    // The grammar is checked by hand because from_chars accepts forms such as "inf" and "nan" yet
    // rejects a leading "+". Digits on either side of the point count, so ".5" and "5." pass while
    // "", "." and "-" fail.
    size_t i = 0;
    if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) ++i;
    size_t digits = 0;
    while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++digits;
    if (i < ascii.size() && ascii[i] == '.') {
        ++i;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (i < ascii.size() && (ascii[i] == 'e' || ascii[i] == 'E')) {
        ++i;
        if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < ascii.size() && ascii[i] >= '0' && ascii[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return DISP_E_TYPEMISMATCH;
    }
    if (i != ascii.size()) return DISP_E_TYPEMISMATCH;
    // from_chars takes no leading plus, so it is skipped; a minus stays for from_chars. ascii
    // cannot be empty here, since digits is non-zero.
    const char* begin = ascii.data() + (ascii[0] == '+' ? 1 : 0);
    double value = 0;
    const auto r = std::from_chars(begin, ascii.data() + ascii.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; only a magnitude too large for any number fails.
        if (std::fabs(value) > 1.0) return DISP_E_OVERFLOW;
        value = 0;
    } else if (r.ec != std::errc()) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = value;
    return S_OK;
}

// The value of a scalar source as a double; objects and strings go through their own paths.
HRESULT NumberOf(const VARIANT& v, double* out) {
    // VT_EMPTY reads as 0; VT_NULL, objects and by-reference tags fail as a type mismatch.
    switch (v.vt) {
        case VT_EMPTY:
            *out = 0;
            return S_OK;
        case VT_I2:
            *out = v.iVal;
            return S_OK;
        case VT_I4:
            *out = v.lVal;
            return S_OK;
        case VT_R4:
            *out = v.fltVal;
            return S_OK;
        case VT_R8:
            *out = v.dblVal;
            return S_OK;
        case VT_BSTR:
            // A string goes through ParseNumber, so " 12 " gives 12 and "" fails.
            return ParseNumber(BstrView(v.bstrVal), out);
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Half to even, as the platform rounds when it narrows a real to an integer.
HRESULT ToInteger(double value, double lo, double hi, double* out) {
    if (std::isnan(value)) return DISP_E_OVERFLOW;
    // nearbyint follows the current rounding mode, so nearest-even is set for the call and the
    // caller's mode restored: 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value);
    std::fesetround(saved);
    // Bounds are tested after rounding: for VT_I2, 32767.4 gives 32767 but 32767.5 rounds to 32768
    // and overflows; infinities fail here as well.
    if (r < lo || r > hi) return DISP_E_OVERFLOW;
    *out = r;
    return S_OK;
}

std::u16string NumberText(const VARIANT& v) {
    // Seven significant digits for single precision, fifteen for double, as the platform prints.
    auto real = [](double d, int digits) {
        // Zero is special-cased so negative zero prints "0", not "-0".
        if (d == 0) return std::u16string(u"0");
        // %G drops trailing zeros and switches to exponent form for large or small magnitudes:
        // float 0.1 prints "0.1", 1e20 prints "1E+20".
        return text::Format("%.*G", digits, d);
    };
    switch (v.vt) {
        case VT_I2:
            return text::Format("%d", v.iVal);
        case VT_I4:
            return text::Format("%d", v.lVal);
        case VT_R4:
            return real(v.fltVal, 7);
        case VT_R8:
            return real(v.dblVal, 15);
        // Non-numeric types give an empty string, which Convert reads as a type mismatch.
        default:
            return std::u16string();
    }
}

// The default value of an object (dispatch identifier 0, read as a property).
HRESULT DefaultValue(IDispatch* object, VARIANT* out) {
    if (!object) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // out is reset here without being cleared, so it must hold nothing to free; Convert passes a
    // fresh variant.
    VariantInit(out);
    const HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out,
                                      nullptr, nullptr);
    // Any failure from the object's Invoke becomes a type mismatch, so the object's own error code
    // never reaches the caller.
    if (FAILED(hr)) {
        VariantClear(out);
        return DISP_E_TYPEMISMATCH;
    }
    // Refusing an object result bounds Convert's recursion through default values to a single
    // step.
    if (out->vt == VT_DISPATCH || out->vt == VT_UNKNOWN) {
        VariantClear(out);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// out is reset first, and VariantChangeType passes in already dereferenced. Order of rules: same
// type copies, VT_NULL never converts, object targets use QueryInterface, object sources go
// through their default value, then text and number rules.
HRESULT Convert(const VARIANT& in, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    if (in.vt == vt) return VariantCopy(out, &in);
    if (in.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        IUnknown* unk = in.vt == VT_DISPATCH  ? in.pdispVal
                        : in.vt == VT_UNKNOWN ? in.punkVal
                                              : nullptr;
        if (!unk) return DISP_E_TYPEMISMATCH;
        void* p = nullptr;
        // The pointer QueryInterface returns carries a reference that out now owns; pdispVal and
        // punkVal share the union slot, so setting punkVal serves both targets.
        if (FAILED(unk->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
            return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (in.vt == VT_DISPATCH || in.vt == VT_UNKNOWN) {
        IDispatch* object = in.pdispVal;
        // Holds the dispatch reference obtained from an IUnknown source while its default value is
        // read.
        CRef<IDispatch> viaUnknown;
        if (in.vt == VT_UNKNOWN) {
            if (!in.punkVal ||
                FAILED(in.punkVal->QueryInterface(IID_IDispatch, viaUnknown.ReceiveVoid())))
                return DISP_E_TYPEMISMATCH;
            object = viaUnknown.Get();
        }
        CVariant value;
        const HRESULT hr = DefaultValue(object, &value);
        if (FAILED(hr)) return hr;
        return Convert(value, vt, out);
    }
    switch (vt) {
        case VT_EMPTY:
            // Nothing but VT_EMPTY itself, handled by the copy above, becomes empty.
            return DISP_E_TYPEMISMATCH;
        case VT_BSTR: {
            // Empty becomes the empty string; numbers become text through NumberText.
            const std::u16string text = in.vt == VT_EMPTY ? std::u16string() : NumberText(in);
            if (in.vt != VT_EMPTY && text.empty()) return DISP_E_TYPEMISMATCH;
            out->bstrVal = BstrFromText(text);
            if (!out->bstrVal) return E_OUTOFMEMORY;
            out->vt = VT_BSTR;
            return S_OK;
        }
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8: {
            double value = 0;
            HRESULT hr = NumberOf(in, &value);
            if (FAILED(hr)) return hr;
            if (vt == VT_I2) {
                // Integers round half to even and fail beyond the type's range: "40000" to VT_I2
                // gives DISP_E_OVERFLOW.
                hr = ToInteger(value, -32768, 32767, &value);
                if (SUCCEEDED(hr)) out->iVal = static_cast<SHORT>(value);
            } else if (vt == VT_I4) {
                hr = ToInteger(value, -2147483648.0, 2147483647.0, &value);
                if (SUCCEEDED(hr)) out->lVal = static_cast<LONG>(value);
            } else if (vt == VT_R4) {
                // NaN passes into a float unchanged; infinity or a finite value beyond float's
                // largest fails instead of becoming infinite.
                if (std::isinf(value) ||
                    (!std::isnan(value) && std::fabs(value) > std::numeric_limits<float>::max()))
                    return DISP_E_OVERFLOW;
                out->fltVal = static_cast<float>(value);
            } else {
                if (std::isinf(value)) return DISP_E_OVERFLOW;
                out->dblVal = value;
            }
            // Only the integer branches can leave hr failed; out->vt is set only on success, so a
            // failed conversion leaves out empty.
            if (FAILED(hr)) return hr;
            out->vt = vt;
            return S_OK;
        }
        default:
            return DISP_E_BADVARTYPE;
    }
}

}  // namespace

// The flags argument is ignored. The target must be a known plain type other than VT_NULL, which
// also refuses VT_VARIANT and by-reference targets.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
    if (!KnownType(vt) || (vt & VT_BYREF) || vt == VT_NULL) return DISP_E_BADVARTYPE;
    CVariant in;
    // Working on a dereferenced copy lets dest be the same variant as src: src is read in full
    // before dest is cleared.
    HRESULT hr = VariantCopyInd(&in, src);
    if (FAILED(hr)) return hr;
    VARIANT out;
    hr = Convert(in, vt, &out);
    if (FAILED(hr)) return hr;
    // dest is cleared only after conversion succeeded, so on any earlier failure it keeps its old
    // value.
    hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&out);
        return hr;
    }
    *dest = out;
    return S_OK;
}

}  // namespace qv::com
