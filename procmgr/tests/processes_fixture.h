// What the tests of the task manager's objects share: reading properties, and a fixture with a
// fresh Processes object and child processes that end with the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "identifiers.h"
#include "platform/process.h"
#include "platform/text.h"
#include "processes.h"
#include "qvtest/device.h"

namespace procmgr_test {

using namespace qv::com;
using namespace qv::procmgr;
namespace fs = std::filesystem;

inline std::u16string Hex(uint32_t value) {
    return qv::text::Format("%08X", value);
}

template <class I>
std::u16string Text(I* object, HRESULT (I::*get)(BSTR*)) {
    CBstr text;
    EXPECT_EQ((object->*get)(text.Receive()), S_OK);
    return std::u16string(text.View());
}

template <class I>
LONG Number(I* object, HRESULT (I::*get)(LONG*)) {
    LONG value = -1;
    EXPECT_EQ((object->*get)(&value), S_OK);
    return value;
}

// The item in a variant that a collection or a method handed out, as interface I.
template <class I>
CRef<I> As(const VARIANT& v, const IID& iid) {
    CRef<I> item;
    if (v.vt == VT_DISPATCH && v.pdispVal) v.pdispVal->QueryInterface(iid, item.ReceiveVoid());
    return item;
}

inline std::unique_ptr<qv::process::Process> StartThreads(const std::string& line) {
    auto child = qvtest::StartHostProgram((qvtest::TestProgramDir() / "qvtest_threads").string(),
                                          qv::text::Utf8ToUtf16(line));
    EXPECT_TRUE(child);
    return child;
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        list = MakeObject<CProcesses>();
        ASSERT_TRUE(list && list->Complete());
    }
    void TearDown() override {
        for (auto& child : children) {
            (void)child->Kill();  // one that ended by itself has nothing left to end
            child->Wait(qv::process::kInfinite);
        }
    }

    LONG Refresh() {
        LONG result = -1;
        EXPECT_EQ(list->Refresh(&result), S_OK);
        return result;
    }
    LONG Count() { return Number<IProcesses>(list.Get(), &IProcesses::get_Count); }
    CRef<IProcess> At(LONG index) {
        CVariant item;
        EXPECT_EQ(list->Process(index, &item), S_OK);
        return As<IProcess>(item, IID_IProcess);
    }
    // The listed process with that identifier after a refresh.
    CRef<IProcess> Find(int pid) {
        for (LONG i = 0; i < Count(); ++i) {
            CRef<IProcess> p = At(i);
            if (Number<IProcess>(p.Get(), &IProcess::get_PID) == pid) return p;
        }
        return {};
    }
    // Refreshes until the process is listed with `threads` threads (it may still be starting).
    // ThreadSanitizer starts a thread of its own once an instrumented program starts its second.
#ifdef __SANITIZE_THREAD__
    static constexpr LONG kRuntimeThreads = 1;
#else
    static constexpr LONG kRuntimeThreads = 0;
#endif
    static LONG WithRuntime(LONG threads) {
        return threads > 1 ? threads + kRuntimeThreads : threads;
    }

    CRef<IProcess> WaitListed(int pid, LONG threads) {
        CRef<IProcess> found;
        qvtest::WaitFor(
            [&] {
                EXPECT_EQ(Refresh(), 1);
                found = Find(pid);
                return found && Number<IProcess>(found.Get(), &IProcess::get_ThreadsCount) ==
                                    WithRuntime(threads);
            },
            10000);
        return found;
    }
    qv::process::Process& Start(const std::string& line) {
        children.push_back(StartThreads(line));
        return *children.back();
    }

    CRef<CProcesses> list;
    std::vector<std::unique_ptr<qv::process::Process>> children;
};

}  // namespace procmgr_test
