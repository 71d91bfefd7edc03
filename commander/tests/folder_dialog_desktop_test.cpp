// The folder dialog on a desktop: a script run by pvbload on a virtual X display asks
// QVUtilPkg.SelectFolder for a folder, and a user (xdotool) picks one with the keyboard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "qvtest/device.h"
#include "qvtest/display.h"

namespace {

namespace fs = std::filesystem;

const char* kScript = R"(local out = assert(io.open(arg[1], "w"))
local u = CreateObject("QVCommander.QVUtilPkg")
out:write("folder=", u:SelectFolder(0), "\n")
out:close()
)";

TEST(FolderDialogDesktop, KeyboardPicksAFolderAndCancelGivesNone) {
    qvtest::VirtualDisplay display;
    ASSERT_TRUE(display.Started());
    qvtest::TempDevice dev;
    const auto lib = qvtest::BinDir().parent_path() / "lib" / "QVCommander.so";
    const qvtest::Outcome reg = qvtest::RunProgram("qvregsvr", {lib.string()}, dev.Root());
    ASSERT_EQ(reg.status, 0) << reg.err;
    for (const char* d : {"\\Apps", "\\My Documents\\Sub"}) fs::create_directories(dev.Host(d));
    const auto script = dev.Root() / "folder.lua";
    std::ofstream(script) << kScript;
    setenv("DISPLAY", display.Name().c_str(), 1);
    unsetenv("QV_UI");  // the desktop's dialog, not the journal's answers
    unsetenv("WAYLAND_DISPLAY");

    struct Case {
        const char* keys;  // typed into the dialog once it shows
        std::string folder;
    } cases[] = {
        // The root is selected and open: Down reaches its first folder, Right opens it.
        {"Down Down Right Down Return", "\\My Documents\\Sub"},
        {"Down Return", "\\Apps"},
        {"Down Escape", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const auto result = dev.Root() / "result.txt";
        fs::remove(result);
        auto user = std::async(std::launch::async, [&] {
            const std::string command =
                "timeout 60 xdotool search --sync --name '^Select a Folder$' windowfocus --sync "
                "key --delay 50 " +
                std::string(c.keys) + " >/dev/null 2>&1";
            return std::system(command.c_str());
        });
        const qvtest::Outcome r =
            qvtest::RunProgram("pvbload", {script.string(), result.string()}, dev.Root());
        user.get();  // its status says nothing: the dialog it typed into is gone when it ends
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qvtest::ReadKeyValues(result)["folder"], c.folder);
    }
}

}  // namespace
