// pvbload end to end: the tests' library registered with qvregsvr on a temporary device, Lua
// scripts that create its objects by programmatic identifier, results read from the files the
// scripts wrote, the exit status, standard error and the UI journal.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"
#include "testlib_path.h"

namespace {

// Each test gets its own fresh device in dev, which is built before SetUp runs, so the library
// registration below lands on that test's device only and no state crosses between tests.
class Pvbload : public ::testing::Test {
protected:
    // Every CreateObject in the tests depends on this registration, so a failed qvregsvr run stops
    // the test here with its standard error instead of failing later at the script.
    void SetUp() override {
        const qvtest::Outcome r =
            qvtest::RunProgram("qvregsvr", {qvautotest::LibraryPath().string()}, dev.Root());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A script in the device folder (outside the device's file system), by its host path.
    std::string Script(const std::string& name, const std::string& text) {
        const auto path = dev.Root() / name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before pvbload is started on it.
        std::ofstream(path) << text;
        return path.string();
    }
    qvtest::Outcome Run(std::vector<std::string> args) {
        return qvtest::RunProgram("pvbload", args, dev.Root());
    }
    // Read in binary so the bytes are compared exactly as the script wrote them; a missing file
    // yields an empty string, not an exception.
    std::string Result() {
        std::ifstream in(ResultPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string ResultPath() { return (dev.Root() / "result.txt").string(); }

    qvtest::TempDevice dev;
};

}  // namespace

TEST_F(Pvbload, AScriptDrivesEveryKindOfMember) {
    const std::string script = Script("sample.lua", R"(local out = assert(io.open(arg[1], "w"))
local function put(name, value) out:write(name, "=", tostring(value), "\n") end
local s = CreateObject("QVAutoTest.Sample")
s.Short = -12 put("Short", s.Short)
s.Long = "70000" put("Long", s.Long)
s.Single = 1.25 put("Single", s.Single)
s.Text = "Grüße" put("Text", s.Text)
local other = CreateObject("QVAutoTest.Sample.1")
other.Long = 5
s.Value = other put("Value.Long", s.Value.Long)
s.Peer = other put("Peer", s.Peer == other)
put("Add", s:Add(40, 2))
put("Describe", s:Describe("p", 3, 0.5))
s:Fill(3)
local items = s:Items()
put("Count", items.Count)
for i = 0, items.Count - 1 do put("Item" .. i, items(i).Name) end
local ok, err = pcall(function() return items(items.Count) end)
put("BadIndex", err)
put("Calls", s.Calls)
out:close()
)");
    const qvtest::Outcome r = Run({script, ResultPath()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Result(),
              "Short=-12\nLong=70000\nSingle=1.25\nText=Grüße\nValue.Long=5\nPeer=true\n"
              "Add=42\nDescribe=p|3|0.50\nCount=3\nItem0=Entry 0\nItem1=Entry 1\n"
              "Item2=Entry 2\nBadIndex=" +
                  script + ":18: default member: E_INVALIDARG (0x80070057)\nCalls=4\n");
}

TEST_F(Pvbload, AnUncaughtFailureEndsTheScriptWithItsLineMemberAndStatus) {
    const std::string script = Script("bad.lua",
                                      "local s = CreateObject('QVAutoTest.Sample')\n"
                                      "s:Fill(1)\n"
                                      "print('before')\n"
                                      "local item = s:Items()(1)\n"
                                      "print('after')\n");
    const qvtest::Outcome r = Run({script});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "before\n");
    const std::string message = script + ":4: default member: E_INVALIDARG (0x80070057)";
    EXPECT_NE(r.err.find("pvbload: " + message + "\n"), std::string::npos) << r.err;
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "messagebox");
    EXPECT_EQ(lines[0]["caption"], "pvbload");
    EXPECT_EQ(lines[0]["icon"], "stop");
    EXPECT_EQ(lines[0]["text"], message);
}

TEST_F(Pvbload, ANameHoldingANulNamesNoClass) {
    // In the Lua source the escape becomes a real NUL inside the name. The call must fail rather
    // than be cut short at the NUL and create the valid class, and the next plain call must still
    // succeed.
    const std::string script = Script("nul.lua",
                                      "local ok = pcall(CreateObject, 'QVAutoTest.Sample\\0x')\n"
                                      "print(ok)\n"
                                      "print(CreateObject('QVAutoTest.Sample') ~= nil)\n");
    const qvtest::Outcome r = Run({script});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "false\ntrue\n");
}

TEST_F(Pvbload, StartedAsTheLoaderStartsIt) {
    // One argument, the device path of the script with a blank in it, then the script's words.
    dev.InstallProgram("pvbload", "\\Windows\\pvbload.exe");
    // The script lives in the device's own file system under a folder and file name with blanks,
    // and its .vb extension does not stop it from running as a script.
    dev.WriteFile("\\My Scripts\\run me.vb",
                  "Sleep(10)\n"
                  "local s = CreateObject('QVAutoTest.Sample')\n"
                  "local out = assert(io.open(arg[2], 'w'))\n"
                  "out:write(arg[0], '|', arg[1], '|', select('#', ...), '|', s:Add(1, 2))\n"
                  "out:close()\n");
    // The whole command line is one string, as the loader passes it. arg[0] must be the full
    // device path, blank included, and the two words after it become arg[1] and arg[2], so
    // select('#', ...) gives 2.
    auto p =
        qvtest::StartProcess(u"\\Windows\\pvbload.exe", u"\\My Scripts\\run me.vb first " +
                                                            qv::text::Utf8ToUtf16(ResultPath()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(120000), 0);
    EXPECT_EQ(Result(), "\\My Scripts\\run me.vb|first|2|3");
}

TEST_F(Pvbload, FailuresBeforeAndAroundTheScript) {
    const std::string syntax = Script("syntax.lua", "local = 1\n");
    const std::string unknown = Script("unknown.lua", "CreateObject('QVAutoTest.Nothing')\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{}, 2, "usage: pvbload SCRIPT [ARGUMENTS...]"},
        {{(dev.Root() / "missing.lua").string()}, 1, "cannot open"},
        {{syntax}, 1, syntax + ":1:"},
        {{unknown},
         1,
         unknown + ":1: CreateObject(\"QVAutoTest.Nothing\"): CO_E_CLASSSTRING (0x800401F3)"},
    };
    // Errors are matched as substrings only, so each case names just the part it depends on.
    // Running without arguments is the only case that exits with 2.
    for (const auto& c : cases) {
        const qvtest::Outcome r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST_F(Pvbload, AnUnregisteredLibraryCanNoLongerBeReached) {
    const std::string script = Script("create.lua", "CreateObject('QVAutoTest.Sample')\n");
    ASSERT_EQ(Run({script}).status, 0);
    // With -u the same library is removed. The next run must fail to resolve the identifier, which
    // shows that nothing of the earlier registration is kept between runs.
    ASSERT_EQ(qvtest::RunProgram("qvregsvr", {"-u", qvautotest::LibraryPath().string()}, dev.Root())
                  .status,
              0);
    const qvtest::Outcome r = Run({script});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("CO_E_CLASSSTRING"), std::string::npos) << r.err;
}

TEST_F(Pvbload, TheScriptsReturnValueIsTheExitStatus) {
    const struct {
        std::string text;
        int status;
    } cases[] = {
        {"return 0\n", 0},           {"return 1\n", 1},
        {"return 2\n", 2},           {"return 300\n", 300 & 0xFF},
        {"print('no return')\n", 0}, {"return 'text'\n", 0},
        {"error('boom')\n", 1},
    };
    // Each case rewrites the same status.lua. Only the low eight bits of a numeric return reach
    // the exit status (300 gives 44), a missing or non-numeric return gives 0, and an uncaught
    // error gives 1.
    for (const auto& c : cases) {
        const qvtest::Outcome r = Run({Script("status.lua", c.text)});
        EXPECT_EQ(r.status, c.status) << c.text << r.err;
    }
}
