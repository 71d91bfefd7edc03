// The real QVLoader on a temporary device, with stand-ins for the script host, the guard and the
// update program that record how and when they were started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installation/install_folder.h"
#include "installation/names.h"
#include "installation/updates.h"
#include "platform/bytes.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv;

namespace {

namespace fs = std::filesystem;

constexpr const char16_t* kUpdates = updates::kUpdatesKey;

struct Start {
    std::string name;
    std::string line;
    uint32_t tick = 0;
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallDir(u"\\QV");
        dev.InstallProgram("qvtest_started", "\\Windows\\pvbload.exe");
        dev.InstallProgram("qvtest_started", "\\QV\\QVGuard.exe");
    }

    void SetInstallDir(const std::u16string& dir) {
        ASSERT_TRUE(registry::SetString(registry::Hive::CurrentUser, installation::kProductKey,
                                        installation::kInstallDirValue, dir)
                        .ok());
    }
    void PendingUpdate(const std::u16string& exec) {
        ASSERT_TRUE(
            registry::SetDword(registry::Hive::CurrentUser, kUpdates, u"FlagUpdateAvailable", 1)
                .ok());
        if (!exec.empty()) {
            ASSERT_TRUE(
                registry::SetString(registry::Hive::CurrentUser, kUpdates, u"UpdateExec", exec)
                    .ok());
        }
    }
    void ScriptConfirms() { dev.WriteFile("\\confirm.txt", ""); }

    qvtest::Outcome RunLoader() { return qvtest::RunProgram("QVLoader.exe", {}, dev.Root()); }

    // Every start recorded so far; "confirmed" lines carry whether the loader's event existed.
    std::vector<Start> Starts() const {
        std::vector<Start> starts;
        std::ifstream in(dev.Host("\\started.txt"));
        std::string text;
        while (std::getline(in, text)) {
            Start s;
            std::stringstream parts(text);
            std::string tick;
            std::getline(parts, s.name, '|');
            std::getline(parts, s.line, '|');
            std::getline(parts, tick, '|');
            s.tick = static_cast<uint32_t>(std::stoul(tick));
            starts.push_back(s);
        }
        return starts;
    }
    // Waits for the started programs to have written their lines (the loader does not wait).
    std::vector<Start> StartsOnceThereAre(size_t count) const {
        qvtest::WaitFor([&] { return Starts().size() >= count; }, 10000);
        return Starts();
    }

    static Start Find(const std::vector<Start>& starts, const std::string& name) {
        for (const auto& s : starts)
            if (s.name == name) return s;
        ADD_FAILURE() << "no start of " << name;
        return {};
    }

    bool BlockExists() const {
        for (const auto& o : qvtest::ValueOf(objects::List()))
            if (o.name == names::kSharedInstanceBlock) return true;
        return false;
    }

    qvtest::TempDevice dev;
};

TEST_F(LoaderTest, ARunningInterfaceIsBroughtForwardAndNothingStarts) {
    struct Case {
        uint32_t window;
        bool broughtForward;
    } cases[] = {{0x00C0FFEE, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        objects::Section block = qvtest::ValueOf(objects::Section::CreateBlock(
            names::kSharedInstanceBlock, names::kSharedInstanceBlockSize));
        objects::View view = qvtest::ValueOf(block.MapView());
        ASSERT_TRUE(view.Valid());
        bytes::PutU32(view.Data(), c.window);
        fs::remove(dev.Journal());

        EXPECT_EQ(RunLoader().status, 0);

        EXPECT_TRUE(Starts().empty());
        std::vector<uint32_t> forward;
        for (const auto& line : dev.JournalLines())
            if (line.value("kind", "") == "window" && line.value("action", "") == "foreground")
                forward.push_back(line.value("window", 0u));
        EXPECT_EQ(forward,
                  c.broughtForward ? std::vector<uint32_t>{c.window} : std::vector<uint32_t>{});
        // The loader's test leaves the interface's block as it was.
        EXPECT_EQ(bytes::GetU32(view.Data()), c.window);
    }
}

TEST_F(LoaderTest, APendingUpdateStartsItsProgramAlone) {
    struct Case {
        std::u16string installDir;
    } cases[] = {{u"\\QV"}, {u"\\QV\\"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(text::Utf16ToUtf8(c.installDir));
        fs::remove(dev.Host("\\started.txt"));
        SetInstallDir(c.installDir);
        dev.InstallProgram("qvtest_started", "\\QV\\_updates_\\upd248.exe");
        PendingUpdate(u"upd248.exe");

        const auto outcome = RunLoader();
        EXPECT_EQ(outcome.status, 0);
        // What it starts and why, said where the person who started it looks.
        EXPECT_EQ(
            outcome.err,
            "QVLoader: starting the downloaded update \\\\QV\\\\_updates_\\\\upd248.exe -nlav8248 "
            "instead of the interface: an update is pending (FlagUpdateAvailable under "
            "HKCU\\Software\\Quorvantis Corp.\\Mobile Antivirus\\Updates; the interface's "
            "updater can drop it)\n");

        const auto starts = StartsOnceThereAre(1);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].name, "upd248.exe");
        EXPECT_EQ(starts[0].line, "-nlav8248");
        // The loader never clears the flag: the update program does that.
        EXPECT_EQ(registry::GetDword(registry::Hive::CurrentUser, kUpdates, u"FlagUpdateAvailable"),
                  1u);
    }
}

TEST_F(LoaderTest, AnUpdateThatCannotStartLeavesTheNormalStart) {
    struct Case {
        const char* what;
        std::u16string exec;  // empty: no "UpdateExec" value
    } cases[] = {{"no UpdateExec", u""},
                 {"no such program", u"gone.exe"},
                 {"a name out of the update folder", u"..\\QVGuard.exe"}};
    ScriptConfirms();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dev.Host("\\started.txt"));
        (void)registry::DeleteKey(registry::Key::Root(registry::Hive::CurrentUser),
                                  kUpdates);  // absent before the first case
        PendingUpdate(c.exec);

        const auto outcome = RunLoader();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_NE(outcome.err.find("QVLoader: an update is pending, but"), std::string::npos)
            << outcome.err;
        EXPECT_NE(outcome.err.find("QVLoader: starting the interface: "
                                   "\\\\Windows\\\\pvbload.exe \\\\QV\\\\QuorvantisMobile.vb\n"),
                  std::string::npos)
            << outcome.err;

        const auto starts = StartsOnceThereAre(3);
        ASSERT_EQ(starts.size(), 3u);
        EXPECT_EQ(starts[0].name, "pvbload.exe");
        EXPECT_EQ(starts[0].line, "\\QV\\QuorvantisMobile.vb");
        EXPECT_EQ(Find(starts, "confirmed").line, "1");
        EXPECT_EQ(Find(starts, "QVGuard.exe").line, "");
    }
}

TEST_F(LoaderTest, TheGuardStartsRightAfterTheScriptConfirms) {
    ScriptConfirms();
    EXPECT_EQ(RunLoader().status, 0);

    const auto starts = StartsOnceThereAre(3);
    ASSERT_EQ(starts.size(), 3u);
    const Start confirmed = Find(starts, "confirmed");
    EXPECT_EQ(confirmed.line, "1") << "the loader held its event while the script started";
    const Start guard = Find(starts, "QVGuard.exe");
    EXPECT_GE(guard.tick, confirmed.tick);
    // Without the confirmation the guard would start 5000 ms after the script host.
    EXPECT_LT(guard.tick - confirmed.tick, 2500u);
    // The loader's event and the block it tested for are gone with it.
    for (const auto& o : qvtest::ValueOf(objects::List())) {
        EXPECT_NE(o.name, installation::kStartedByLoaderEvent);
        EXPECT_NE(o.name, names::kSharedInstanceBlock);
    }
}

// From an interactive terminal (a pseudo-terminal of `script`) the loader ends with the interface
// it started there, so that the shell does not read the terminal beside it; from elsewhere (here:
// no terminal) it ends without waiting for it. Either way its status is 0.
TEST_F(LoaderTest, FromATerminalTheLoaderEndsWithTheInterface) {
    ScriptConfirms();
    const std::string loader = (qvtest::BinDir() / "QVLoader.exe").string();
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "no terminal");
        fs::remove(dev.Host("\\started.txt"));
        dev.WriteFile("\\hold.txt", "");
        auto started =
            terminal ? process::StartHostArgs("/usr/bin/script", {"-qec", loader, "/dev/null"})
                     : process::StartHostArgs(loader, {});
        ASSERT_TRUE(started) << started.status().ToString();
        process::Process& run = *started.value();
        // The guard starts once the interface has confirmed: the loader's last start.
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                for (const auto& s : Starts())
                    if (s.name == "QVGuard.exe") return true;
                return false;
            },
            10000));
        if (!terminal) {
            EXPECT_EQ(run.Wait(10000), std::optional<int>(0));
            for (const auto& s : Starts()) EXPECT_NE(s.name, "ended");  // it still runs
        } else {
            // Its own pause after the guard is half a second: twice that, and it still waits.
            EXPECT_FALSE(run.Wait(1000));
        }
        fs::remove(dev.Host("\\hold.txt"));
        EXPECT_EQ(run.Wait(10000), std::optional<int>(0));
        if (terminal) {
            const auto starts = Starts();
            ASSERT_FALSE(starts.empty());
            EXPECT_EQ(starts.back().name, "ended");
        }
        qvtest::WaitFor([&] { return !Starts().empty() && Starts().back().name == "ended"; },
                        10000);
    }
}

TEST_F(LoaderTest, TheGuardStartsAfterFiveSecondsWhenTheScriptNeverConfirms) {
    EXPECT_EQ(RunLoader().status, 0);

    const auto starts = StartsOnceThereAre(2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].name, "pvbload.exe");
    EXPECT_EQ(starts[1].name, "QVGuard.exe");
    // The wait began when the script host was started, a little before the stand-in could record
    // its start.
    EXPECT_GE(starts[1].tick - starts[0].tick, 4500u);
    EXPECT_FALSE(BlockExists());
}

TEST_F(LoaderTest, PathsLongerThanTheLoadersBuffersStartNothing) {
    const std::u16string longFolder = u"\\" + std::u16string(300, u'q');
    struct Case {
        const char* what;
        std::u16string appKeyInstallDir;  // the current user's value cannot hold these
    } cases[] = {
        {"install folder", longFolder},
        // The folder fits; the script's name behind it does not.
        {"script path", u"\\" + std::u16string(249, u's')},
    };
    ScriptConfirms();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry::Key product;
        ASSERT_TRUE(registry::OpenKey(registry::Key::Root(registry::Hive::CurrentUser),
                                      installation::kProductKey, product)
                        .ok());
        // Gone after the first case.
        (void)registry::DeleteValue(product, installation::kInstallDirValue);
        ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine,
                                        u"SOFTWARE\\Apps\\Quorvantis Mobile Antivirus",
                                        u"InstallDir", c.appKeyInstallDir)
                        .ok());

        const auto outcome = RunLoader();

        EXPECT_EQ(outcome.status, 0);
        EXPECT_NE(outcome.err.find("nothing started"), std::string::npos) << outcome.err;
        EXPECT_TRUE(Starts().empty());
    }
}

}  // namespace
