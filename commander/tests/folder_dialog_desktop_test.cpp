// The folder dialog on a desktop: a script run by pvbload on a virtual X display asks
// QVUtilPkg.SelectFolder for a folder, and a user (xdotool) picks one with the keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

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
    const qvtest::Outcome reg = qvtest::RegisterLibrary(dev, "QVCommander.so");
    ASSERT_EQ(reg.status, 0) << reg.err;
    for (const char* d : {"\\Apps", "\\My Documents\\Sub"}) fs::create_directories(dev.Host(d));
    std::ofstream(dev.Root() / "folder.lua") << kScript;
    setenv("DISPLAY", display.Name().c_str(), 1);
    unsetenv("QV_UI");  // the desktop's dialog, not the journal's answers
    unsetenv("WAYLAND_DISPLAY");
    // In the sanitizer build, LeakSanitizer's exit check has crashed stopping the threads of
    // Qt's X connection; this run is about the dialog, and the leak check stays on everywhere else.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);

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
        qvtest::Program script("pvbload", {(dev.Root() / "folder.lua").string(), result.string()},
                               dev.Root());
        ASSERT_TRUE(script.Started());
        // The user waits until the dialog is up and settled, as a person would, then types on
        // the keyboard (real key presses to the focused window, not events sent to one window).
        // A dialog still open long after is ended, so that a lost key fails the test, not hangs it.
        const std::string command =
            "timeout 60 xdotool search --sync --name '^Select a Folder$' sleep 1 windowfocus "
            "--sync >/dev/null 2>&1; timeout 10 xdotool key --delay 50 " +
            std::string(c.keys) + " >/dev/null 2>&1";
        auto user = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
        std::atomic<bool> ended{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 900 && !ended; ++i) usleep(100000);
            if (!ended) script.Signal(SIGKILL);
        });
        const int status = script.Status();
        ended = true;
        watchdog.join();
        user.get();  // its status says nothing: the dialog it typed into is gone when it ends
        ASSERT_EQ(status, 0) << script.Err();
        EXPECT_EQ(qvtest::ReadKeyValues(result)["folder"], c.folder);
    }
}

}  // namespace
