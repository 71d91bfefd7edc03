// Host folders guarded in the background by scripts/guard-folders.sh (what `run.sh guard`,
// `unguard` and `stop` run after their set-up), on an installed temporary device, headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "guard/settings.h"
#include "platform/registry.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

using qvtest::ShellQuote;

class GuardFolders : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QV_PORT", std::to_string(qvtest::FreePort()).c_str(), 1);
        last = qvtest::InstallSuite(dev);
        ASSERT_EQ(last.status, 0) << last.err;
    }
    void TearDown() override { Run("stop"); }

    static std::string Build() { return qvtest::BinDir().parent_path().string(); }
    static std::string Script(const std::string& name) {
        return (qvtest::SourceDir() / "scripts" / name).string();
    }

    void Shell(const std::string& command) { last = qvtest::RunShell(command, dev.Root()); }
    const qvtest::Outcome& Run(const std::string& command, const std::vector<fs::path>& dirs = {}) {
        std::string line = "timeout 120 bash " + ShellQuote(Script("guard-folders.sh")) + " " +
                           ShellQuote(Build()) + " " + command;
        for (const fs::path& d : dirs) line += " " + ShellQuote(d.string());
        Shell(line);
        return last;
    }
    std::string Cards() {
        Shell(ShellQuote(Build() + "/bin/qvcard") + " list");
        return last.out;
    }
    bool GuardRunning() {
        Shell(ShellQuote(Build() + "/bin/qvobj") + " list");
        return last.out.find("@QVGuardStarted@\t") != std::string::npos;
    }

    qvtest::TempDevice dev;
    qvtest::Outcome last;
};

// 20 000 files, more than the handheld's capacity: the card goes in, the capacity value is raised
// to fit, and the guard runs in the background and says where its messages go; guarding again
// keeps the one card; unguard takes the card out and leaves the guard running; stop ends it.
TEST_F(GuardFolders, GuardUnguardAndStop) {
    const fs::path home = dev.Root() / "my home";
    for (int d = 0; d < 100; ++d) {
        fs::create_directories(home / ("d" + std::to_string(d)));
        for (int f = 0; f < 200; ++f)
            std::ofstream(home / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
    }
    const qvtest::Outcome& guarded = Run("guard", {home});
    ASSERT_EQ(guarded.status, 0) << guarded.out << guarded.err;
    // The folder's name escaped for a shell, as every name printed for a script is.
    EXPECT_NE(
        guarded.out.find("guarding: " + dev.Root().string() + "/my\\ home as \\Storage Card\n"),
        std::string::npos)
        << guarded.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        guarded.out, m,
        std::regex(R"(QVGuard: watching (\d+) files \(capacity (\d+)\), first pass)")))
        << guarded.out;
    EXPECT_GE(std::stol(m[1]), 20000);
    EXPECT_GT(std::stol(m[2]), std::stol(m[1]));
    EXPECT_EQ(guard::ReadGuardCapacity(), std::stol(m[2]));
    EXPECT_NE(guarded.out.find((dev.Root() / "suite.log").string()), std::string::npos);
    EXPECT_NE(guarded.out.find("run.sh stop"), std::string::npos);
    EXPECT_TRUE(GuardRunning());
    EXPECT_NE(Cards().find("Storage Card\t" + home.string()), std::string::npos);

    const qvtest::Outcome& again = Run("guard", {home});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already guarded"), std::string::npos) << again.out;
    EXPECT_EQ(Cards().find("Storage Card2"), std::string::npos);
    EXPECT_TRUE(GuardRunning());

    const qvtest::Outcome& missing = Run("unguard", {dev.Root() / "never-guarded"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("not guarded"), std::string::npos) << missing.err;

    const qvtest::Outcome& unguarded = Run("unguard", {home});
    ASSERT_EQ(unguarded.status, 0) << unguarded.out << unguarded.err;
    EXPECT_EQ(Cards().find(home.string()), std::string::npos);
    EXPECT_TRUE(GuardRunning());

    EXPECT_EQ(Run("stop").status, 0);
    EXPECT_FALSE(GuardRunning());
    EXPECT_NE(Run("stop").out.find("not running"), std::string::npos);
}

// A folder that is not there is refused before anything is inserted or started.
TEST_F(GuardFolders, AMissingFolderChangesNothing) {
    const qvtest::Outcome& r = Run("guard", {dev.Root() / "nowhere"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no such folder"), std::string::npos) << r.err;
    EXPECT_EQ(Cards(), "");
    EXPECT_FALSE(GuardRunning());
}

}  // namespace
