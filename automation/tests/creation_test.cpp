// Creation by programmatic identifier through a temporary device's registry: identifier, class,
// InprocServer32, the loaded library's class factory, the instance; and every way it can fail.
#include <gtest/gtest.h>

#include "automation/client.h"
#include "automation/holders.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "sample.h"
#include "testlib_path.h"

using namespace qv::com;
using namespace qvautotest;
namespace reg = qv::registry;

namespace {

// Each test gets a fresh temporary device. SetUp loads the test library and runs its registration
// entry point, so the library's classes are entered in that device's registry. It then expects
// CoFreeUnusedLibraries to return 0, meaning no library stays loaded before the test begins.
class Creation : public ::testing::Test {
protected:
    void SetUp() override {
        ServerEntryPoints e{};
        ASSERT_EQ(LoadServer(library, &e), S_OK) << LastLoadError();
        ASSERT_EQ(e.registerServer(), S_OK);
        ASSERT_EQ(CoFreeUnusedLibraries(), 0u);
    }
    void TearDown() override { EXPECT_EQ(CoFreeUnusedLibraries(), 0u); }

    qvtest::TempDevice dev;
    const std::string library = LibraryPath().string();
};

}  // namespace

// The version-dependent identifier, the version-independent one and a lowercase spelling all
// resolve to the same class, so lookup ignores case.
TEST_F(Creation, ByEitherProgrammaticIdentifier) {
    for (const char16_t* progId :
         {u"QVAutoTest.Sample", u"QVAutoTest.Sample.1", u"qvautotest.sample"}) {
        CRef<IDispatch> object;
        ASSERT_EQ(CreateObject(progId, object.Receive()), S_OK);
        // The object came from the library, not from the classes linked into this test.
        EXPECT_EQ(module::Objects(), 0);
        CRef<ISample> sample;
        ASSERT_EQ(object->QueryInterface(IID_ISample, sample.ReceiveVoid()), S_OK);
        LONG sum = 0;
        EXPECT_EQ(sample->Add(2, 3, &sum), S_OK);
        EXPECT_EQ(sum, 5);
        EXPECT_EQ(CoFreeUnusedLibraries(), 1u);  // alive objects keep their library
    }
    // The object is released at the end of each pass, so after the loop nothing holds the library
    // and it is let go.
    EXPECT_EQ(CoFreeUnusedLibraries(), 0u);
    // Released libraries load again on the next creation.
    CRef<IDispatch> again;
    EXPECT_EQ(CreateObject(u"QVAutoTest.Sample", again.Receive()), S_OK);
    EXPECT_EQ(CoFreeUnusedLibraries(), 1u);
}

// Each registry entry sets up one failure. Orphan names a class that has no registration, Garbled
// gives a class string that is not a GUID, and Missing points at a server path that does not
// exist.
TEST_F(Creation, FailuresGiveThePlatformsStatus) {
    const std::u16string sampleKey = u"CLSID\\{BC7D55F8-480F-41F5-96E9-8A7638A2D34E}";
    const std::u16string orphan = u"{00000000-1111-2222-3333-444444444444}";
    ASSERT_TRUE(reg::SetString(reg::Hive::ClassesRoot, u"Test.Orphan\\CLSID", u"", orphan).ok());
    ASSERT_TRUE(
        reg::SetString(reg::Hive::ClassesRoot, u"Test.Garbled\\CLSID", u"", u"not a guid").ok());
    ASSERT_TRUE(reg::SetString(reg::Hive::ClassesRoot, u"Test.Missing\\CLSID", u"",
                               u"{00000000-1111-2222-3333-444444444445}")
                    .ok());
    ASSERT_TRUE(reg::SetString(reg::Hive::ClassesRoot,
                               u"CLSID\\{00000000-1111-2222-3333-444444444445}\\InprocServer32",
                               u"", u"/nonexistent/QVNothing.so")
                    .ok());
    // Text after an embedded NUL, a trailing NUL, the empty name and a CLSID key path used as a
    // name all count as invalid class strings, just like a name that is not registered.
    const struct {
        std::u16string progId;
        HRESULT hr;
    } cases[] = {
        {u"QVAutoTest.Nothing", CO_E_CLASSSTRING},
        {std::u16string(u"QVAutoTest.Sample\0x", 19), CO_E_CLASSSTRING},
        {std::u16string(u"QVAutoTest.Sample\0", 18), CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
        {u"CLSID\\{BC7D55F8-480F-41F5-96E9-8A7638A2D34E}", CO_E_CLASSSTRING},
        {u"Test.Garbled", CO_E_CLASSSTRING},
        {u"Test.Orphan", REGDB_E_CLASSNOTREG},
        {u"Test.Missing", CO_E_DLLNOTFOUND},
    };
    for (const auto& c : cases) {
        // object starts out non-null, so the check below shows that CreateObject clears the out
        // pointer on each failure.
        IDispatch* object = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(CreateObject(c.progId, &object), c.hr)
            << StatusText(c.hr) << " " << qv::text::Utf16ToUtf8(c.progId);
        EXPECT_EQ(object, nullptr);
    }

    // A class the library does not serve, though the registry sends it there.
    ASSERT_TRUE(reg::SetString(reg::Hive::ClassesRoot, u"Test.Stray\\CLSID", u"", orphan).ok());
    // Stray's class points at the real library, but that library does not serve the class, so
    // asking for its factory fails.
    ASSERT_TRUE(reg::SetString(reg::Hive::ClassesRoot, u"CLSID\\" + orphan + u"\\InprocServer32",
                               u"", qv::text::Utf8ToUtf16(library))
                    .ok());
    IDispatch* object = nullptr;
    EXPECT_EQ(CreateObject(u"Test.Stray", &object), CLASS_E_CLASSNOTAVAILABLE);

    // A class whose registration lost its server.
    ASSERT_TRUE(
        reg::DeleteKey(reg::Key::Root(reg::Hive::ClassesRoot), sampleKey + u"\\InprocServer32")
            .ok());
    EXPECT_EQ(CreateObject(u"QVAutoTest.Sample", &object), REGDB_E_CLASSNOTREG);
}
