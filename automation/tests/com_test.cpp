/*
 * Checks the automation primitives on their own, with no objects or registry involved: GUID text
 * conversion, counted BSTR strings and their holder, VARIANT copy, clear and coercion, and the
 * text given for status codes. Each test calls the library functions directly and compares the
 * results with fixed expectations. Coercion is driven by one table, so each source value, target
 * type, expected status and expected value can be read side by side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "automation/com.h"
#include "automation/holders.h"

using namespace qv::com;
using V = CVariant;

// Output is braced, hyphenated and uppercase, while parsing also accepts lowercase. The rejected
// strings cover an empty string, missing braces, one digit short, a hyphen replaced by an extra
// digit, and a character that is not hexadecimal. Each char16_t is narrowed to char only to print
// the failing input.
TEST(Guid, TextRoundTripAndRejects) {
    const GUID g{0x1ACF1CBE, 0xCD8E, 0x4916, {0xBB, 0xC8, 0x31, 0xD2, 0xB2, 0x5A, 0x8A, 0x6C}};
    EXPECT_EQ(GuidToString(g), u"{1ACF1CBE-CD8E-4916-BBC8-31D2B25A8A6C}");
    EXPECT_EQ(GuidFromString(u"{1acf1cbe-cd8e-4916-bbc8-31d2b25a8a6c}"), g);
    EXPECT_EQ(GuidToString(IID_IDispatch), u"{00020400-0000-0000-C000-000000000046}");
    for (const char16_t* bad :
         {u"", u"1ACF1CBE-CD8E-4916-BBC8-31D2B25A8A6C", u"{1ACF1CBE-CD8E-4916-BBC8-31D2B25A8A6}",
          u"{1ACF1CBE-CD8E-4916-BBC831D2B25A8A6C0}", u"{1ACF1CBE-CD8E-4916-BBC8-31D2B25A8A6G}"})
        EXPECT_FALSE(GuidFromString(bad))
            << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

// The embedded NUL shows that the length comes from the stored prefix and not from scanning for a
// terminator. Three characters give 6 bytes, held as a 32-bit count in the 4 bytes just before the
// returned pointer, and a terminator is still written at index 3.
TEST(Bstr, CountedWithPrefixAndTerminator) {
    const char16_t withNul[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(withNul, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix;
    // memcpy reads the prefix without assuming its alignment and without reading char16_t storage
    // through another pointer type.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);  // the byte length stands before the characters
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(BstrView(s), std::u16string_view(withNul, 3));  // embedded NULs are kept
    SysFreeString(s);

    EXPECT_EQ(SysStringLen(nullptr), 0u);  // a null string is the empty string
    EXPECT_EQ(BstrView(nullptr), u"");
    // Freeing null does nothing, and allocating from null returns null. An empty literal, by
    // contrast, gives a real allocation of length zero.
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

// Copy returns a separate allocation that the caller must free, so writing into it leaves the
// holder's text alone. Copy construction duplicates the string, and moving leaves the source
// holding null.
TEST(Bstr, HolderCopiesAreIndependent) {
    CBstr a(u"text");
    BSTR copy = a.Copy();
    ASSERT_NE(copy, a.Get());
    copy[0] = u'T';
    EXPECT_EQ(a.View(), u"text");
    SysFreeString(copy);
    CBstr b = a;
    EXPECT_NE(b.Get(), a.Get());
    CBstr c = std::move(a);
    EXPECT_EQ(c.View(), u"text");
    EXPECT_EQ(a.Get(), nullptr);
}

// VariantCopy duplicates the BSTR, so each variant frees its own string.
TEST(Variant, CopyAndClearOwnStringsAndReferences) {
    CVariant s = V::Text(u"abc");
    CVariant copy;
    ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
    EXPECT_NE(copy.bstrVal, s.bstrVal);
    EXPECT_EQ(BstrView(copy.bstrVal), u"abc");

    // By-reference forms are read through and own nothing.
    BSTR target = BstrFromText(u"ref");
    // A bare VARIANT instead of a CVariant, built by hand as a by-reference BSTR pointing at a
    // string the test owns.
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &target;
    CVariant deref;
    // VariantCopyInd follows the reference and produces a plain VT_BSTR with its own copy.
    // Clearing the by-reference variant must not free target, which is why the test can still read
    // target and then free it itself.
    ASSERT_EQ(VariantCopyInd(&deref, &ref), S_OK);
    EXPECT_EQ(deref.vt, VT_BSTR);
    EXPECT_NE(deref.bstrVal, target);
    EXPECT_EQ(VariantClear(&ref), S_OK);
    EXPECT_EQ(BstrView(target), u"ref");
    SysFreeString(target);

    VARIANT bad;
    VariantInit(&bad);
    bad.vt = 11;  // not a type this model carries
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(Variant, CoercionAsLateBindingDoesIt) {
    struct Case {
        const char* what;
        CVariant from;
        VARTYPE to;
        HRESULT hr;
        double number;             // expected numeric value when hr is S_OK and `to` is numeric
        std::u16string_view text;  // expected text when `to` is VT_BSTR
    };
    // The cases are grouped as follows. Integer range checks are at both I2 bounds. Reals round
    // half to even: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. Text is parsed with surrounding
    // spaces, a sign, an exponent or an &H prefix; &HFFFFFFFF gives -1 as an I4 because the value
    // is taken as a 32-bit pattern. Numbers are formatted back as text, with R4 shown to seven
    // significant digits and negative zero printed as 0. An empty source gives 0 or empty text but
    // cannot become an object.
    const Case cases[] = {
        {"I4 in I2 range", V::Long(1234), VT_I2, S_OK, 1234, {}},
        {"I4 above I2", V::Long(32768), VT_I2, DISP_E_OVERFLOW, 0, {}},
        {"I4 below I2", V::Long(-32769), VT_I2, DISP_E_OVERFLOW, 0, {}},
        {"I2 widens", V::Short(-7), VT_I4, S_OK, -7, {}},
        {"half rounds to even (down)", V::Double(2.5), VT_I4, S_OK, 2, {}},
        {"half rounds to even (up)", V::Double(3.5), VT_I2, S_OK, 4, {}},
        {"negative half", V::Single(-2.5f), VT_I4, S_OK, -2, {}},
        {"real beyond I4", V::Double(3e9), VT_I4, DISP_E_OVERFLOW, 0, {}},
        {"NaN to integer", V::Double(NAN), VT_I4, DISP_E_OVERFLOW, 0, {}},
        {"real beyond R4", V::Double(1e300), VT_R4, DISP_E_OVERFLOW, 0, {}},
        {"I4 to R4", V::Long(16777216), VT_R4, S_OK, 16777216, {}},
        {"number text", V::Text(u" 42 "), VT_I4, S_OK, 42, {}},
        {"signed real text", V::Text(u"-1.5e2"), VT_I2, S_OK, -150, {}},
        {"text rounds", V::Text(u"2.5"), VT_I4, S_OK, 2, {}},
        {"hexadecimal text", V::Text(u"&H1F"), VT_I4, S_OK, 31, {}},
        {"hex all ones", V::Text(u"&HFFFFFFFF"), VT_I4, S_OK, -1, {}},
        {"text to R4", V::Text(u"0.25"), VT_R4, S_OK, 0.25, {}},
        {"not a number", V::Text(u"12abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, {}},
        {"empty text", V::Text(u""), VT_I4, DISP_E_TYPEMISMATCH, 0, {}},
        {"lone sign", V::Text(u"-"), VT_I2, DISP_E_TYPEMISMATCH, 0, {}},
        {"exponent without digits", V::Text(u"1e"), VT_I4, DISP_E_TYPEMISMATCH, 0, {}},
        {"text beyond I2", V::Text(u"40000"), VT_I2, DISP_E_OVERFLOW, 0, {}},
        {"empty to number", CVariant(), VT_I4, S_OK, 0, {}},
        {"I4 to text", V::Long(-12), VT_BSTR, S_OK, 0, u"-12"},
        {"I2 to text", V::Short(7), VT_BSTR, S_OK, 0, u"7"},
        {"R4 to text", V::Single(16.0f), VT_BSTR, S_OK, 0, u"16"},
        {"R4 seven digits", V::Single(3.14159274f), VT_BSTR, S_OK, 0, u"3.141593"},
        {"R8 fraction", V::Double(0.1), VT_BSTR, S_OK, 0, u"0.1"},
        {"R8 large", V::Double(1e20), VT_BSTR, S_OK, 0, u"1E+20"},
        {"negative zero", V::Double(-0.0), VT_BSTR, S_OK, 0, u"0"},
        {"empty to text", CVariant(), VT_BSTR, S_OK, 0, u""},
        {"number to object", V::Long(1), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, {}},
        {"empty to object", CVariant(), VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, {}},
    };
    for (const Case& c : cases) {
        CVariant out;
        const HRESULT hr = VariantChangeType(&out, &c.from, 0, c.to);
        EXPECT_EQ(hr, c.hr) << c.what << ": " << StatusText(hr);
        // Both statuses are checked, so a case that succeeds or fails unexpectedly is reported by
        // the check above and then skipped. This avoids reading a union member of the wrong type.
        if (FAILED(hr) || FAILED(c.hr)) {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.what;  // a failed coercion leaves nothing behind
            continue;
        }
        ASSERT_EQ(out.vt, c.to) << c.what;
        switch (c.to) {
            case VT_I2:
                EXPECT_EQ(out.iVal, c.number) << c.what;
                break;
            case VT_I4:
                EXPECT_EQ(out.lVal, c.number) << c.what;
                break;
            case VT_R4:
                // The expected double is narrowed to float before comparing, and EXPECT_FLOAT_EQ
                // tolerates a few units in the last place.
                EXPECT_FLOAT_EQ(out.fltVal, static_cast<float>(c.number)) << c.what;
                break;
            case VT_BSTR:
                EXPECT_EQ(BstrView(out.bstrVal), c.text) << c.what;
                break;
            default:
                break;
        }
    }
}

// Here the source and destination are the same variant. The text "17" has to be released when it
// becomes an I2, and converting the I2 back has to produce fresh text.
TEST(Variant, CoercionInPlaceFreesTheOldValue) {
    CVariant v = V::Text(u"17");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 17);
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(v.bstrVal), u"17");
}

// Known statuses print as their name and hex code, and unknown ones as hex alone.
// HRESULT_FROM_WIN32 folds a nonzero Win32 code into 0x8007xxxx and maps zero to S_OK.
TEST(Status, TextNamesTheStatus) {
    EXPECT_EQ(StatusText(E_INVALIDARG), "E_INVALIDARG (0x80070057)");
    EXPECT_EQ(StatusText(DISP_E_TYPEMISMATCH), "DISP_E_TYPEMISMATCH (0x80020005)");
    EXPECT_EQ(StatusText(MakeStatus(0x80001234)), "0x80001234");
    EXPECT_EQ(HRESULT_FROM_WIN32(2), MakeStatus(0x80070002));
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}
