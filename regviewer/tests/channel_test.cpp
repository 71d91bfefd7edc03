// The viewer's end of the channel: the control file and block it creates, status reports, the end
// event and the clean-up; and the program's refusals: without its switch, and when it cannot make
// its channel.
#include "regviewer/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "installation/regviewer.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/text.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
namespace objects = qv::objects;
using namespace qv::regviewer;

// Two lower-case digits per byte, in order, so bytes 0x0d 0x0c give "0d0c".
std::string Hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) out += qv::text::FormatA("%02x", c);
    return out;
}

class ViewerChannel : public ::testing::Test {
protected:
    std::string Block() const {
        const auto s = qvtest::ValueOf(objects::Section::Open(kBlockName));
        if (!s.Valid()) return "<none>";
        const auto v = qvtest::ValueOf(s.MapView());
        return Hex(std::string(reinterpret_cast<const char*>(v.Data()), v.Size()));
    }
    qvtest::TempDevice dev;
};

}  // namespace

TEST_F(ViewerChannel, SetupReportsEndAndCleanup) {
    std::atomic<int> ends{0};
    {
        CViewerChannel channel;
        ASSERT_TRUE(channel.Setup(0x0A0B0C0D, [&] { ++ends; }));
        // The expected bytes are the window 0x0A0B0C0D, lowest byte first, followed by status 1.
        // The file and the mapped block hold the same bytes.
        EXPECT_EQ(Hex(dev.ReadFile("\\_QVRV_$_ctrl")), "0d0c0b0a01000000");
        EXPECT_EQ(Block(), "0d0c0b0a01000000");
        const auto status = qvtest::ValueOf(objects::Event::Open(kStatusEvent));
        ASSERT_TRUE(status.Valid());
        // Setup does not set the status event.
        EXPECT_EQ(status.Wait(0), objects::WaitResult::TimedOut);

        EXPECT_FALSE(channel.Announced());
        // The test makes the startup event before Announce, as a starter would, so Announce's Set
        // can be seen.
        const auto startup = qvtest::ValueOf(objects::Event::Create(kStartupEvent, false, false));
        channel.Announce();
        EXPECT_TRUE(channel.Announced());
        EXPECT_EQ(startup.Wait(0), objects::WaitResult::Signaled);

        // Report rewrites the status to 2 and sets the status event. That event resets manually,
        // so it stays signaled across both waits.
        channel.Report(kStatusLeft);
        EXPECT_EQ(Block(), "0d0c0b0a02000000");
        EXPECT_EQ(status.Wait(0), objects::WaitResult::Signaled);
        EXPECT_EQ(status.Wait(0), objects::WaitResult::Signaled);  // manual reset

        // Setting the end event from outside runs onEnd once, on the end thread.
        EXPECT_TRUE(qvtest::ValueOf(objects::Event::Open(kEndEvent)).Set());
        ASSERT_TRUE(qvtest::WaitFor([&] { return ends.load() == 1; }, 5000));
        channel.Cleanup();
        EXPECT_FALSE(fs::exists(dev.Host("\\_QVRV_$_ctrl")));
        EXPECT_FALSE(objects::Event::Open(kEndEvent).ok());
        // A second Cleanup finds nothing left and returns at once.
        channel.Cleanup();
    }
    // The destructor's own Cleanup does not run onEnd a second time.
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(Block(), "<none>");
}

// The destructor sets the closing flag before it wakes the end thread, so onEnd never runs.
TEST_F(ViewerChannel, ClosingWithoutAnEndRequestStopsTheEndThreadQuietly) {
    std::atomic<int> ends{0};
    {
        CViewerChannel channel;
        ASSERT_TRUE(channel.Setup(7, [&] { ++ends; }));
    }
    EXPECT_EQ(ends.load(), 0);
    EXPECT_FALSE(fs::exists(dev.Host("\\_QVRV_$_ctrl")));
}

TEST_F(ViewerChannel, ASetupThatFailsLeavesNothing) {
    // A folder at the control file's path makes the open fail, and afterwards no block and no
    // events may remain.
    fs::create_directories(dev.Host("\\_QVRV_$_ctrl"));  // a folder where the file goes
    CViewerChannel channel;
    EXPECT_FALSE(channel.Setup(7, nullptr));
    EXPECT_EQ(Block(), "<none>");
    EXPECT_FALSE(objects::Event::Open(kStatusEvent).ok());
    EXPECT_FALSE(objects::Event::Open(kEndEvent).ok());
}

TEST_F(ViewerChannel, TheProgramRefusesToRunWithoutItsSwitchOrItsChannel) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool blockControlFile;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"no switch", {}, false, 1, "Invalid start up !"},
        {"another switch", {"-gxiw0598"}, false, 1, "Invalid start up !"},
        {"no channel", {"-gxiw0599"}, true, 255, "Could'nt start QVRegViewer !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The journal is cleared so each case sees only its own single message box line.
        fs::remove_all(dev.Journal());
        if (c.blockControlFile) fs::create_directories(dev.Host("\\_QVRV_$_ctrl"));
        const auto r = qvtest::RunProgram("QVRegViewer.exe", c.args, dev.Root());
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = dev.JournalLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["kind"], "messagebox");
        EXPECT_EQ(lines[0]["caption"], "QVRegViewer");
        EXPECT_EQ(lines[0]["text"], c.text);
        EXPECT_EQ(lines[0]["icon"], "stop");
    }
}

TEST_F(ViewerChannel, ASecondStartBringsTheRunningViewerForward) {
    // RunningViewerWindow reads the window from the block only while the end event exists, so it
    // finds nothing before setup or after the channel is gone.
    EXPECT_FALSE(RunningViewerWindow());
    {
        CViewerChannel channel;
        ASSERT_TRUE(channel.Setup(0x0A0B0C0D, nullptr));
        EXPECT_EQ(RunningViewerWindow(), std::optional<uint32_t>(0x0A0B0C0D));
    }
    EXPECT_FALSE(RunningViewerWindow());

    // The programs: the second start ends at once, having activated the first.
    const auto startup = qvtest::ValueOf(objects::Event::Create(kStartupEvent, false, false));
    auto first =
        qvtest::StartHostProgram((qvtest::BinDir() / "QVRegViewer.exe").string(), u"-gxiw0599");
    ASSERT_TRUE(first);
    // The test waits for the first program's announcement so that the second start finds it
    // running.
    ASSERT_EQ(startup.Wait(10000), objects::WaitResult::Signaled);
    const auto activations = [&] {
        size_t n = 0;
        for (const auto& line : dev.JournalLines())
            if (line["kind"] == "dialog" && line["pid"] == first->Pid()) ++n;
        return n;
    };
    const size_t before = activations();
    // The second start exits with 0 after it activates the first. It shows no message box and
    // leaves the first program's control file in place.
    const auto second = qvtest::RunProgram("QVRegViewer.exe", {"-gxiw0599"}, dev.Root());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(qvtest::WaitFor([&] { return activations() > before; }, 5000));
    for (const auto& line : dev.JournalLines()) EXPECT_NE(line["kind"], "messagebox");
    EXPECT_TRUE(fs::exists(dev.Host("\\_QVRV_$_ctrl")));  // still the first one's
    // Setting the end event from outside is what ends the first program.
    EXPECT_TRUE(qvtest::ValueOf(objects::Event::Open(kEndEvent)).Set());
    EXPECT_TRUE(first->Wait(5000));
}
