// The Lua bindings over in-process objects of the tests' library: what a script sees of each kind
// of member, and the errors it gets.
#include <gtest/gtest.h>

#include <lua.hpp>

#include "automation/dispatch.h"
#include "host/script_host.h"
#include "sample.h"

using namespace qv::com;
using namespace qvautotest;

namespace {

// Each test gets a fresh state with the standard libraries and the bindings, plus one global
// `sample` that boxes a single CSample object.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        qv::host::OpenAutomation(L);
        IDispatch* sample = nullptr;
        ASSERT_EQ(CreateInstanceOf<CSample>(IID_IDispatch, reinterpret_cast<void**>(&sample)),
                  S_OK);
        // PushObject takes over the reference CreateInstanceOf handed out, so the box is the only
        // holder and lua_close is what releases it.
        qv::host::PushObject(L, sample);
        lua_setglobal(L, "sample");
    }
    void TearDown() override {
        lua_close(L);
        // This runs after lua_close, so every box's __gc has already given up its reference by the
        // time the count is checked.
        EXPECT_EQ(module::Objects(), 0) << "closing the state must release every object";
    }
    // The chunk's results joined by "," as text, or "error: <message>".
    std::string Run(const char* code) {
        // Restoring this top on both paths leaves the shared state's stack as it was, whatever the
        // chunk returned or raised.
        const int top = lua_gettop(L);
        // The "=script" chunk name makes Lua prefix errors with "script:N:", which the expected
        // messages below match.
        if (luaL_loadbufferx(L, code, strlen(code), "=script", "t") != LUA_OK ||
            lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
            std::string e = std::string("error: ") + lua_tostring(L, -1);
            lua_settop(L, top);
            return e;
        }
        std::string out;
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            if (i > top + 1) out += ",";
            // luaL_tolstring pushes its converted copy (using __tostring for objects), so the pop
            // removes that copy and not the result itself.
            out += luaL_tolstring(L, i, nullptr);
            lua_pop(L, 1);
        }
        lua_settop(L, top);
        return out;
    }
    lua_State* L = nullptr;
};

}  // namespace

// Writes go through __newindex and reads through __index; ToVariant only ever sends VT_I4, VT_R8
// or VT_BSTR, so conversions such as 2.5 to 2 or '42' to 42 happen inside the object.
TEST_F(Bindings, PropertiesOfEveryType) {
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"sample.Short = -7 return sample.Short, math.type(sample.Short)", "-7,integer"},
        {"sample.Long = 123456 return sample.Long", "123456"},
        {"sample.Long = '42' return sample.Long", "42"},  // text where a number is declared
        {"sample.Short = 2.5 return sample.Short", "2"},  // rounded half to even
        {"sample.Single = 0.25 return sample.Single", "0.25"},
        {"sample.Text = 'Grüße' return sample.Text", "Grüße"},
        {"sample.Text = 12 return sample.Text", "12"},  // a number where text is declared
        {"sample.Value = 'any' return sample.Value", "any"},
        {"sample.Value = nil return sample.Value", "nil"},
        {"sample.Long = true return sample.Long", "1"},
        {"return sample.calls", "0"},  // names ignore letter case
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.result) << c.code;
}

TEST_F(Bindings, ObjectReferencesCrossBothWays) {
    EXPECT_EQ(Run("sample.Fill(2) local items = sample:Items() "
                  "sample.Value = items sample.Peer = items "
                  "return sample.Value == items, sample.Peer == items, sample.Value.Count"),
              "true,true,2");
    // Equality compares IUnknown identities, so the same object read twice is equal.
    EXPECT_EQ(Run("return sample == sample, sample == sample.Items"), "true,false");
}

TEST_F(Bindings, MethodsAndTheirResults) {
    EXPECT_EQ(Run("return sample:Add(40, 2)"), "42");
    EXPECT_EQ(Run("return sample:Describe('x', '3', 1.5)"), "x|3|1.50");
    EXPECT_EQ(Run("return sample:Reset()"), "nil");
    // f(sample, 1, 2) passes the object first, which CallMethod skips because it is raw-equal to
    // the bound object; sample.Add(3, 4) passes none.
    EXPECT_EQ(Run("local f = sample.Add return type(f), f(sample, 1, 2), sample.Add(3, 4)"),
              "function,3,7");
    EXPECT_EQ(Run("return sample.Calls"), "5");
}

TEST_F(Bindings, CollectionsByTheirDefaultMember) {
    // items(i) goes through __call, which invokes dispatch identifier 0 with the script's
    // arguments; the indices here run from 0 to Count - 1.
    EXPECT_EQ(Run("sample:Fill(3) local items = sample:Items() local names = {} "
                  "for i = 0, items.Count - 1 do names[#names + 1] = items(i).Name end "
                  "return table.concat(names, ';'), items(2).Position"),
              "Entry 0;Entry 1;Entry 2,2");
}

// Argument numbers are script positions: InvokeMember stores arguments last-first and maps the
// object's index back, so for Add(1, 'two') with n = 2 an index of 0 becomes argument 2.
TEST_F(Bindings, FailuresNameTheLineTheMemberAndTheStatus) {
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"sample:Fill(1)\nlocal items = sample:Items()\nreturn items(1)",
         "error: script:3: default member: E_INVALIDARG (0x80070057)"},
        {"return sample:Fill(9)", "error: script:1: Fill: E_INVALIDARG (0x80070057)"},
        {"return sample.Missing", "error: script:1: Missing: DISP_E_UNKNOWNNAME (0x80020006)"},
        {"sample.Nothing = 1", "error: script:1: Nothing: DISP_E_UNKNOWNNAME (0x80020006)"},
        {"sample.Calls = 3", "error: script:1: Calls: DISP_E_MEMBERNOTFOUND (0x80020003)"},
        {"return sample:Add(1)", "error: script:1: Add: DISP_E_BADPARAMCOUNT (0x8002000E)"},
        {"return sample:Add(1, 'two')",
         "error: script:1: Add: argument 2: DISP_E_TYPEMISMATCH (0x80020005)"},
        {"return sample:Add({}, 2)",
         "error: script:1: Add: argument 1: DISP_E_TYPEMISMATCH (0x80020005)"},
        {"sample.Short = 40000", "error: script:1: Short: DISP_E_OVERFLOW (0x8002000A)"},
        {"sample.Long = 2^40", "error: script:1: Long: DISP_E_OVERFLOW (0x8002000A)"},
        {"return sample[1]", "error: script:1: members are named by strings, not by a number"},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.code), c.error) << c.code;
    // Both properties still read 0 after the overflowing writes above were refused.
    EXPECT_EQ(Run("return sample.Short, sample.Long"), "0,0");  // failed writes changed nothing
}

TEST_F(Bindings, AnErrorCanBeCaughtAndTheScriptGoesOn) {
    // pcall catches the error raised through luaL_error, and the state stays usable for the next
    // call.
    EXPECT_EQ(Run("local ok, e = pcall(function() return sample:Items()(0) end) "
                  "return ok, e:find('E_INVALIDARG') ~= nil, sample:Add(1, 1)"),
              "false,true,2");
}

TEST_F(Bindings, ObjectsAreReleasedWhenTheScriptDropsThem) {
    // Dropping the only reference lets collection run Collect, which releases the object before
    // the state is closed.
    EXPECT_EQ(Run("sample = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(module::Objects(), 0);
}

TEST_F(Bindings, SleepChecksItsArgument) {
    EXPECT_EQ(Run("Sleep(1) return 'slept'"), "slept");
    // A negative count fails luaL_argcheck before anything sleeps.
    EXPECT_NE(Run("Sleep(-1)").find("out of range"), std::string::npos);
}
