// Lua raises errors with longjmp: a function that may raise keeps no object with a destructor
// alive at that point. The work with C++ objects happens in helpers that return first.
#include "host/script_host.h"

#include <lua.hpp>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "automation/client.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::host {

using namespace qv::com;

namespace {

constexpr const char* kObjectType = "qv.automation.object";
constexpr int kMaxArguments = 32;

struct Box {
    IDispatch* object;
};

IDispatch* CheckObject(lua_State* L, int index) {
    auto* box = static_cast<Box*>(luaL_checkudata(L, index, kObjectType));
    if (!box->object) luaL_error(L, "the automation object was already released");
    return box->object;
}

// False for a value that cannot cross to an object (a table, a function, ...).
bool ToVariant(lua_State* L, int index, VARIANT* v) {
    VariantInit(v);
    switch (lua_type(L, index)) {
        case LUA_TNIL:
        case LUA_TNONE:
            return true;
        case LUA_TBOOLEAN:  // the suite's flags are 0 and 1
            v->vt = VT_I4;
            v->lVal = lua_toboolean(L, index) ? 1 : 0;
            return true;
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) {
                const lua_Integer i = lua_tointeger(L, index);
                if (i >= INT32_MIN && i <= INT32_MAX) {
                    v->vt = VT_I4;
                    v->lVal = static_cast<LONG>(i);
                    return true;
                }
            }
            v->vt = VT_R8;
            v->dblVal = lua_tonumber(L, index);
            return true;
        case LUA_TSTRING: {
            size_t size = 0;
            const char* s = lua_tolstring(L, index, &size);
            v->bstrVal = BstrFromText(text::Utf8ToUtf16(std::string_view(s, size)));
            v->vt = VT_BSTR;
            return v->bstrVal != nullptr;
        }
        case LUA_TUSERDATA: {
            auto* box = static_cast<Box*>(luaL_testudata(L, index, kObjectType));
            if (!box) return false;
            v->vt = VT_DISPATCH;
            v->pdispVal = box->object;
            if (v->pdispVal) v->pdispVal->AddRef();
            return true;
        }
        default:
            return false;
    }
}

// Pushes a result and takes over what it owns.
void PushResult(lua_State* L, VARIANT* v) {
    CVariant value;
    if (FAILED(VariantCopyInd(&value, v))) {
        VariantClear(v);
        lua_pushnil(L);
        return;
    }
    VariantClear(v);
    switch (value.vt) {
        case VT_I2:
            lua_pushinteger(L, value.iVal);
            break;
        case VT_I4:
            lua_pushinteger(L, value.lVal);
            break;
        case VT_R4:
            lua_pushnumber(L, value.fltVal);
            break;
        case VT_R8:
            lua_pushnumber(L, value.dblVal);
            break;
        case VT_BSTR: {
            const std::string s = text::Utf16ToUtf8(BstrView(value.bstrVal));
            lua_pushlstring(L, s.data(), s.size());
            break;
        }
        case VT_DISPATCH:
            PushObject(L, std::exchange(value.pdispVal, nullptr));
            break;
        case VT_UNKNOWN: {
            IDispatch* object = nullptr;
            if (value.punkVal)
                value.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object));
            PushObject(L, object);
            break;
        }
        default:
            lua_pushnil(L);
            break;
    }
}

// Calls a member with the Lua values first..last; on success pushes its result (nil for none).
// `badArgument` receives the 1-based argument that failed, when the failure names one.
HRESULT InvokeMember(lua_State* L, IDispatch* object, DISPID id, WORD flags, int first, int last,
                     int* badArgument) {
    const int n = last >= first ? last - first + 1 : 0;
    if (n > kMaxArguments) return DISP_E_BADPARAMCOUNT;
    VARIANT args[kMaxArguments];
    for (int i = 0; i < n; ++i) {
        if (!ToVariant(L, first + i, &args[n - 1 - i])) {  // the last argument travels first
            for (int k = 0; k < i; ++k) VariantClear(&args[n - 1 - k]);
            *badArgument = i + 1;
            return DISP_E_TYPEMISMATCH;
        }
    }
    DISPID put = DISPID_PROPERTYPUT;
    const bool isPut = flags & DISPATCH_PROPERTYPUT;
    DISPPARAMS params{args, isPut ? &put : nullptr, static_cast<UINT>(n), isPut ? 1u : 0u};
    VARIANT result;
    VariantInit(&result);
    UINT argErr = UINT_MAX;
    const HRESULT hr = object->Invoke(id, IID_NULL, 0, flags, &params, &result, nullptr, &argErr);
    for (int i = 0; i < n; ++i) VariantClear(&args[i]);
    if (FAILED(hr)) {
        VariantClear(&result);
        if (argErr < static_cast<UINT>(n)) *badArgument = n - static_cast<int>(argErr);
        return hr;
    }
    PushResult(L, &result);
    return hr;
}

HRESULT IdOfName(IDispatch* object, const char* name, DISPID* id) {
    std::u16string wide = text::Utf8ToUtf16(name);
    LPOLESTR names[] = {wide.data()};
    return object->GetIDsOfNames(IID_NULL, names, 1, 0, id);
}

[[noreturn]] void RaiseStatus(lua_State* L, const char* member, HRESULT hr, int argument) {
    char status[80];
    {
        const std::string s = StatusText(hr);
        std::snprintf(status, sizeof status, "%s", s.c_str());
    }
    if (argument > 0) luaL_error(L, "%s: argument %d: %s", member, argument, status);
    luaL_error(L, "%s: %s", member, status);
    std::abort();  // luaL_error does not return
}

const char* CheckName(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "members are named by strings, not by a %s", luaL_typename(L, index));
    return lua_tostring(L, index);
}

int CallMethod(lua_State* L) {
    IDispatch* object = CheckObject(L, lua_upvalueindex(1));
    const auto id = static_cast<DISPID>(lua_tointeger(L, lua_upvalueindex(2)));
    const char* name = lua_tostring(L, lua_upvalueindex(3));
    // obj:Method(...) passes the object first; obj.Method(...) does not.
    const int first = lua_gettop(L) >= 1 && lua_rawequal(L, 1, lua_upvalueindex(1)) ? 2 : 1;
    int bad = 0;
    const HRESULT hr = InvokeMember(L, object, id, DISPATCH_METHOD, first, lua_gettop(L), &bad);
    if (FAILED(hr)) RaiseStatus(L, name, hr, bad);
    return 1;
}

// The object at 1 and the dispatch identifier of the member named at 2; raises when there is
// no such member.
DISPID LookUp(lua_State* L, IDispatch** object, const char** name) {
    *object = CheckObject(L, 1);
    *name = CheckName(L, 2);
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = IdOfName(*object, *name, &id);
    if (FAILED(hr)) RaiseStatus(L, *name, hr, 0);
    return id;
}

int Index(lua_State* L) {
    IDispatch* object;
    const char* name;
    const DISPID id = LookUp(L, &object, &name);
    int bad = 0;
    const HRESULT hr = InvokeMember(L, object, id, DISPATCH_PROPERTYGET, 0, -1, &bad);
    if (SUCCEEDED(hr)) return 1;
    if (hr != DISP_E_MEMBERNOTFOUND) RaiseStatus(L, name, hr, bad);
    // Not a property: the member is a method, handed out bound to its object.
    lua_pushvalue(L, 1);
    lua_pushinteger(L, id);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, CallMethod, 3);
    return 1;
}

int NewIndex(lua_State* L) {
    IDispatch* object;
    const char* name;
    const DISPID id = LookUp(L, &object, &name);
    int bad = 0;
    const HRESULT hr = InvokeMember(L, object, id, DISPATCH_PROPERTYPUT, 3, 3, &bad);
    if (FAILED(hr)) RaiseStatus(L, name, hr, 0);
    return 0;
}

int CallDefault(lua_State* L) {
    IDispatch* object = CheckObject(L, 1);
    int bad = 0;
    const HRESULT hr = InvokeMember(L, object, DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                    2, lua_gettop(L), &bad);
    if (FAILED(hr)) RaiseStatus(L, "default member", hr, bad);
    return 1;
}

int Collect(lua_State* L) {
    auto* box = static_cast<Box*>(luaL_checkudata(L, 1, kObjectType));
    if (IDispatch* object = std::exchange(box->object, nullptr)) object->Release();
    return 0;
}

IUnknown* Identity(IDispatch* object) {
    IUnknown* unknown = nullptr;
    if (object &&
        SUCCEEDED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown))))
        unknown->Release();  // only the address is compared; the object stays referenced by its box
    return unknown;
}

int Equal(lua_State* L) {
    auto* a = static_cast<Box*>(luaL_testudata(L, 1, kObjectType));
    auto* b = static_cast<Box*>(luaL_testudata(L, 2, kObjectType));
    lua_pushboolean(L, a && b && Identity(a->object) == Identity(b->object));
    return 1;
}

int ToString(lua_State* L) {
    auto* box = static_cast<Box*>(luaL_checkudata(L, 1, kObjectType));
    lua_pushfstring(L, "automation object: %p", static_cast<void*>(box->object));
    return 1;
}

HRESULT CreateByProgId(std::string_view progId, IDispatch** object) {
    return CreateObject(text::Utf8ToUtf16(progId), object);
}

int LuaCreateObject(lua_State* L) {
    size_t length = 0;
    const char* progId = luaL_checklstring(L, 1, &length);
    IDispatch* object = nullptr;
    // The whole string, NULs too, so a name cut short never names another class.
    const HRESULT hr = CreateByProgId(std::string_view(progId, length), &object);
    if (FAILED(hr)) {
        const char* member = lua_pushfstring(L, "CreateObject(\"%s\")", progId);
        RaiseStatus(L, member, hr, 0);
    }
    PushObject(L, object);
    return 1;
}

int LuaSleep(lua_State* L) {
    const lua_Integer ms = luaL_checkinteger(L, 1);
    luaL_argcheck(L, ms >= 0 && ms <= UINT32_MAX, 1, "milliseconds out of range");
    qv::time::Sleep(static_cast<uint32_t>(ms));
    return 0;
}

}  // namespace

void PushObject(lua_State* L, IDispatch* object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    auto* box = static_cast<Box*>(lua_newuserdatauv(L, sizeof(Box), 0));
    box->object = object;
    luaL_setmetatable(L, kObjectType);
}

void OpenAutomation(lua_State* L) {
    static const luaL_Reg kMethods[] = {
        {"__index", Index},       {"__newindex", NewIndex}, {"__call", CallDefault},
        {"__gc", Collect},        {"__close", Collect},     {"__eq", Equal},
        {"__tostring", ToString}, {nullptr, nullptr},
    };
    luaL_newmetatable(L, kObjectType);
    luaL_setfuncs(L, kMethods, 0);
    lua_pop(L, 1);
    lua_register(L, "CreateObject", LuaCreateObject);
    lua_register(L, "Sleep", LuaSleep);
}

namespace {

bool ReadScript(const std::string& hostPath, std::string* source) {
    std::ifstream in(hostPath, std::ios::binary);
    if (!in) return false;
    source->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    // A first line "#!..." is skipped as the stand-alone interpreter does; lines keep their
    // numbers.
    if (source->starts_with("#")) source->erase(0, source->find('\n'));
    return true;
}

// Loads and runs; leaves an error message on the stack when it fails.
int Run(lua_State* L, const std::string& source, const std::string& chunkName,
        const std::string& displayName, const std::vector<std::string>& args) {
    luaL_openlibs(L);
    OpenAutomation(L);
    lua_createtable(L, static_cast<int>(args.size()), 1);
    lua_pushlstring(L, displayName.data(), displayName.size());
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < args.size(); ++i) {
        lua_pushlstring(L, args[i].data(), args[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "arg");
    int rc = luaL_loadbufferx(L, source.data(), source.size(), chunkName.c_str(), "t");
    if (rc != LUA_OK) return rc;
    for (const std::string& a : args) lua_pushlstring(L, a.data(), a.size());
    return lua_pcall(L, static_cast<int>(args.size()), 1, 0);
}

}  // namespace

namespace {

// Ctrl-C becomes a Lua error at the script's next step, as in the stand-alone interpreter, so the
// script's own error handling ends what it started (a scanner service, a viewer).
lua_State* volatile g_running = nullptr;

void InterruptHook(lua_State* L, lua_Debug*) {
    lua_sethook(L, nullptr, 0, 0);
    luaL_error(L, "interrupted");
}

void OnInterrupt(int) {
    if (g_running)
        lua_sethook(g_running, InterruptHook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

}  // namespace

bool RunScriptFile(const std::string& hostPath, const std::string& displayName,
                   const std::vector<std::string>& args, std::string* error, int* exitCode) {
    if (exitCode) *exitCode = 0;
    std::string source;
    if (!ReadScript(hostPath, &source)) {
        *error = "cannot open " + displayName;
        return false;
    }
    lua_State* L = luaL_newstate();
    if (!L) {
        *error = "not enough memory";
        return false;
    }
    const std::string chunkName = "@" + displayName;
    g_running = L;
    const auto previous = std::signal(SIGINT, OnInterrupt);
    const int rc = Run(L, source, chunkName, displayName, args);
    std::signal(SIGINT, previous);
    g_running = nullptr;
    if (rc != LUA_OK) {
        const char* message = lua_tostring(L, -1);
        *error = message ? message : "the script raised an error that is not a string";
    } else if (exitCode && lua_isinteger(L, -1)) {
        // A shell caller learns the outcome from the status; it holds 0 to 255.
        *exitCode = static_cast<int>(lua_tointeger(L, -1) & 0xFF);
    }
    lua_close(L);  // releases every object the script still held
    return rc == LUA_OK;
}

}  // namespace qv::host
