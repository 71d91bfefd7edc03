/*
 * Builds the dispatch tables of the four interfaces and the Refresh and getter bodies of the
 * automation classes. Each Refresh asks the object's ISystemQueries for one reading. It reduces
 * that reading to plain numbers or formatted text and stores them in the object, so the getters
 * only return what the last Refresh kept. The two memory interfaces share one member list. Each
 * table is built once, on its first lookup, and reused after that.
 */
#include "sysinfo.h"

#include <cstdio>

#include "identifiers.h"
#include "platform/text.h"

namespace qv::sysinfo {

namespace {

// Dispatch ids follow the slot numbers declared in IMemoryFigures, so Total is id 4 on both memory
// classes. Reordering this list without the interface changes what each id invokes.
std::vector<MemberDesc> MemoryMembers() {
    using F = IMemoryFigures;
    return {
        PropGet<&F::get_Loaded>(1, u"Loaded"),
        Method<&F::Refresh>(2, u"Refresh"),
        PropGet<&F::get_InUse>(3, u"InUse"),
        PropGet<&F::get_Total>(4, u"Total"),
        PropGet<&F::get_Available>(5, u"Available"),
        PropGet<&F::get_TotalMB>(6, u"TotalMB"),
        PropGet<&F::get_InUseMB>(7, u"InUseMB"),
        PropGet<&F::get_AvailableMB>(8, u"AvailableMB"),
        PropGet<&F::get_TotalKB>(9, u"TotalKB"),
        PropGet<&F::get_InUseKB>(10, u"InUseKB"),
        PropGet<&F::get_AvailableKB>(11, u"AvailableKB"),
    };
}

// Narrow text in a buffer of the size the values were always formatted into, then widened.
template <size_t N>
std::u16string Formatted(const char* format, auto... args) {
    // snprintf writes at most N-1 characters plus the terminator, so longer text is cut. With N =
    // 50, a 60-character system name keeps 49 characters, as the tests expect.
    char buffer[N] = {};
    std::snprintf(buffer, sizeof buffer, format, args...);
    return text::Utf8ToUtf16(buffer);
}

}  // namespace

const InterfaceDesc& TypeInfoOf(const IPhysicalMemory*) {
    // A function-local static is built on the first call and returned by reference on every later
    // call, so callers may keep the reference.
    static const InterfaceDesc desc(IID_IPhysicalMemory, u"IPhysicalMemory", MemoryMembers());
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IMemoryStorage*) {
    static const InterfaceDesc desc(IID_IMemoryStorage, u"IMemoryStorage", MemoryMembers());
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IBattery*) {
    using I = IBattery;
    static const InterfaceDesc desc(
        IID_IBattery, u"IBattery",
        {
            PropGet<&I::get_BatteryLifeTimePercent>(1, u"BatteryLifeTimePercent"),
            Method<&I::Refresh>(2, u"Refresh"),
            PropGet<&I::get_LifeTime>(3, u"LifeTime"),
        });
    return desc;
}

const InterfaceDesc& TypeInfoOf(const IGeneral*) {
    using I = IGeneral;
    static const InterfaceDesc desc(IID_IGeneral, u"IGeneral",
                                    {
                                        Method<&I::Refresh>(1, u"Refresh"),
                                        PropGet<&I::get_ProcessorType>(2, u"ProcessorType"),
                                        PropGet<&I::get_OSVersion>(3, u"OSVersion"),
                                        PropGet<&I::get_ScreenDimensions>(4, u"ScreenDimensions"),
                                    });
    return desc;
}

HRESULT CPhysicalMemory::Refresh() {
    // A failed query (an empty optional) falls back to a default-constructed record, and the tests
    // show that every figure then reads 0. The load is the platform's own percentage and is not
    // recomputed from the byte counts.
    const auto status = m_queries.GlobalMemoryStatus().value_or(system::MemoryStatus{});
    Keep(static_cast<SHORT>(status.loadPercent & 0xFFFF), status.totalBytes, status.availableBytes);
    return S_OK;
}

// Example: 4096 KB total and 2047 KB in use give 204700 / 4096 = 49, truncated. A 1000-byte store
// has 0 whole kilobytes and returns 0.
SHORT StoreLoad(uint64_t total, uint64_t inUse) {
    const uint64_t totalKb = total >> 10;
    if (totalKb == 0) return 0;
    return static_cast<SHORT>(((inUse >> 10) * 100 / totalKb) & 0xFFFF);
}

HRESULT CMemoryStorage::Refresh() {
    const auto store = m_queries.ObjectStoreInformation().value_or(system::StoreInfo{});
    // Guards against a free count above the size, which would wrap the unsigned subtraction.
    const uint64_t inUse =
        store.sizeBytes > store.freeBytes ? store.sizeBytes - store.freeBytes : 0;
    Keep(StoreLoad(store.sizeBytes, inUse), store.sizeBytes, store.freeBytes);
    return S_OK;
}

HRESULT CBattery::get_BatteryLifeTimePercent(SHORT* value) {
    return ReturnValue(value, m_nLifePercent);
}

HRESULT CBattery::Refresh() {
    const system::PowerStatus power = m_queries.ExtendedPowerStatus();
    m_nLifePercent = power.batteryLifePercent;
    // A full battery has no remaining time yet to tell; its full life time is what it holds.
    const uint32_t seconds =
        power.batteryLifePercent == 100 ? power.batteryFullLifeTime : power.batteryLifeTime;
    // The unsigned seconds are read as signed 32-bit. The tests' unknown life time therefore
    // prints as -1, while 2147483647 prints unchanged, and 16 bytes hold any such number.
    m_bstrLifeTime = CBstr(Formatted<16>("%ld", static_cast<long>(static_cast<int32_t>(seconds))));
    return S_OK;
}

HRESULT CBattery::get_LifeTime(BSTR* value) {
    return ReturnCopy(m_bstrLifeTime, value);
}

const char* ProcessorText(uint32_t processorType) {
    struct Entry {
        uint32_t code;
        const char* text;
    };
    static constexpr Entry kNames[] = {
        {system::PROCESSOR_INTEL_386, "INTEL 386"},
        {system::PROCESSOR_PPC_403, "PPC 403"},
        {system::PROCESSOR_INTEL_486, "INTEL 486"},
        {system::PROCESSOR_INTEL_PENTIUM, "INTEL PENTIUM"},
        {system::PROCESSOR_ARM720, "ARM720"},
        {system::PROCESSOR_ARM820, "ARM820"},
        {system::PROCESSOR_ARM920, "ARM920"},
        {system::PROCESSOR_STRONGARM, "STRONGARM (Compatible)"},
        {system::PROCESSOR_MIPS_R4000, "MIPS R4000"},
        {system::PROCESSOR_HITACHI_SH3, "HITACHI SH3"},
        {system::PROCESSOR_HITACHI_SH4, "HITACHI SH4"},
        {system::PROCESSOR_ARM_7TDMI, "ARM 7TDMI"},
    };
    // A linear scan where the first matching code wins. The returned texts are string literals, so
    // the pointer stays valid after the call.
    for (const Entry& e : kNames)
        if (e.code == processorType) return e.text;
    return "UNKNOWN";
}

HRESULT CGeneral::Refresh() {
    // Every Refresh queries processor, version and screen afresh and replaces all three texts,
    // each cut to 49 characters by the 50-byte buffer.
    m_bstrProcessorType = CBstr(Formatted<50>("%s", ProcessorText(m_queries.ProcessorType())));
    // With a failed version query the default record is formatted, which the tests show as "Linux
    // 0.0 (Build 0)".
    const auto version = m_queries.Version().value_or(system::VersionInfo{});
    m_bstrOSVersion = CBstr(Formatted<50>(
        "%s %d.%d (Build %ld)", version.systemName.c_str(), static_cast<int>(version.major),
        static_cast<int>(version.minor), static_cast<long>(version.build)));
    const system::ScreenSize screen = m_queries.ScreenMetrics();
    m_bstrScreenDimensions = CBstr(Formatted<50>("%d x %d pixels", static_cast<int>(screen.width),
                                                 static_cast<int>(screen.height)));
    return S_OK;
}

HRESULT CGeneral::get_ProcessorType(BSTR* value) {
    return ReturnCopy(m_bstrProcessorType, value);
}
HRESULT CGeneral::get_OSVersion(BSTR* value) {
    return ReturnCopy(m_bstrOSVersion, value);
}
HRESULT CGeneral::get_ScreenDimensions(BSTR* value) {
    return ReturnCopy(m_bstrScreenDimensions, value);
}

}  // namespace qv::sysinfo
