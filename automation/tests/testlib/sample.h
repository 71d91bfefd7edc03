// The automation library of the tests, QVAutoTest: a class with one member of every kind the
// suite's interfaces use, and a collection of items with a default item member.
#pragma once

#include <array>

#include "automation/dispatch.h"
#include "automation/server.h"

namespace qvautotest {

using namespace qv::com;

// Identifiers of the library, its three classes and their interfaces. Clients name each one by
// these values, so a value must not change once clients use it.
constexpr GUID LIBID_QVAutoTest{
    0x1ACF1CBE, 0xCD8E, 0x4916, {0xBB, 0xC8, 0x31, 0xD2, 0xB2, 0x5A, 0x8A, 0x6C}};
constexpr CLSID CLSID_Sample{
    0xBC7D55F8, 0x480F, 0x41F5, {0x96, 0xE9, 0x8A, 0x76, 0x38, 0xA2, 0xD3, 0x4E}};
constexpr IID IID_ISample{
    0x3EBCECCF, 0xD29A, 0x4166, {0xA8, 0xAB, 0xBD, 0xAC, 0xCD, 0x96, 0xBB, 0x5A}};
constexpr CLSID CLSID_Items{
    0x3183360B, 0x5E37, 0x4741, {0x8D, 0x51, 0xC4, 0xA9, 0xB7, 0x63, 0x5D, 0x43}};
constexpr IID IID_IItems{
    0xDC1DA156, 0xD3CE, 0x4F9B, {0xB4, 0xC3, 0xB6, 0x56, 0x28, 0x2A, 0xF1, 0x41}};
constexpr CLSID CLSID_Entry{
    0x8F191DD2, 0x86A3, 0x4D25, {0x9B, 0xD9, 0x44, 0x2F, 0xBE, 0xB8, 0x34, 0xD6}};
constexpr IID IID_IEntry{
    0xE5758895, 0x424B, 0x496D, {0x9B, 0x4E, 0x03, 0x9E, 0x1D, 0xB4, 0x15, 0x46}};

// The trailing numbers are the member ids that TypeInfoOf gives the dispatcher for each member.
struct IEntry : IDispatch {
    virtual HRESULT get_Name(BSTR* value) = 0;      // 1
    virtual HRESULT get_Position(LONG* value) = 0;  // 2
};

struct IItems : IDispatch {
    virtual HRESULT Item(LONG index, VARIANT* item) = 0;  // 0, the default member
    virtual HRESULT get_Count(LONG* value) = 0;           // 1
};

// Members come in getter/setter pairs, and each pair shares one id. The declaration order is the
// vtable order that callers built against this header depend on, so new members belong at the end.
struct ISample : IDispatch {
    virtual HRESULT get_Short(SHORT* value) = 0;  // 1
    virtual HRESULT put_Short(SHORT value) = 0;
    virtual HRESULT get_Long(LONG* value) = 0;  // 2
    virtual HRESULT put_Long(LONG value) = 0;
    virtual HRESULT get_Single(FLOAT* value) = 0;  // 3
    virtual HRESULT put_Single(FLOAT value) = 0;
    virtual HRESULT get_Text(BSTR* value) = 0;  // 4
    virtual HRESULT put_Text(BSTR value) = 0;
    virtual HRESULT get_Value(VARIANT* value) = 0;  // 5
    virtual HRESULT put_Value(VARIANT value) = 0;
    virtual HRESULT get_Peer(IDispatch** value) = 0;  // 6
    virtual HRESULT put_Peer(IDispatch* value) = 0;
    virtual HRESULT get_Calls(LONG* value) = 0;          // 7, read only
    virtual HRESULT Reset() = 0;                         // 8
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;  // 9
    virtual HRESULT Describe(BSTR prefix, SHORT count, FLOAT factor, BSTR* text) = 0;  // 10
    virtual HRESULT Fill(LONG count) = 0;                                              // 11
    virtual HRESULT Items(VARIANT* items) = 0;                                         // 12
};

// Each overload is chosen by the pointer's type alone. The definitions never read the argument, so
// a null pointer of the right type is enough.
const InterfaceDesc& TypeInfoOf(const IEntry*);
const InterfaceDesc& TypeInfoOf(const IItems*);
const InterfaceDesc& TypeInfoOf(const ISample*);

// Set is not part of IEntry, so automation clients can read an entry but not change it; CItems
// sets entries through Set.
class CEntry : public CDispatchObject<IEntry> {
public:
    HRESULT get_Name(BSTR* value) override;
    HRESULT get_Position(LONG* value) override;
    void Set(LONG position);

private:
    CBstr m_bstrName;
    LONG m_lPosition = 0;
};

// A fixed set of items, created with the collection; only the first Count are reachable.
class CItems : public CDispatchObject<IItems> {
public:
    // Upper bound for Fill; m_items has exactly this many slots.
    static constexpr LONG kCapacity = 8;
    CItems();
    HRESULT Item(LONG index, VARIANT* item) override;
    HRESULT get_Count(LONG* value) override;
    bool Fill(LONG count);

private:
    // All kCapacity entries live as long as the collection. m_lCount, from 0 to kCapacity, says
    // how many of them Item and Count expose.
    std::array<CRef<CEntry>, kCapacity> m_items;
    LONG m_lCount = 0;
};

class CSample : public CDispatchObject<ISample> {
public:
    CSample();
    ~CSample() override;
    HRESULT get_Short(SHORT* value) override;
    HRESULT put_Short(SHORT value) override;
    HRESULT get_Long(LONG* value) override;
    HRESULT put_Long(LONG value) override;
    HRESULT get_Single(FLOAT* value) override;
    HRESULT put_Single(FLOAT value) override;
    HRESULT get_Text(BSTR* value) override;
    HRESULT put_Text(BSTR value) override;
    HRESULT get_Value(VARIANT* value) override;
    HRESULT put_Value(VARIANT value) override;
    HRESULT get_Peer(IDispatch** value) override;
    HRESULT put_Peer(IDispatch* value) override;
    HRESULT get_Calls(LONG* value) override;
    HRESULT Reset() override;
    HRESULT Add(LONG a, LONG b, LONG* sum) override;
    HRESULT Describe(BSTR prefix, SHORT count, FLOAT factor, BSTR* text) override;
    HRESULT Fill(LONG count) override;
    HRESULT Items(VARIANT* items) override;

private:
    SHORT m_sShort = 0;
    LONG m_lLong = 0;
    FLOAT m_fSingle = 0;
    CBstr m_bstrText;
    // Holds the value that put_Value copied in, with any by-reference argument already followed to
    // its target.
    CVariant m_varValue;
    // Null until put_Peer sets it; Reset makes it null again.
    CRef<IDispatch> m_pPeer;
    // Counts calls of Reset, Add, Describe, Fill and Items only; property reads and writes leave
    // it unchanged.
    LONG m_lCalls = 0;
    // Set in the constructor and never replaced, so Items always returns the same collection.
    CRef<CItems> m_pItems;
};

// The size 3 must agree with the definition in sample.cpp.
extern const ClassDesc kClasses[3];
extern const LibraryDesc kLibrary;

}  // namespace qvautotest
