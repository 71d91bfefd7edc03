// The registry viewer's channel end to end: a Lua script run by the script host drives the real
// viewer through QVUtilPkg, headless and on an Xvfb server. Start: status 1 and the window in
// the blocks; the user's OK (pressed through the window's button event): status 2 and the window
// hidden; start again: the same process, shown; a second utility object connects without a
// second viewer; stop: the control file and the viewer are gone, and the query says 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qvtest/device.h"
#include "qvtest/display.h"

namespace {

namespace fs = std::filesystem;

// Writes one key=value line per check to arg[1], flushing each line so a partial file survives an
// early exit. arg[2] is the qvobj tool and arg[3] is the viewer's resolved path. le32 reads four
// hex byte pairs from a 1-based character position and joins them little-endian, so positions 1
// and 9 are bytes 0 and 4. viewers lists the pids whose /proc exe link equals the viewer path,
// with an empty string for none. waitStatus polls 200 times 25 ms, 5 s in all, and the final wait
// allows 400 polls, 10 s in all. The button object's name carries the window as eight uppercase
// hex digits, so 0x1234 gives QVUI_Button_00001234_1.
const char* kScript = R"(local out = assert(io.open(arg[1], "w"))
local function put(k, v) out:write(k, "=", tostring(v), "\n") out:flush() end
local qvobj, viewer = arg[2], arg[3]
local desktop = os.getenv("DISPLAY") ~= nil and os.getenv("QV_UI") ~= "headless"
local control = os.getenv("QV_DEVICE") .. "/fs/_QVRV_$_ctrl"
local function exists(p) local f = io.open(p, "rb") if f then f:close() end return f ~= nil end
local function run(cmd) local p = io.popen(cmd) local s = p:read("a") p:close() return (s:gsub("%s+$", "")) end
local function le32(hex, at)
  local b = {} for i = 0, 3 do b[i + 1] = hex:sub(at + 2 * i, at + 2 * i + 1) end
  return tonumber(b[4] .. b[3] .. b[2] .. b[1], 16)
end
-- The viewer processes of this device: those running its own copy of the program.
local function viewers()
  return run("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe 2>/dev/null)\" = '" .. viewer ..
             "' ] && echo ${p#/proc/}; done | tr '\\n' ' '")
end
local function visible()
  if not desktop then return "-" end
  return run("xdotool search --onlyvisible --name '^QV-RegViewer$' 2>/dev/null | wc -l")
end
local function waitStatus(u, want)
  local s
  for _ = 1, 200 do s = u.QueryQVRegViewer if s == want then break end Sleep(25) end
  return s
end

local u = CreateObject("QVCommander.QVUtilPkg")
u.InstallPath = "\\Suite"
put("before", u.QueryQVRegViewer)
u:StopQVRegViewer()
u:StartQVRegViewer()
put("control", exists(control))
put("status.start", u.QueryQVRegViewer)
local block = run(qvobj .. " read QVRVShrData")
local window = le32(block, 1)
put("block.status", le32(block, 9))
put("window.nonzero", window ~= 0)
put("shared.is.window", le32(run(qvobj .. " read QVShrData"), 1) == window)
put("visible.start", visible())
local first = viewers()
put("viewers.start", first)

os.execute(qvobj .. " set " .. string.format("QVUI_Button_%08X_1", window))
put("status.ok", waitStatus(u, 2))
put("visible.ok", visible())

u:StartQVRegViewer()
put("status.again", u.QueryQVRegViewer)
put("visible.again", visible())
put("viewers.again", viewers())

local u2 = CreateObject("QVCommander.QVUtilPkg")
u2.InstallPath = "\\Suite"
u2:StartQVRegViewer()
put("second.status", u2.QueryQVRegViewer)
put("viewers.second", viewers())

u:StopQVRegViewer()
put("control.stopped", exists(control))
put("status.stopped", u.QueryQVRegViewer)
put("second.stopped", u2.QueryQVRegViewer)
-- The process itself follows the channel at once (or after a sanitizer's checks at its exit).
local left = viewers()
for _ = 1, 400 do if left == "" then break end Sleep(25) left = viewers() end
put("viewers.stopped", left)
out:close()
)";

class ViewerScript : public ::testing::Test {
protected:
    void SetUp() override {
        // The library must register with status 0. Its error text is shown otherwise.
        const qvtest::Outcome r = qvtest::RegisterLibrary(dev, "QVCommander.so");
        ASSERT_EQ(r.status, 0) << r.err;
        // Installs the viewer under \Suite, the same folder the script gives as InstallPath.
        dev.InstallProgram("QVRegViewer.exe", "\\Suite\\QVRegViewer.exe");
    }

    // The viewer path is resolved with canonical because the script compares it with readlink of
    // /proc/<pid>/exe, which gives a resolved path.
    std::map<std::string, std::string> Run() {
        return qvtest::RunScript(dev, "viewer.lua", kScript,
                                 {(qvtest::BinDir() / "qvobj").string(),
                                  fs::canonical(dev.Host("\\Suite\\QVRegViewer.exe")).string()});
    }

    // Used by both tests. viewers.start must hold exactly one pid, with no space in it. The start
    // again and the second object must report that same pid, so neither starts another process.
    // The status must be 0 before the start and for both objects after the stop.
    void Check(std::map<std::string, std::string> v) {
        EXPECT_EQ(v["before"], "0");
        EXPECT_EQ(v["control"], "true");
        EXPECT_EQ(v["status.start"], "1");
        EXPECT_EQ(v["block.status"], "1");
        EXPECT_EQ(v["window.nonzero"], "true");
        EXPECT_EQ(v["shared.is.window"], "true");
        const std::string first = v["viewers.start"];
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.find(' '), std::string::npos) << "one viewer: " << first;
        EXPECT_EQ(v["status.ok"], "2");
        EXPECT_EQ(v["status.again"], "1");
        EXPECT_EQ(v["viewers.again"], first);
        EXPECT_EQ(v["second.status"], "1");
        EXPECT_EQ(v["viewers.second"], first);
        EXPECT_EQ(v["control.stopped"], "false");
        EXPECT_EQ(v["status.stopped"], "0");
        EXPECT_EQ(v["second.stopped"], "0");
        EXPECT_EQ(v["viewers.stopped"], "");
    }

    qvtest::TempDevice dev;
};

TEST_F(ViewerScript, HeadlessStartConfirmStartAgainSecondObjectStop) {
    auto v = Run();
    Check(v);
    EXPECT_EQ(v["visible.start"], "-");
    // Headless, each activation is journalled as the viewer's window on show.
    int shown = 0;
    for (const auto& line : dev.JournalLines())
        if (line["program"] == "QVRegViewer" && line["kind"] == "dialog" &&
            line["name"] == "QV-RegViewer")
            ++shown;
    EXPECT_EQ(shown, 3);
}

TEST_F(ViewerScript, OnAnXServer) {
    qvtest::VirtualDisplay display;
    ASSERT_TRUE(display.Started());
    // Points the viewer at the X server and removes the variables that would make it headless or
    // choose another platform.
    setenv("DISPLAY", display.Name().c_str(), 1);
    unsetenv("QV_UI");
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    auto v = Run();
    // DISPLAY and QV_UI are set back right after the run, before any check can fail.
    unsetenv("DISPLAY");
    setenv("QV_UI", "headless", 1);
    Check(v);
    // One visible window after the start, none after OK, and one again after the second start.
    EXPECT_EQ(v["visible.start"], "1");
    EXPECT_EQ(v["visible.ok"], "0");
    EXPECT_EQ(v["visible.again"], "1");
}

}  // namespace
