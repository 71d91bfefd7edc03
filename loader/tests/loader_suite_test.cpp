// The installed suite started through QVLoader, as a user starts it: the interface script runs,
// confirms its start, scans the device, and the guard runs in the background.
#include <gtest/gtest.h>

#include <string>

#include "installation/names.h"
#include "platform/objects.h"
#include "qvtest/device.h"

using namespace qv;

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

bool Holds(std::u16string_view name) {
    for (const auto& o : qvtest::ValueOf(objects::List()))
        if (o.name == name) return true;
    return false;
}

// The guard outlives the loader: whatever the test found, it is asked to close at the end.
struct GuardCloser {
    ~GuardCloser() {
        qvtest::WaitFor([] { return Holds(names::kGuardStartedEvent); }, 8000);
        // A guard that is not running has nothing to close.
        if (const auto started = objects::Event::Open(names::kGuardStartedEvent))
            (void)started->Set();
        qvtest::WaitFor([] { return !Holds(names::kGuardStartedEvent); }, 20000);
    }
};

TEST(LoaderSuite, TheInstalledSuiteStartsThroughTheLoader) {
    qvtest::TempDevice dev;
    const auto installed =
        qvtest::RunProgram("qvinstall",
                           {"install", qvtest::BinDir().parent_path().string(),
                            (qvtest::SourceDir() / "ui/QuorvantisMobile.vb").string()},
                           dev.Root());
    ASSERT_EQ(installed.status, 0) << installed.err;
    dev.WriteFile("\\My Documents\\eicar.com", kEicar);

    const GuardCloser closer;
    qvtest::Program loader("QVLoader.exe", {}, dev.Root());
    ASSERT_TRUE(loader.Started());
    EXPECT_EQ(loader.Status(), 0);

    // The interface writes where the loader did, to its standard output, by the end of its run;
    // then its shared block goes with it.
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return loader.Out().find("EICAR-Test-File") != std::string::npos; }, 60000))
        << loader.Out() << loader.Err();
    EXPECT_TRUE(qvtest::WaitFor([] { return !Holds(names::kSharedInstanceBlock); }, 20000));
    const std::string out = loader.Out();
    EXPECT_EQ(out.find("not started by QVLoader"), std::string::npos) << out;
    EXPECT_NE(out.find("Infected files: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("eicar.com: EICAR-Test-File"), std::string::npos) << out;

    EXPECT_TRUE(qvtest::WaitFor([] { return Holds(names::kGuardStartedEvent); }, 20000));
}

}  // namespace
