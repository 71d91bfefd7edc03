// The tests' automation library as a client sees it: loaded from build/lib, reached only through
// its exported entry points, unloaded only when it says it may be.
#include <gtest/gtest.h>

#include <filesystem>

#include "automation/client.h"
#include "automation/holders.h"
#include "sample.h"
#include "testlib_path.h"

using namespace qv::com;
using namespace qvautotest;

TEST(Library, ClassObjectsLocksAndUnloading) {
    const std::string path = LibraryPath().string();
    ServerEntryPoints e{};
    ASSERT_EQ(LoadServer(path, &e), S_OK) << LastLoadError();
    EXPECT_EQ(e.canUnloadNow(), S_OK);

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(e.getClassObject(IID_ISample, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);

    // A server lock keeps the library even when no factory or object is left.
    {
        CRef<IClassFactory> factory;
        ASSERT_EQ(e.getClassObject(CLSID_Sample, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
        EXPECT_EQ(e.canUnloadNow(), S_FALSE);
        EXPECT_EQ(factory->LockServer(1), S_OK);
    }
    EXPECT_EQ(e.canUnloadNow(), S_FALSE);
    EXPECT_EQ(CoFreeUnusedLibraries(), 1u);

    CRef<IDispatch> sample;
    {
        CRef<IClassFactory> factory;
        ASSERT_EQ(e.getClassObject(CLSID_Sample, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
        EXPECT_EQ(factory->LockServer(0), S_OK);
        EXPECT_EQ(factory->LockServer(0),
                  S_OK);  // one unlock too many must not cancel a later lock
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, sample.ReceiveVoid()), S_OK);
    }
    EXPECT_EQ(e.canUnloadNow(), S_FALSE);

    // An item handed out keeps the library after its collection and the sample are gone.
    CRef<ISample> typed;
    ASSERT_EQ(sample->QueryInterface(IID_ISample, typed.ReceiveVoid()), S_OK);
    ASSERT_EQ(typed->Fill(2), S_OK);
    CVariant items;
    ASSERT_EQ(typed->Items(&items), S_OK);
    CRef<IItems> coll;
    ASSERT_EQ(items.pdispVal->QueryInterface(IID_IItems, coll.ReceiveVoid()), S_OK);
    CVariant item;
    ASSERT_EQ(coll->Item(1, &item), S_OK);
    EXPECT_EQ(coll->Item(2, &item), E_INVALIDARG);
    EXPECT_EQ(item.vt, VT_DISPATCH);  // left untouched by the failed call
    typed = CRef<ISample>();
    sample = CRef<IDispatch>();
    coll = CRef<IItems>();
    VariantClear(&items);
    EXPECT_EQ(e.canUnloadNow(), S_FALSE);
    EXPECT_EQ(CoFreeUnusedLibraries(), 1u);

    VariantClear(&item);
    EXPECT_EQ(e.canUnloadNow(), S_OK);
    EXPECT_EQ(CoFreeUnusedLibraries(), 0u);
    ASSERT_EQ(LoadServer(path, &e), S_OK);  // loads again after it was let go
    EXPECT_EQ(CoFreeUnusedLibraries(), 0u);
}

TEST(Library, LoadingSomethingElseFails) {
    ServerEntryPoints e{};
    EXPECT_EQ(LoadServer("/nonexistent/QVNothing.so", &e), CO_E_DLLNOTFOUND);
    EXPECT_FALSE(LastLoadError().empty());
}
