/*
 * Builds the type descriptions, the object code and the class table of the QVAutoTest automation
 * library. Each TypeInfoOf overload returns a function-local static InterfaceDesc. It binds member
 * ids and names to member function pointers, and a property's getter and setter share one id.
 * CSample creates one CItems in its constructor, and CItems creates a fixed array of CEntry
 * objects up front; Fill renumbers the first count entries and sets how many Item can reach.
 * Reset, Add, Describe, Fill and Items bump a call counter that the read-only Calls property
 * reports, and kLibrary lists the three classes through kClasses.
 */
#include "sample.h"

#include "platform/text.h"

namespace qvautotest {

const InterfaceDesc& TypeInfoOf(const IEntry*) {
    // Built once, on the first call, and returned by reference, so every caller shares one
    // description.
    static const InterfaceDesc desc(IID_IEntry, u"IEntry",
                                    {
                                        PropGet<&IEntry::get_Name>(1, u"Name"),
                                        PropGet<&IEntry::get_Position>(2, u"Position"),
                                    });
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IItems*) {
    // Item has id 0, DISPID_VALUE in automation, which is the member used when a caller names
    // none.
    static const InterfaceDesc desc(IID_IItems, u"IItems",
                                    {
                                        Method<&IItems::Item>(0, u"Item"),
                                        PropGet<&IItems::get_Count>(1, u"Count"),
                                    });
    return desc;
}

const InterfaceDesc& TypeInfoOf(const ISample*) {
    // Each read-write property appears twice under one id, once as PropGet and once as PropPut.
    // Calls has only a PropGet, so it cannot be written through the dispatcher.
    static const InterfaceDesc desc(IID_ISample, u"ISample",
                                    {
                                        PropGet<&ISample::get_Short>(1, u"Short"),
                                        PropPut<&ISample::put_Short>(1, u"Short"),
                                        PropGet<&ISample::get_Long>(2, u"Long"),
                                        PropPut<&ISample::put_Long>(2, u"Long"),
                                        PropGet<&ISample::get_Single>(3, u"Single"),
                                        PropPut<&ISample::put_Single>(3, u"Single"),
                                        PropGet<&ISample::get_Text>(4, u"Text"),
                                        PropPut<&ISample::put_Text>(4, u"Text"),
                                        PropGet<&ISample::get_Value>(5, u"Value"),
                                        PropPut<&ISample::put_Value>(5, u"Value"),
                                        PropGet<&ISample::get_Peer>(6, u"Peer"),
                                        PropPut<&ISample::put_Peer>(6, u"Peer"),
                                        PropGet<&ISample::get_Calls>(7, u"Calls"),
                                        Method<&ISample::Reset>(8, u"Reset"),
                                        Method<&ISample::Add>(9, u"Add"),
                                        Method<&ISample::Describe>(10, u"Describe"),
                                        Method<&ISample::Fill>(11, u"Fill"),
                                        Method<&ISample::Items>(12, u"Items"),
                                    });
    return desc;
}

// --- CEntry ---

HRESULT CEntry::get_Name(BSTR* value) {
    return ReturnCopy(m_bstrName, value);
}

HRESULT CEntry::get_Position(LONG* value) {
    return ReturnValue(value, m_lPosition);
}

// Position and name stay in step: Set(3) stores 3 and the name "Entry 3".
void CEntry::Set(LONG position) {
    m_lPosition = position;
    m_bstrName = CBstr(qv::text::Format("Entry %d", position));
}

// --- CItems ---

CItems::CItems() {
    // Every slot of the fixed array gets an entry here, so Item and Fill never meet an empty slot.
    // Later fills reuse these entries rather than create new ones.
    for (auto& item : m_items) item = MakeObject<CEntry>();
}

HRESULT CItems::Item(LONG index, VARIANT* item) {
    if (!item) return E_POINTER;
    // Only indices below the current count are reachable, not the whole capacity. After Fill(3),
    // Item(2) works, but Item(3) returns E_INVALIDARG even though slot 3 holds an entry.
    if (index < 0 || index >= m_lCount) return E_INVALIDARG;
    return ReturnObject(m_items[static_cast<size_t>(index)].Get(), item);
}

HRESULT CItems::get_Count(LONG* value) {
    return ReturnValue(value, m_lCount);
}

bool CItems::Fill(LONG count) {
    // Rejects negative counts and counts above kCapacity (8) before touching any entry, so a
    // failed fill leaves the old count and entries as they were; Fill(0) just empties the
    // reachable range.
    if (count < 0 || count > kCapacity) return false;
    // Only the first count entries are renumbered. Entries beyond them keep whatever position an
    // earlier, larger fill gave them, but Item cannot reach them.
    for (LONG i = 0; i < count; ++i) m_items[static_cast<size_t>(i)]->Set(i);
    m_lCount = count;
    return true;
}

// --- CSample ---

CSample::CSample() : m_pItems(MakeObject<CItems>()) {}
CSample::~CSample() = default;

HRESULT CSample::get_Short(SHORT* value) {
    return ReturnValue(value, m_sShort);
}

HRESULT CSample::put_Short(SHORT value) {
    m_sShort = value;
    return S_OK;
}

HRESULT CSample::get_Long(LONG* value) {
    return ReturnValue(value, m_lLong);
}

HRESULT CSample::put_Long(LONG value) {
    m_lLong = value;
    return S_OK;
}

HRESULT CSample::get_Single(FLOAT* value) {
    return ReturnValue(value, m_fSingle);
}

HRESULT CSample::put_Single(FLOAT value) {
    m_fSingle = value;
    return S_OK;
}

HRESULT CSample::get_Text(BSTR* value) {
    return ReturnCopy(m_bstrText, value);
}

HRESULT CSample::put_Text(BSTR value) {
    // Stores a new string built from the caller's BSTR, not the BSTR itself, since the caller
    // keeps ownership of an in parameter.
    m_bstrText = CBstr(BstrView(value));
    return S_OK;
}

HRESULT CSample::get_Value(VARIANT* value) {
    if (!value) return E_POINTER;
    // VariantCopy expects an initialised destination, so the out VARIANT is made empty first; if
    // the copy fails, its error is returned.
    VariantInit(value);
    return VariantCopy(value, &m_varValue);
}

HRESULT CSample::put_Value(VARIANT value) {
    CVariant copy;
    // VariantCopyInd follows a by-reference VARIANT to its target, so a VT_BYREF argument is
    // stored as its value, not as a pointer into the caller's memory. On failure m_varValue is
    // left unchanged.
    const HRESULT hr = VariantCopyInd(&copy, &value);
    if (FAILED(hr)) return hr;
    m_varValue = copy;
    return S_OK;
}

HRESULT CSample::get_Peer(IDispatch** value) {
    // Copies m_pPeer into a temporary CRef and detaches it, so the reference that copy holds
    // passes to the caller instead of ending with the temporary.
    if (!value) return E_POINTER;
    *value = CRef<IDispatch>(m_pPeer).Detach();
    return S_OK;
}

HRESULT CSample::put_Peer(IDispatch* value) {
    m_pPeer = CRef<IDispatch>(value);
    return S_OK;
}

HRESULT CSample::get_Calls(LONG* value) {
    return ReturnValue(value, m_lCalls);
}

HRESULT CSample::Reset() {
    // Reset counts as a call itself, so afterwards Calls is one higher, not zero.
    ++m_lCalls;
    m_sShort = 0;
    m_lLong = 0;
    m_fSingle = 0;
    m_bstrText = CBstr();
    m_varValue = CVariant();
    m_pPeer = CRef<IDispatch>();
    // Sets the count to zero, so no item is reachable; the entries are kept for the next Fill.
    m_pItems->Fill(0);
    return S_OK;
}

HRESULT CSample::Add(LONG a, LONG b, LONG* sum) {
    if (!sum) return E_POINTER;
    ++m_lCalls;
    *sum = static_cast<LONG>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    return S_OK;
}

HRESULT CSample::Describe(BSTR prefix, SHORT count, FLOAT factor, BSTR* text) {
    if (!text) return E_POINTER;
    ++m_lCalls;
    // The prefix is converted to UTF-8 for Format. Describe(u"ab", 3, 1.5) gives "ab|3|1.50", and
    // the factor always has two decimals.
    const std::string p = qv::text::Utf16ToUtf8(BstrView(prefix));
    *text = BstrFromText(qv::text::Format("%s|%d|%.2f", p.c_str(), count, factor));
    return S_OK;
}

HRESULT CSample::Fill(LONG count) {
    ++m_lCalls;
    // The collection's bool becomes E_INVALIDARG. A rejected count still adds to Calls, because
    // the counter is bumped first.
    return m_pItems->Fill(count) ? S_OK : E_INVALIDARG;
}

HRESULT CSample::Items(VARIANT* items) {
    ++m_lCalls;
    // Returns the same collection on every call, so a later Fill is visible through items fetched
    // earlier.
    return ReturnObject(m_pItems.Get(), items);
}

// The three classes that kLibrary lists; the size must match the extern declaration in sample.h.
const ClassDesc kClasses[3] = {
    ClassOf<CSample>(CLSID_Sample, u"Sample"),
    ClassOf<CItems>(CLSID_Items, u"Items"),
    ClassOf<CEntry>(CLSID_Entry, u"Entry"),
};
const LibraryDesc kLibrary{LIBID_QVAutoTest, u"QVAutoTest", kClasses};

}  // namespace qvautotest
