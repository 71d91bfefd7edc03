// The four views over readings the test chooses, called as the script host calls them: names
// looked up, then members invoked by dispatch identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/dispatch.h"
#include "automation/server.h"
#include "identifiers.h"
#include "platform/text.h"
#include "qvtest/system.h"
#include "sysinfo.h"

using namespace qv::com;
using namespace qv::sysinfo;
namespace sys = qv::system;

namespace {

// Binary units make expected figures exact powers of two, for example 16 * kMiB = 16777216.
constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

// Looks a name up the way the script host does, one name at a time. On failure, whatever id holds
// is discarded and DISPID_UNKNOWN is returned, which no member uses.
DISPID IdOf(IDispatch* object, std::u16string name) {
    LPOLESTR names[] = {name.data()};
    DISPID id = 12345;
    return SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) ? id : DISPID_UNKNOWN;
}

// Invokes with no arguments and expects S_OK. An unknown name arrives as DISPID_UNKNOWN and fails
// here, with the member's name in the message.
CVariant Invoke(IDispatch* object, const std::u16string& name, WORD flags) {
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    CVariant result;
    EXPECT_EQ(
        object->Invoke(IdOf(object, name), IID_NULL, 0, flags, &params, &result, nullptr, nullptr),
        S_OK)
        << qv::text::Utf16ToUtf8(name);
    return result;
}
CVariant Get(IDispatch* object, const std::u16string& name) {
    return Invoke(object, name, DISPATCH_PROPERTYGET);
}
void Refresh(IDispatch* object) {
    Invoke(object, u"Refresh", DISPATCH_METHOD);
}

// The typed getters also check the VARIANT type, so a property that returns the right number in
// the wrong type still fails.
SHORT Short(IDispatch* o, const std::u16string& name) {
    const CVariant v = Get(o, name);
    EXPECT_EQ(v.vt, VT_I2);
    return v.iVal;
}
LONG Long(IDispatch* o, const std::u16string& name) {
    const CVariant v = Get(o, name);
    EXPECT_EQ(v.vt, VT_I4);
    return v.lVal;
}
FLOAT Single(IDispatch* o, const std::u16string& name) {
    const CVariant v = Get(o, name);
    EXPECT_EQ(v.vt, VT_R4);
    return v.fltVal;
}
// An empty text must still come back as a BSTR, not as a null pointer.
std::string Text(IDispatch* o, const std::u16string& name) {
    const CVariant v = Get(o, name);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_NE(v.bstrVal, nullptr);
    return qv::text::Utf16ToUtf8(BstrView(v.bstrVal));
}

// TearDown requires the module's live-object count to be 0. Every reference a test makes must
// therefore be released by the end of the test body, where its locals go out of scope.
class SysInfo : public ::testing::Test {
protected:
    template <class T>
    CRef<IDispatch> Make() {
        // The object is built over the fake, so every query it makes reads the fake's fields and
        // counts in fake.calls. The class reference is dropped on return, leaving only the
        // IDispatch one.
        CRef<T> object = MakeObject<T>(fake);
        EXPECT_TRUE(object);
        CRef<IDispatch> dispatch;
        EXPECT_EQ(object->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);
        return dispatch;
    }
    void TearDown() override { EXPECT_EQ(module::Objects(), 0) << "an object was not released"; }

    qvtest::FakeSystem fake;
};

}  // namespace

TEST_F(SysInfo, MembersAnswerTheirNamesAndIdentifiers) {
    struct Case {
        std::u16string name;
        DISPID id;
    };
    const std::vector<Case> memory = {
        {u"Loaded", 1},    {u"Refresh", 2},  {u"InUse", 3},        {u"Total", 4},
        {u"Available", 5}, {u"TotalMB", 6},  {u"InUseMB", 7},      {u"AvailableMB", 8},
        {u"TotalKB", 9},   {u"InUseKB", 10}, {u"AvailableKB", 11},
    };
    const std::vector<Case> battery = {
        {u"BatteryLifeTimePercent", 1}, {u"Refresh", 2}, {u"LifeTime", 3}};
    const std::vector<Case> general = {
        {u"Refresh", 1}, {u"ProcessorType", 2}, {u"OSVersion", 3}, {u"ScreenDimensions", 4}};
    // Both memory classes are checked against the same table because they share one member list.
    // On every class a name that is no member must give DISPID_UNKNOWN, and the class's own
    // interface must be answered.
    const struct {
        CRef<IDispatch> object;
        IID iid;
        const std::vector<Case>& members;
    } objects[] = {
        {Make<CPhysicalMemory>(), IID_IPhysicalMemory, memory},
        {Make<CMemoryStorage>(), IID_IMemoryStorage, memory},
        {Make<CBattery>(), IID_IBattery, battery},
        {Make<CGeneral>(), IID_IGeneral, general},
    };
    for (const auto& o : objects) {
        for (const Case& c : o.members)
            EXPECT_EQ(IdOf(o.object.Get(), c.name), c.id) << qv::text::Utf16ToUtf8(c.name);
        EXPECT_EQ(IdOf(o.object.Get(), u"Nothing"), DISPID_UNKNOWN);
        CRef<IUnknown> own;
        EXPECT_EQ(o.object->QueryInterface(o.iid, own.ReceiveVoid()), S_OK);
    }
    // Identical members do not make the interfaces interchangeable: PhysicalMemory refuses
    // IMemoryStorage.
    CRef<IUnknown> other;
    EXPECT_EQ(objects[0].object->QueryInterface(IID_IMemoryStorage, other.ReceiveVoid()),
              E_NOINTERFACE);
}

// The fake holds non-zero readings, yet no Refresh is made. Every figure must still be 0 or empty,
// and fake.calls at 0 shows that neither construction nor the getters queried the system.
TEST_F(SysInfo, NothingIsReadBeforeTheFirstRefresh) {
    fake.memory = sys::MemoryStatus{50, 64 * kMiB, 32 * kMiB};
    fake.store = sys::StoreInfo{16 * kMiB, 4 * kMiB};
    fake.power.batteryLifePercent = 80;
    fake.processor = sys::PROCESSOR_STRONGARM;
    fake.version = sys::VersionInfo{"Linux", 6, 1, 0};
    fake.screen = {240, 320};
    for (const auto& o : {Make<CPhysicalMemory>(), Make<CMemoryStorage>()}) {
        EXPECT_EQ(Short(o.Get(), u"Loaded"), 0);
        for (const char16_t* name : {u"Total", u"InUse", u"Available"})
            EXPECT_EQ(Long(o.Get(), name), 0);
        for (const char16_t* name :
             {u"TotalMB", u"InUseMB", u"AvailableMB", u"TotalKB", u"InUseKB", u"AvailableKB"})
            EXPECT_EQ(Single(o.Get(), name), 0.0f);
    }
    const auto battery = Make<CBattery>();
    EXPECT_EQ(Short(battery.Get(), u"BatteryLifeTimePercent"), 0);
    EXPECT_EQ(Text(battery.Get(), u"LifeTime"), "");
    const auto general = Make<CGeneral>();
    for (const char16_t* name : {u"ProcessorType", u"OSVersion", u"ScreenDimensions"})
        EXPECT_EQ(Text(general.Get(), name), "");
    EXPECT_EQ(fake.calls, 0);
}

// One object is refreshed with each case in turn, so every case also checks that Refresh replaces
// all figures of the one before. First case: 16 MiB size and 4 MiB free give 12 MiB in use and a
// load of 12288 * 100 / 16384 = 75.
TEST_F(SysInfo, StoreFigures) {
    struct Case {
        uint64_t size, free;
        SHORT load;
        LONG total, inUse, available;
        FLOAT totalMB, inUseKB, availableKB;
    } cases[] = {
        {16 * kMiB, 4 * kMiB, 75, 16777216, 12582912, 4194304, 16.0f, 12288.0f, 4096.0f},
        // 2047 KB in use of 4096 KB: truncated, not rounded.
        {4096 * kKiB, 2049 * kKiB, 49, 4194304, 2096128, 2098176, 4.0f, 2047.0f, 2049.0f},
        // Bytes below a whole kilobyte do not count towards the load.
        {4096 * kKiB + 1023, 2049 * kKiB, 49, 4195327, 2097151, 2098176, 4195327.0f / kMiB,
         2097151.0f / kKiB, 2049.0f},
        {0, 0, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f},
        // Smaller than a kilobyte: no division by zero, no load.
        {1000, 10, 0, 1000, 990, 10, 1000.0f / kMiB, 990.0f / kKiB, 10.0f / kKiB},
        {8 * kMiB, 8 * kMiB, 0, 8388608, 0, 8388608, 8.0f, 0.0f, 8192.0f},
        {8 * kMiB, 0, 100, 8388608, 8388608, 0, 8.0f, 8192.0f, 0.0f},
        // Above 4 GiB the byte properties saturate; the load and the units stay right.
        {250 * kGiB, 50 * kGiB, 80, INT32_MAX, INT32_MAX, INT32_MAX, 256000.0f, 200.0f * kMiB,
         50.0f * kMiB},
        {3 * kGiB, 2 * kGiB, 33, INT32_MAX, 1073741824, INT32_MAX, 3072.0f, 1048576.0f, 2097152.0f},
    };
    // In the last case, 1 GiB in use fits in an I4, while the 3 GiB total and the 2 GiB available
    // (2147483648, one above INT32_MAX) saturate. The load is 1048576 * 100 / 3145728 = 33.
    const auto store = Make<CMemoryStorage>();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.free));
        fake.store = sys::StoreInfo{c.size, c.free};
        Refresh(store.Get());
        EXPECT_EQ(Short(store.Get(), u"Loaded"), c.load);
        EXPECT_EQ(Long(store.Get(), u"Total"), c.total);
        EXPECT_EQ(Long(store.Get(), u"InUse"), c.inUse);
        EXPECT_EQ(Long(store.Get(), u"Available"), c.available);
        EXPECT_EQ(Single(store.Get(), u"TotalMB"), c.totalMB);
        EXPECT_EQ(Single(store.Get(), u"InUseKB"), c.inUseKB);
        EXPECT_EQ(Single(store.Get(), u"AvailableKB"), c.availableKB);
    }
}

TEST_F(SysInfo, MemoryFigures) {
    const auto memory = Make<CPhysicalMemory>();
    // 24 GiB, 20 GiB of it available: the load is the platform's, the units whole.
    fake.memory = sys::MemoryStatus{16, 24 * kGiB, 20 * kGiB};
    // The load is taken as the platform reports it (16), not computed. The 24 GiB, the 20 GiB and
    // the 4 GiB in use all exceed INT32_MAX and saturate, while the float units stay exact.
    Refresh(memory.Get());
    EXPECT_EQ(Short(memory.Get(), u"Loaded"), 16);
    EXPECT_EQ(Long(memory.Get(), u"Total"), INT32_MAX);
    EXPECT_EQ(Long(memory.Get(), u"Available"), INT32_MAX);
    EXPECT_EQ(Long(memory.Get(), u"InUse"), INT32_MAX);
    EXPECT_EQ(Single(memory.Get(), u"TotalMB"), 24576.0f);
    EXPECT_EQ(Single(memory.Get(), u"AvailableMB"), 20480.0f);
    EXPECT_EQ(Single(memory.Get(), u"InUseMB"), 4096.0f);
    EXPECT_EQ(Single(memory.Get(), u"TotalKB"), 24.0f * kMiB);
    EXPECT_EQ(Single(memory.Get(), u"InUseKB"), 4.0f * kMiB);

    fake.memory = sys::MemoryStatus{75, 16 * kMiB, 4 * kMiB};
    Refresh(memory.Get());
    EXPECT_EQ(Short(memory.Get(), u"Loaded"), 75);
    EXPECT_EQ(Long(memory.Get(), u"Total"), 16777216);
    EXPECT_EQ(Long(memory.Get(), u"InUse"), 12582912);
    EXPECT_EQ(Single(memory.Get(), u"TotalMB"), 16.0f);
    EXPECT_EQ(Single(memory.Get(), u"AvailableKB"), 4096.0f);
    // Only the float's own precision limits the units, no rounding to decimals.
    fake.memory = sys::MemoryStatus{0, 1536 * kKiB + 1, 0};
    Refresh(memory.Get());
    // 1536 KiB + 1 byte = 1572865 is exact in a float, and scaling by a power of two keeps it
    // exact, so TotalKB is 1536 + 1/1024.
    EXPECT_EQ(Single(memory.Get(), u"TotalMB"), static_cast<float>(1536 * kKiB + 1) * 0x1p-20f);
    EXPECT_EQ(Single(memory.Get(), u"TotalKB"), 1536.0009765625f);

    // A failed query leaves the cleared record: every figure 0.
    fake.memory.reset();
    // reset() empties the optional, so the memory query fails.
    Refresh(memory.Get());
    EXPECT_EQ(Short(memory.Get(), u"Loaded"), 0);
    EXPECT_EQ(Long(memory.Get(), u"Total"), 0);
    EXPECT_EQ(Single(memory.Get(), u"InUseMB"), 0.0f);
}

// Cases run in order on one object. A percentage of 100 picks the full life time and any other
// value picks the remaining one, so 100 with an unknown full life time still prints -1.
TEST_F(SysInfo, BatteryLifeTime) {
    struct Case {
        uint8_t percent;
        uint32_t remaining, full;
        SHORT shownPercent;
        const char* lifeTime;
    } cases[] = {
        {100, 3600, 7200, 100, "7200"},  // full: its full life time
        {99, 3600, 7200, 99, "3600"},    // otherwise what remains
        {0, 12, 7200, 0, "12"},
        {sys::kUnknownPercent, sys::kUnknownLifeTime, sys::kUnknownLifeTime, 255, "-1"},
        {100, 3600, sys::kUnknownLifeTime, 100, "-1"},
        {50, 2147483647, 0, 50, "2147483647"},
    };
    const auto battery = Make<CBattery>();
    for (const Case& c : cases) {
        fake.power = sys::PowerStatus{c.percent, c.remaining, c.full};
        Refresh(battery.Get());
        EXPECT_EQ(Short(battery.Get(), u"BatteryLifeTimePercent"), c.shownPercent);
        EXPECT_EQ(Text(battery.Get(), u"LifeTime"), c.lifeTime) << int(c.percent);
    }
}

// Each code is refreshed into the same object, replacing the processor text each time. Codes
// absent from the table, 0 included, give UNKNOWN.
TEST_F(SysInfo, GeneralTexts) {
    struct Case {
        uint32_t processor;
        const char* text;
    } processors[] = {
        {386, "INTEL 386"},     {403, "PPC 403"},
        {486, "INTEL 486"},     {586, "INTEL PENTIUM"},
        {1824, "ARM720"},       {2080, "ARM820"},
        {2336, "ARM920"},       {2577, "STRONGARM (Compatible)"},
        {4000, "MIPS R4000"},   {10003, "HITACHI SH3"},
        {10005, "HITACHI SH4"}, {70001, "ARM 7TDMI"},
        {5000, "UNKNOWN"},      {0, "UNKNOWN"},
        {8664, "UNKNOWN"},
    };
    const auto general = Make<CGeneral>();
    fake.version = sys::VersionInfo{"Linux", 6, 1, 0};
    fake.screen = {240, 320};
    for (const Case& c : processors) {
        fake.processor = c.processor;
        Refresh(general.Get());
        EXPECT_EQ(Text(general.Get(), u"ProcessorType"), c.text) << c.processor;
    }
    EXPECT_EQ(Text(general.Get(), u"OSVersion"), "Linux 6.1 (Build 0)");
    EXPECT_EQ(Text(general.Get(), u"ScreenDimensions"), "240 x 320 pixels");

    // No desktop and a failed version query: what the cleared records give.
    fake.version.reset();
    // An empty screen record gives a zero-sized screen.
    fake.screen = {};
    Refresh(general.Get());
    EXPECT_EQ(Text(general.Get(), u"OSVersion"), "Linux 0.0 (Build 0)");
    EXPECT_EQ(Text(general.Get(), u"ScreenDimensions"), "0 x 0 pixels");

    // The texts keep to the buffer they were always formatted into.
    fake.version = sys::VersionInfo{std::string(60, 'x'), 6, 18, 44};
    Refresh(general.Get());
    EXPECT_EQ(Text(general.Get(), u"OSVersion"), std::string(49, 'x'));
}

// The fake is changed after Refresh, yet the getters must still show the old reading and make no
// query, as the unchanged call count proves.
TEST_F(SysInfo, PropertiesKeepTheLastReadingUntilTheNextRefresh) {
    const auto general = Make<CGeneral>();
    const auto store = Make<CMemoryStorage>();
    fake.processor = 2577;
    fake.store = sys::StoreInfo{16 * kMiB, 4 * kMiB};
    Refresh(general.Get());
    Refresh(store.Get());
    const int calls = fake.calls;
    fake.processor = 5000;
    fake.store = sys::StoreInfo{32 * kMiB, 0};
    EXPECT_EQ(Text(general.Get(), u"ProcessorType"), "STRONGARM (Compatible)");
    EXPECT_EQ(Long(store.Get(), u"Total"), 16777216);
    EXPECT_EQ(fake.calls, calls);
    // Objects of one class are independent.
    const auto other = Make<CMemoryStorage>();
    Refresh(other.Get());
    // The new object reads the changed fake (32 MiB = 33554432), while the first keeps its own 16
    // MiB.
    EXPECT_EQ(Long(other.Get(), u"Total"), 33554432);
    EXPECT_EQ(Long(store.Get(), u"Total"), 16777216);
}
