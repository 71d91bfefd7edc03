// The generic dispatcher over the tests' classes, called in-process as a late-binding client
// calls it: names looked up, then members invoked by dispatch identifier with variants.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "automation/dispatch.h"
#include "automation/server.h"
#include "sample.h"

using namespace qv::com;
using namespace qvautotest;

namespace {

// The outcome of one Invoke: its status, the result (owned by CVariant), and the argument-error
// index. The index is preset to ~0u so a test can tell whether Invoke wrote it.
struct Call {
    HRESULT hr;
    CVariant result;
    UINT argErr = ~0u;
};

// Looks up one name through GetIDsOfNames and turns any failure into DISPID_UNKNOWN instead of
// reporting it here.
DISPID IdOf(IDispatch* object, std::u16string name) {
    LPOLESTR names[] = {name.data()};
    DISPID id = 12345;
    const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    return SUCCEEDED(hr) ? id : DISPID_UNKNOWN;
}

// Arguments in declared order; they travel last first, as the platform passes them.
Call InvokeId(IDispatch* object, DISPID id, WORD flags, std::vector<CVariant> args) {
    // The copies are taken in reverse, so rgvarg[0] holds the last declared argument.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    // A property write must give its single value the name DISPID_PROPERTYPUT, as its one named
    // argument. Other calls pass no names.
    DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    Call c;
    // No exception info is requested. argErr receives the position, counted in the reversed rgvarg
    // order, of the argument that failed; for example, a bad first argument out of two reports 1.
    c.hr = object->Invoke(id, IID_NULL, 0, flags, &params, &c.result, nullptr, &c.argErr);
    return c;
}

// Get, Put and Do each look the name up again and choose the invoke flag. Put passes its value as
// the only argument.
Call Get(IDispatch* o, std::u16string name) {
    return InvokeId(o, IdOf(o, name), DISPATCH_PROPERTYGET, {});
}
Call Put(IDispatch* o, std::u16string name, CVariant v) {
    return InvokeId(o, IdOf(o, name), DISPATCH_PROPERTYPUT, {std::move(v)});
}
Call Do(IDispatch* o, std::u16string name, std::vector<CVariant> args = {}) {
    return InvokeId(o, IdOf(o, name), DISPATCH_METHOD, std::move(args));
}

// Each test works on a CSample created directly from the classes linked into the test, not through
// the registry. TearDown drops the reference and checks that module::Objects() is back to zero, so
// any test that leaks a reference fails there.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateInstanceOf<CSample>(IID_IDispatch, sample.ReceiveVoid()), S_OK);
    }
    void TearDown() override {
        sample = CRef<IDispatch>();
        EXPECT_EQ(module::Objects(), 0) << "an object of the library was not released";
    }
    CRef<IDispatch> sample;
};

}  // namespace

// A non-null interface identifier such as IID_IDispatch is refused, and the unknown name leaves
// DISPID_UNKNOWN in the output.
TEST_F(Dispatch, NamesAreFoundWithoutRegardToCase) {
    EXPECT_EQ(IdOf(sample.Get(), u"Long"), 2);
    EXPECT_EQ(IdOf(sample.Get(), u"lONG"), 2);
    EXPECT_EQ(IdOf(sample.Get(), u"Items"), 12);

    std::u16string unknown = u"Nothing";
    LPOLESTR names[] = {unknown.data()};
    DISPID id = 0;
    EXPECT_EQ(sample->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    EXPECT_EQ(sample->GetIDsOfNames(IID_IDispatch, names, 1, 0, &id), DISP_E_UNKNOWNINTERFACE);
}

// Values may arrive in a type other than the declared one. The Double 2.5 is stored in Single and
// read back as an R4, while Value, a variant property, keeps the text it was given.
TEST_F(Dispatch, PropertiesOfEveryTypeWriteAndRead) {
    ASSERT_EQ(Put(sample.Get(), u"Short", CVariant::Short(-300)).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Long", CVariant::Long(70000)).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Single", CVariant::Double(2.5)).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Text", CVariant::Text(u"Käse")).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Value", CVariant::Text(u"held")).hr, S_OK);

    Call s = Get(sample.Get(), u"Short");
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.result.vt, VT_I2);
    EXPECT_EQ(s.result.iVal, -300);
    Call l = Get(sample.Get(), u"Long");
    EXPECT_EQ(l.result.vt, VT_I4);
    EXPECT_EQ(l.result.lVal, 70000);
    Call f = Get(sample.Get(), u"Single");
    EXPECT_EQ(f.result.vt, VT_R4);
    EXPECT_EQ(f.result.fltVal, 2.5f);
    Call t = Get(sample.Get(), u"Text");
    EXPECT_EQ(t.result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(t.result.bstrVal), u"Käse");
    Call v = Get(sample.Get(), u"Value");
    EXPECT_EQ(v.result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(v.result.bstrVal), u"held");
}

// The AddRef/Release pair reads the count without changing it, because AddRef returns the new
// count.
TEST_F(Dispatch, AVariantPropertyHoldsAnObjectReference) {
    CRef<IDispatch> other;
    ASSERT_EQ(CreateInstanceOf<CSample>(IID_IDispatch, other.ReceiveVoid()), S_OK);
    ASSERT_EQ(Put(other.Get(), u"Long", CVariant::Long(99)).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Value", CVariant::Object(other.Get())).hr, S_OK);
    ASSERT_EQ(Put(sample.Get(), u"Peer", CVariant::Object(other.Get())).hr, S_OK);
    EXPECT_EQ(other->AddRef(), 4u);  // ours, Value's, Peer's and this one
    other->Release();

    for (const char16_t* name : {u"Value", u"Peer"}) {
        Call back = Get(sample.Get(), name);
        ASSERT_EQ(back.hr, S_OK);
        ASSERT_EQ(back.result.vt, VT_DISPATCH);
        EXPECT_EQ(back.result.pdispVal, other.Get());
        EXPECT_EQ(Get(back.result.pdispVal, u"Long").result.lVal, 99);
    }
    ASSERT_EQ(Do(sample.Get(), u"Reset").hr, S_OK);
    EXPECT_EQ(other->AddRef(), 2u);  // Reset let both go
    other->Release();
}

// Changing and freeing the first string must not affect the stored one, so each read has to
// allocate a new BSTR.
TEST_F(Dispatch, AStringReadIsAFreshCopyEachTime) {
    ASSERT_EQ(Put(sample.Get(), u"Text", CVariant::Text(u"original")).hr, S_OK);
    Call first = Get(sample.Get(), u"Text");
    Call second = Get(sample.Get(), u"Text");
    ASSERT_EQ(first.result.vt, VT_BSTR);
    EXPECT_NE(first.result.bstrVal, second.result.bstrVal);
    first.result.bstrVal[0] = u'O';  // the caller owns its copy and may change or free it
    VariantClear(&first.result);
    Call third = Get(sample.Get(), u"Text");
    EXPECT_EQ(BstrView(third.result.bstrVal), u"original");

    // The vtable path hands out copies as well.
    CRef<ISample> typed;
    ASSERT_EQ(sample->QueryInterface(IID_ISample, typed.ReceiveVoid()), S_OK);
    CBstr a, b;
    ASSERT_EQ(typed->get_Text(a.Receive()), S_OK);
    ASSERT_EQ(typed->get_Text(b.Receive()), S_OK);
    EXPECT_NE(a.Get(), b.Get());
}

// Describe declares BSTR, I2 and R4 parameters. The number 7 is therefore turned into text, the
// text "3" into an I2, and the Long 2 into 2.0, which is formatted with two decimals as
// "7|3|2.00".
TEST_F(Dispatch, MethodsWithArgumentsAndResults) {
    Call sum = Do(sample.Get(), u"Add", {CVariant::Long(40), CVariant::Long(2)});
    ASSERT_EQ(sum.hr, S_OK);
    EXPECT_EQ(sum.result.vt, VT_I4);
    EXPECT_EQ(sum.result.lVal, 42);

    // A number where a string is declared, a string where a number is, an I4 for an I2.
    Call text =
        Do(sample.Get(), u"Describe", {CVariant::Long(7), CVariant::Text(u"3"), CVariant::Long(2)});
    ASSERT_EQ(text.hr, S_OK);
    EXPECT_EQ(BstrView(text.result.bstrVal), u"7|3|2.00");

    Call reset = Do(sample.Get(), u"Reset");
    EXPECT_EQ(reset.hr, S_OK);
    EXPECT_EQ(reset.result.vt, VT_EMPTY);
    // Add, Describe and Reset are the three method calls made before this read, and it returns 3.
    EXPECT_EQ(Get(sample.Get(), u"Calls").result.lVal, 3);

    // A caller that wants no result still gets the call, and nothing leaks.
    DISPID add = IdOf(sample.Get(), u"Add");
    // The arguments are placed directly in rgvarg, last first, so args[0] holding 1 is the second
    // argument to Add.
    VARIANT args[2];
    args[0] = CVariant::Long(1);
    args[1] = CVariant::Long(2);
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(sample->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
}

// Both by-reference forms are dereferenced before coercion, one a typed pointer and the other a
// pointer to a variant, so Add receives 5 and 6 and returns 11.
TEST_F(Dispatch, ByReferenceArgumentsAreReadThrough) {
    LONG a = 5;
    VARIANT inner = CVariant::Long(6);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[1].vt = VT_I4 | VT_BYREF;  // first argument
    args[1].plVal = &a;
    args[0].vt = VT_VARIANT | VT_BYREF;  // second argument, as a script passes a variable
    args[0].pvarVal = &inner;
    DISPPARAMS params{args, nullptr, 2, 0};
    CVariant result;
    ASSERT_EQ(sample->Invoke(IdOf(sample.Get(), u"Add"), IID_NULL, 0, DISPATCH_METHOD, &params,
                             &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.lVal, 11);
}

// Each Call runs while the array is being built, in order, so the read of Short below sees the
// state left by all of them. argErr stays ~0u for failures not tied to one argument. For a
// coercion failure it is the reversed position: 0 for the last or only argument, and 1 for the
// first of two. No failure leaves a result.
TEST_F(Dispatch, ThePlatformsErrors) {
    struct Case {
        const char* what;
        Call call;
        HRESULT hr;
        UINT argErr;
    };
    const DISPID add = IdOf(sample.Get(), u"Add");
    Case cases[] = {
        {"unknown identifier", InvokeId(sample.Get(), 77, DISPATCH_METHOD, {}),
         DISP_E_MEMBERNOTFOUND, ~0u},
        {"write to a read-only property", Put(sample.Get(), u"Calls", CVariant::Long(1)),
         DISP_E_MEMBERNOTFOUND, ~0u},
        {"a method read as a property", InvokeId(sample.Get(), add, DISPATCH_PROPERTYGET, {}),
         DISP_E_MEMBERNOTFOUND, ~0u},
        {"too few arguments", Do(sample.Get(), u"Add", {CVariant::Long(1)}), DISP_E_BADPARAMCOUNT,
         ~0u},
        {"too many arguments", Do(sample.Get(), u"Reset", {CVariant::Long(1)}),
         DISP_E_BADPARAMCOUNT, ~0u},
        {"text that is no number",
         Do(sample.Get(), u"Add", {CVariant::Long(1), CVariant::Text(u"two")}), DISP_E_TYPEMISMATCH,
         0},
        {"first argument wrong",
         Do(sample.Get(), u"Add", {CVariant::Text(u"one"), CVariant::Long(2)}), DISP_E_TYPEMISMATCH,
         1},
        {"number for an object", Put(sample.Get(), u"Peer", CVariant::Long(3)), DISP_E_TYPEMISMATCH,
         0},
        {"I4 beyond I2", Put(sample.Get(), u"Short", CVariant::Long(40000)), DISP_E_OVERFLOW, 0},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.call.hr, c.hr) << c.what << ": " << StatusText(c.call.hr);
        EXPECT_EQ(c.call.argErr, c.argErr) << c.what;
        EXPECT_EQ(c.call.result.vt, VT_EMPTY) << c.what;
    }
    EXPECT_EQ(Get(sample.Get(), u"Short").result.iVal, 0);  // a failed write changes nothing

    // Named arguments other than the value of a property write.
    DISPID named = 0;
    VARIANT arg = CVariant::Long(1);
    DISPPARAMS params{&arg, &named, 1, 1};
    EXPECT_EQ(sample->Invoke(IdOf(sample.Get(), u"Fill"), IID_NULL, 0, DISPATCH_METHOD, &params,
                             nullptr, nullptr, nullptr),
              DISP_E_NONAMEDARGS);
}

TEST_F(Dispatch, AnObjectPassedForANumberGivesItsDefaultValue) {
    // A collection's default member needs an index, so it has no value to give.
    Call items = Do(sample.Get(), u"Items");
    ASSERT_EQ(items.result.vt, VT_DISPATCH);
    EXPECT_EQ(Put(sample.Get(), u"Long", CVariant::Object(items.result.pdispVal)).hr,
              DISP_E_TYPEMISMATCH);
}

// Fill(3) creates entries at positions 0 to 2. The default member DISPID_VALUE is called with the
// method and property-get flags combined. The bad indexes include -1 and 3, the nearest values
// outside that range, and Fill with 9 is refused with the same status as a bad index.
TEST_F(Dispatch, CollectionItemsByDefaultMember) {
    ASSERT_EQ(Do(sample.Get(), u"Fill", {CVariant::Long(3)}).hr, S_OK);
    Call items = Do(sample.Get(), u"Items");
    ASSERT_EQ(items.hr, S_OK);
    ASSERT_EQ(items.result.vt, VT_DISPATCH);
    IDispatch* coll = items.result.pdispVal;
    EXPECT_EQ(Get(coll, u"Count").result.lVal, 3);

    for (LONG i = 0; i < 3; ++i) {
        Call item = InvokeId(coll, DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                             {CVariant::Long(i)});
        ASSERT_EQ(item.hr, S_OK) << i;
        ASSERT_EQ(item.result.vt, VT_DISPATCH);
        EXPECT_EQ(Get(item.result.pdispVal, u"Position").result.lVal, i);
        EXPECT_EQ(BstrView(Get(item.result.pdispVal, u"Name").result.bstrVal), i == 0 ? u"Entry 0"
                                                                               : i == 1
                                                                                   ? u"Entry 1"
                                                                                   : u"Entry 2");
    }
    for (LONG bad : {-1, 3, 8, 1 << 30}) {
        Call item = InvokeId(coll, DISPID_VALUE, DISPATCH_METHOD, {CVariant::Long(bad)});
        EXPECT_EQ(item.hr, E_INVALIDARG) << bad;
        EXPECT_EQ(item.result.vt, VT_EMPTY) << bad;
    }
    // The caller's result stays as it was when the index is bad.
    VARIANT arg = CVariant::Long(5);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // kept starts as the I4 77, so a failed call can be seen to leave it untouched rather than
    // cleared.
    CVariant kept = CVariant::Long(77);
    EXPECT_EQ(
        coll->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, &kept, nullptr, nullptr),
        E_INVALIDARG);
    EXPECT_EQ(kept.vt, VT_I4);
    EXPECT_EQ(kept.lVal, 77);
    EXPECT_EQ(Do(sample.Get(), u"Fill", {CVariant::Long(9)}).hr, E_INVALIDARG);
}

TEST_F(Dispatch, ACollectionItemCarriesOneAddedReference) {
    ASSERT_EQ(Do(sample.Get(), u"Fill", {CVariant::Long(2)}).hr, S_OK);
    Call items = Do(sample.Get(), u"Items");
    IDispatch* coll = items.result.pdispVal;
    EXPECT_EQ(coll->AddRef(), 3u);  // the sample's, ours and this one
    coll->Release();

    Call item = InvokeId(coll, DISPID_VALUE, DISPATCH_METHOD, {CVariant::Long(1)});
    ASSERT_EQ(item.result.vt, VT_DISPATCH);
    EXPECT_EQ(item.result.pdispVal->AddRef(), 3u);  // the collection's, ours and this one
    EXPECT_EQ(item.result.pdispVal->Release(), 2u);

    // An item outlives the collection and the sample while the caller holds it.
    CVariant held = item.result;
    VariantClear(&item.result);
    VariantClear(&items.result);
    sample = CRef<IDispatch>();
    EXPECT_EQ(module::Objects(), 1);
    EXPECT_EQ(BstrView(Get(held.pdispVal, u"Name").result.bstrVal), u"Entry 1");
}

// A put_Long through the vtable is seen by the dispatcher's Get. A QueryInterface for an interface
// the object does not offer fails and nulls the out pointer. GetTypeInfoCount overwrites the
// preset 9 with 0.
TEST_F(Dispatch, TheFunctionTableAndTheDispatcherReachTheSameObject) {
    CRef<ISample> typed;
    ASSERT_EQ(sample->QueryInterface(IID_ISample, typed.ReceiveVoid()), S_OK);
    ASSERT_EQ(typed->put_Long(123), S_OK);
    EXPECT_EQ(Get(sample.Get(), u"Long").result.lVal, 123);
    CRef<IClassFactory> notOffered;
    EXPECT_EQ(sample->QueryInterface(IID_IClassFactory, notOffered.ReceiveVoid()), E_NOINTERFACE);
    EXPECT_FALSE(notOffered);
    UINT count = 9;
    EXPECT_EQ(sample->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// TypeInfoOf is chosen by the pointer's static type, so a typed null is enough to select the
// description. Find takes an identifier and an invoke flag: identifier 5 has a put that takes a
// VT_VARIANT, identifier 7 has none, and member 0 of IItems returns VT_VARIANT.
TEST(TypeDescription, DescribesEveryMemberOnce) {
    const InterfaceDesc& desc = TypeInfoOf(static_cast<const ISample*>(nullptr));
    EXPECT_EQ(desc.Description(), u"ISample Interface");
    const MemberDesc* describe = desc.FindName(u"describe");
    ASSERT_NE(describe, nullptr);
    EXPECT_EQ(describe->kind, MemberKind::Method);
    EXPECT_EQ(describe->params, (std::vector<VARTYPE>{VT_BSTR, VT_I2, VT_R4}));
    EXPECT_EQ(describe->result, VT_BSTR);
    const MemberDesc* put = desc.Find(5, DISPATCH_PROPERTYPUT);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->params, (std::vector<VARTYPE>{VT_VARIANT}));
    EXPECT_EQ(desc.Find(7, DISPATCH_PROPERTYPUT), nullptr);
    EXPECT_EQ(TypeInfoOf(static_cast<const IItems*>(nullptr)).Find(0, DISPATCH_METHOD)->result,
              VT_VARIANT);
}

// The InterfaceDesc constructor throws std::invalid_argument for two property reads on one
// identifier with different names, for names that differ only in case on different identifiers,
// for a method and a property read sharing one identifier and name, and for a property read that
// takes arguments. A read and a write sharing an identifier and name are accepted.
TEST(TypeDescription, RejectsWhatNoTypeLibraryCouldSay) {
    auto make = [](std::vector<MemberDesc> members) {
        InterfaceDesc d(IID_ISample, u"IBad", std::move(members));
    };
    EXPECT_THROW(
        make({PropGet<&ISample::get_Long>(1, u"A"), PropGet<&ISample::get_Calls>(1, u"B")}),
        std::invalid_argument);
    EXPECT_THROW(
        make({PropGet<&ISample::get_Long>(1, u"A"), PropGet<&ISample::get_Calls>(2, u"a")}),
        std::invalid_argument);
    EXPECT_THROW(make({Method<&ISample::Reset>(1, u"A"), PropGet<&ISample::get_Calls>(1, u"A")}),
                 std::invalid_argument);
    MemberDesc getWithArgument = Method<&ISample::Add>(3, u"C");
    getWithArgument.kind = MemberKind::PropertyGet;
    EXPECT_THROW(make({getWithArgument}), std::invalid_argument);
    EXPECT_NO_THROW(
        make({PropGet<&ISample::get_Long>(1, u"A"), PropPut<&ISample::put_Long>(1, u"A")}));
}

// A held factory and a live object each keep CanUnloadNow at S_FALSE, and it reports S_OK only
// once both are gone. Passing an outer object asks for aggregation, which is refused and leaves
// inner null. Asking for a class the module does not serve (an interface identifier here) fails
// and nulls the out pointer.
TEST(ClassFactory, CreatesCountsAndRefusesAggregation) {
    CRef<IClassFactory> factory;
    ASSERT_EQ(
        server::GetClassObject(kLibrary, CLSID_Sample, IID_IClassFactory, factory.ReceiveVoid()),
        S_OK);
    EXPECT_EQ(server::CanUnloadNow(), S_FALSE);  // a factory held keeps the library
    CRef<IDispatch> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.ReceiveVoid()), S_OK);
    CRef<IDispatch> inner;
    EXPECT_EQ(factory->CreateInstance(object.Get(), IID_IDispatch, inner.ReceiveVoid()),
              CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(inner);
    factory = CRef<IClassFactory>();
    EXPECT_EQ(server::CanUnloadNow(), S_FALSE);
    object = CRef<IDispatch>();
    EXPECT_EQ(server::CanUnloadNow(), S_OK);

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(server::GetClassObject(kLibrary, IID_ISample, IID_IClassFactory, &none),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
}
