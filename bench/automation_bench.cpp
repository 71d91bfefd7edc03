// Calls per second across the automation boundary: through the function table from C++, through
// the generic dispatcher from C++, and late-bound from Lua (name lookup plus invoke).
#include <benchmark/benchmark.h>

#include <lua.hpp>

#include "automation/dispatch.h"
#include "host/script_host.h"
#include "sample.h"

using namespace qv::com;
using namespace qvautotest;

namespace {

// Creates a CSample through the library's factory and asks for ISample, so the benchmarks call the
// object as a client would.
CRef<ISample> NewSample() {
    CRef<ISample> sample;
    CreateInstanceOf<CSample>(IID_ISample, sample.ReceiveVoid());
    return sample;
}

void VtablePropertyRead(benchmark::State& state) {
    CRef<ISample> sample = NewSample();
    LONG v = 0;
    for (auto _ : state) {
        sample->get_Long(&v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VtablePropertyRead);

void VtableMethodCall(benchmark::State& state) {
    CRef<ISample> sample = NewSample();
    LONG sum = 0;
    for (auto _ : state) {
        // Feeds the previous sum back in, so each call depends on the last; the sum wraps at the
        // LONG limit.
        sample->Add(sum, 1, &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VtableMethodCall);

void DispatchLookupAndInvoke(benchmark::State& state) {
    CRef<ISample> sample = NewSample();
    std::u16string name = u"Add";
    LPOLESTR names[] = {name.data()};
    for (auto _ : state) {
        DISPID id;
        // The name lookup sits inside the loop, so each iteration times lookup plus invoke, as a
        // late-bound caller without a cache does.
        sample->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        // DISPPARAMS lists arguments last to first, so args[0] is b = 2 and args[1] is a = 1,
        // which makes the call Add(1, 2).
        VARIANT args[2];
        args[0].vt = VT_I4;
        args[0].lVal = 2;
        args[1].vt = VT_I4;
        args[1].lVal = 1;
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        sample->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(result.lVal);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DispatchLookupAndInvoke);

// A Lua loop of 1000 late-bound calls per iteration.
void LuaLateBound(benchmark::State& state, const char* body) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    qv::host::OpenAutomation(L);
    // Detach hands the reference to PushObject instead of letting the temporary CRef release it.
    qv::host::PushObject(L, NewSample().Detach());
    lua_setglobal(L, "sample");
    const std::string code =
        std::string("return function() local s = sample for i = 1, 1000 do ") + body + " end end";
    if (luaL_dostring(L, code.c_str()) != LUA_OK) {
        state.SkipWithError(lua_tostring(L, -1));
        lua_close(L);
        return;
    }
    // The compiled loop function is kept in the registry and fetched on each iteration, so
    // compiling the chunk stays outside the timed loop.
    const int loop = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, loop);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    // Each iteration makes 1000 calls, so items are counted per call and compare directly with the
    // single-call benchmarks.
    state.SetItemsProcessed(state.iterations() * 1000);
    lua_close(L);
}
// Each capture supplies the loop body, where s is the local alias of the sample global.
BENCHMARK_CAPTURE(LuaLateBound, PropertyRead, "local v = s.Long");
BENCHMARK_CAPTURE(LuaLateBound, PropertyWrite, "s.Long = i");
BENCHMARK_CAPTURE(LuaLateBound, MethodCall, "local v = s:Add(i, 1)");
BENCHMARK_CAPTURE(LuaLateBound, StringRead, "local v = s.Text");

}  // namespace

BENCHMARK_MAIN();
