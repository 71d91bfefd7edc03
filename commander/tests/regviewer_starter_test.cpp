// The utility object's end of the registry viewer's channel, with the bounds of its waits: a
// viewer program that ends at once or never announces itself, a viewer that does not answer an
// activation, a viewer killed while connected, and a new viewer after a stop.
#include "regviewer_starter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "installation/regviewer.h"
#include "platform/files.h"
#include "platform/objects.h"
#include "platform/ui.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
namespace objects = qv::objects;
namespace rv = qv::regviewer;
using qv::commander::CRegViewerStarter;

constexpr char16_t kInstall[] = u"\\Suite";

class RegViewerStarter : public ::testing::Test {
protected:
    void SetUp() override { qv::ui::Install(qv::ui::MakeHeadless()); }
    void TearDown() override { qv::ui::Install(nullptr); }

    void InstallScript(const std::string& body) {
        dev.WriteFile("\\Suite\\QVRegViewer.exe", "#!/bin/sh\n" + body + "\n");
        fs::permissions(dev.Host("\\Suite\\QVRegViewer.exe"), fs::perms::owner_all);
    }
    // The viewer processes of this device: those running its own copy of the program.
    std::vector<int> Viewers() const {
        std::vector<int> pids;
        const fs::path program = fs::canonical(dev.Host("\\Suite\\QVRegViewer.exe"));
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) == program)
                pids.push_back(std::stoi(e.path().filename()));
        }
        return pids;
    }
    static long long Ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - since)
            .count();
    }

    qvtest::TempDevice dev;
    uint32_t top = 0;
    CRegViewerStarter::Limits fast{800, 300, 1000};
};

TEST_F(RegViewerStarter, AProgramThatEndsWithoutAnnouncingGivesNotConnectedAtOnce) {
    InstallScript("exit 3");
    CRegViewerStarter starter([&](uint32_t w) { top = w; });
    const auto t = std::chrono::steady_clock::now();
    starter.Start(kInstall);
    EXPECT_LT(Ms(t), 5000);  // its end is seen, well before the announcement's bound
    EXPECT_EQ(starter.Query(), 0);
    starter.Stop();  // never connected: nothing
}

TEST_F(RegViewerStarter, AViewerThatNeverAnnouncesItselfEndsTheWaitAtTheBound) {
    InstallScript("sleep 2");
    CRegViewerStarter starter([&](uint32_t w) { top = w; }, fast);
    const auto t = std::chrono::steady_clock::now();
    starter.Start(kInstall);
    EXPECT_GE(Ms(t), 800);
    EXPECT_LT(Ms(t), 1800);
    EXPECT_EQ(starter.Query(), 0);
}

TEST_F(RegViewerStarter, AViewerThatDoesNotAnswerAnActivationEndsTheWaitAtTheBound) {
    // A viewer's objects held by the test, with a window that nobody activates.
    const auto bytes = rv::EncodeBlock({0x00010007, rv::kStatusLeft});
    ASSERT_TRUE(qv::files::WriteAll(rv::kControlFile,
                                    std::string(reinterpret_cast<const char*>(bytes.data()), 8)));
    const auto mapping =
        qvtest::ValueOf(objects::Section::CreateFileMapping(rv::kControlFile, rv::kBlockName, 8));
    const auto end = qvtest::ValueOf(objects::Event::Create(rv::kEndEvent, false, false));
    const auto status = qvtest::ValueOf(objects::Event::Create(rv::kStatusEvent, true, false));
    ASSERT_TRUE(mapping.Valid() && end.Valid() && status.Valid());

    CRegViewerStarter starter([&](uint32_t w) { top = w; }, fast);
    const auto t = std::chrono::steady_clock::now();
    starter.Start(kInstall);
    EXPECT_GE(Ms(t), 300);
    EXPECT_LT(Ms(t), 1300);
    EXPECT_EQ(starter.Query(), rv::kStatusLeft);
    EXPECT_EQ(top, 0u);  // only status 1 names the viewer's window in the shared block
    auto windowLines = 0;
    for (const auto& l : dev.JournalLines())
        if (l["kind"] == "window" && l["window"] == 0x00010007) ++windowLines;
    EXPECT_EQ(windowLines, 1);
    // StopQVRegViewer signals the end event; this stand-in does not end, and the wait is bounded.
    starter.Stop();
    EXPECT_EQ(end.Wait(0), objects::WaitResult::Signaled);
}

TEST_F(RegViewerStarter, AKilledViewerIsSeenAndANewOneStarts) {
    dev.InstallProgram("QVRegViewer.exe", "\\Suite\\QVRegViewer.exe");
    CRegViewerStarter starter([&](uint32_t w) { top = w; });
    starter.Start(kInstall);
    ASSERT_EQ(starter.Query(), rv::kStatusActive);
    EXPECT_NE(top, 0u);
    const auto first = Viewers();
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(qvtest::WaitFor([&] { return Viewers().empty(); }, 5000));
    ASSERT_TRUE(qvtest::WaitFor([&] { return starter.Query() == 0; }, 5000));

    starter.Start(kInstall);
    EXPECT_EQ(starter.Query(), rv::kStatusActive);
    const auto second = Viewers();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);

    // After a stop the channel is gone when the call returns (the process follows at once, or
    // after a sanitizer's checks at its exit); a start brings a new viewer.
    starter.Stop();
    EXPECT_TRUE(qvtest::WaitFor([&] { return Viewers().empty(); }, 10000));
    EXPECT_FALSE(fs::exists(dev.Host("\\_QVRV_$_ctrl")));
    EXPECT_EQ(starter.Query(), 0);
    starter.Start(kInstall);
    EXPECT_EQ(starter.Query(), rv::kStatusActive);
    starter.Stop();
    EXPECT_TRUE(qvtest::WaitFor([&] { return Viewers().empty(); }, 10000));
}

}  // namespace
