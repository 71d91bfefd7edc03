// The library as the user-interface script meets it: registered on a temporary device, created by
// programmatic identifier in a Lua script run by pvbload, walked by late binding with the default
// members. The script finds its own host process and writes what it read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;

// Runs a Lua script through RunScript on a temporary device where QVProcMgr.so is registered, then
// checks the values the script wrote with put. The script reads Count before and after Refresh and
// asks under pcall for an item out of range. It finds its host as the pvbload process whose Parent
// equals the hex identifier the test passes in. For that process it records identifiers, the first
// thread, the module names and the window state. Last it creates each class by versioned
// identifier, plus a lone Process that no refresh has filled.
const std::string kScript =
    std::string(qvtest::kScriptPrelude) + R"(local ps = CreateObject("QVProcMgr.Processes")
put("before", ps.Count)
local ok, err = pcall(function() return ps(0) end)
put("before.item", tostring(ok) .. "|" .. tostring(err))
put("refresh", ps:Refresh())
local n = ps.Count
put("count.positive", n > 0 and n <= 128)
for i = 0, n - 1 do
  local p = ps(i)
  if p.Name == "pvbload" and p.Parent == arg[2] then
    put("self.pid", p.PID)
    put("self.hex", p.HexPID)
    put("self.threads", p.ThreadsCount)
    local th = p:Threads()
    put("self.thread0", th(0).TID .. "|" .. th(0).HexTID .. "|" .. th(0).CurrentProcess)
    put("self.threadcount", th.Count)
    local ms = p:Modules()
    local names = {}
    for j = 0, ms.Count - 1 do names[#names + 1] = ms:Module(j).Name end
    put("self.modules", table.concat(names, ","))
    put("self.window", p.IsWindow .. "|" .. p:SwitchTo())
  end
end
ok, err = pcall(function() return ps:Process(n) end)
put("bad.item", tostring(ok) .. "|" .. tostring(err))
for _, name in ipairs({"Process", "Threads", "Thread", "Modules", "Module"}) do
  local o = CreateObject("QVProcMgr." .. name .. ".1")
  put("class." .. name, o ~= nil)
end
local lone = CreateObject("QVProcMgr.Process")
put("lone", lone.PID .. "|" .. lone.Name .. "|" .. lone:Threads().Count .. "|" .. lone:Kill())
out:close()
)";

TEST(ProcMgrScript, AScriptListsItsOwnHostProcess) {
    qvtest::TempDevice dev;
    const qvtest::Outcome reg = qvtest::RegisterLibrary(dev, "QVProcMgr.so");
    ASSERT_EQ(reg.status, 0) << reg.err;

    // This test starts pvbload, so the host's Parent reads this identifier in the same eight-digit
    // form as HexPID.
    const std::string parent = qv::text::FormatA("%08X", static_cast<unsigned>(::getpid()));
    auto v = qvtest::RunScript(dev, "procs.lua", kScript, {parent});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(v["before"], "0");
    // Indexing before any refresh must raise an error, which pcall turns into false followed by a
    // message naming E_INVALIDARG.
    EXPECT_EQ(v["before.item"].rfind("false|", 0), 0u);
    EXPECT_NE(v["before.item"].find("E_INVALIDARG"), std::string::npos) << v["before.item"];
    EXPECT_EQ(v["refresh"], "1");
    EXPECT_EQ(v["count.positive"], "true");

    ASSERT_FALSE(v["self.pid"].empty()) << "the script did not find its host";
    const unsigned pid = std::stoul(v["self.pid"]);
    EXPECT_EQ(v["self.hex"], qv::text::FormatA("%08X", pid));
    EXPECT_EQ(v["self.threadcount"], v["self.threads"]);
    // The script runs on the host's main thread, whose identifier is the process's.
    EXPECT_EQ(v["self.thread0"], qv::text::FormatA("%u|%08X|pvbload", pid, pid));
    // The host program is listed first, ahead of the libraries it loaded.
    EXPECT_EQ(v["self.modules"].rfind("pvbload,", 0), 0u) << v["self.modules"];
    EXPECT_NE(v["self.modules"].find("QVProcMgr.so"), std::string::npos);
    EXPECT_NE(v["self.modules"].find("libc.so"), std::string::npos);
    EXPECT_EQ(v["self.window"], "0|0");  // headless
    EXPECT_EQ(v["bad.item"].rfind("false|", 0), 0u);
    EXPECT_NE(v["bad.item"].find("E_INVALIDARG"), std::string::npos) << v["bad.item"];
    for (const char* name : {"Process", "Threads", "Thread", "Modules", "Module"})
        EXPECT_EQ(v[std::string("class.") + name], "true") << name;
    // A Process made on its own has identifier 0, an empty name, no threads and nothing to kill.
    EXPECT_EQ(v["lone"], "0||0|0");
}

}  // namespace
