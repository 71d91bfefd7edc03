/*
 * Exercises the process API by starting a child program installed on a temporary device, then
 * checking the report file the child writes, its exit status, killing it, reaping of dropped
 * handles, failures to start, and how CommandLine joins argv. Each fixture test gets a fresh
 * device with the child installed in SetUp, so one test's report cannot satisfy another's checks.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "qvtest/device.h"

using namespace qv::process;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { dev.InstallProgram("qvtest_child", "\\Programs\\child.exe"); }
    qvtest::TempDevice dev;
};

TEST_F(ProcessTest, CommandLineArrivesAsOneArgumentOnTheSameDevice) {
    auto p =
        qvtest::StartProcess(u"\\Programs\\child.exe", u"-kt6271 -port=3333 -root=[\\My Docs] x");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(10000), 0);
    const std::string report = dev.ReadFile("\\child.txt");
    // argc=2 means the whole line, blanks and brackets included, reaches the child as one argv
    // entry after the program name.
    EXPECT_NE(report.find("argc=2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("arg=-kt6271 -port=3333 -root=[\\My Docs] x\n"), std::string::npos);
    EXPECT_NE(report.find("device=" + dev.Root().string() + "\n"), std::string::npos);
}

TEST_F(ProcessTest, EmptyCommandLineGivesNoArgument) {
    auto p = qvtest::StartProcess(u"\\Programs\\child.exe", u"");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(10000), 0);
    // An empty line adds no empty argument, so argc stays at 1, just the program name.
    EXPECT_NE(dev.ReadFile("\\child.txt").find("argc=1\n"), std::string::npos);
}

TEST_F(ProcessTest, ExitCodesAreTakenModulo256) {
    struct Case {
        const char16_t* line;
        int status;
    } cases[] = {{u"exit=-1", 255}, {u"exit=3", 3}, {u"exit=0", 0}};
    for (const auto& c : cases) {
        auto p = qvtest::StartProcess(u"\\Programs\\child.exe", c.line);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Wait(10000), c.status);
    }
}

TEST_F(ProcessTest, EndingAProcess) {
    auto p = qvtest::StartProcess(u"\\Programs\\child.exe", u"sleep=60000");
    ASSERT_TRUE(p);
    // A 50 ms wait on a child sleeping 60 s times out and yields nullopt rather than a status.
    EXPECT_EQ(p->Wait(50), std::nullopt);
    EXPECT_TRUE(ProcessAlive(p->Pid()));
    EXPECT_TRUE(TerminateProcess(p->Pid()));
    // A child ended by signal 9 reports 128 plus the signal, so 137.
    EXPECT_EQ(p->Wait(10000), 128 + 9);
    EXPECT_FALSE(ProcessAlive(p->Pid()));
}

// A handle dropped before or after its child ends leaves neither a zombie nor its descriptor.
TEST_F(ProcessTest, DroppedChildrenAreReaped) {
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto gone = [](int pid) {
        return !std::filesystem::exists("/proc/" + std::to_string(pid));
    };
    struct Case {
        const char16_t* line;
        bool endsBeforeDrop;
    } cases[] = {{u"exit=0", true}, {u"sleep=300", false}, {u"exit=7", true}};
    // This child is started and awaited before the baseline is taken, so any descriptor opened by
    // that first start is already counted in before.
    auto first = qvtest::StartProcess(u"\\Programs\\child.exe", u"exit=0");  // starts the reaper
    ASSERT_TRUE(first);
    const int firstPid = first->Pid();
    first.reset();
    ASSERT_TRUE(qvtest::WaitFor([&] { return gone(firstPid); }, 10000));
    const auto before = descriptors();
    std::vector<int> pids;
    for (const Case& c : cases) {
        auto p = qvtest::StartProcess(u"\\Programs\\child.exe", c.line);
        ASSERT_TRUE(p);
        pids.push_back(p->Pid());
        if (c.endsBeforeDrop) qvtest::WaitFor([&] { return !ProcessAlive(p->Pid()); }, 10000);
    }
    for (int pid : pids) EXPECT_TRUE(qvtest::WaitFor([&] { return gone(pid); }, 10000)) << pid;
    // Using <= lets the count fall below the baseline without failing; it must only never stay
    // above it.
    EXPECT_TRUE(qvtest::WaitFor([&] { return descriptors() <= before; }, 10000));
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
    // The failure says what it was and which program, for the caller's message.
    const auto missing = Start(u"\\Programs\\missing.exe", u"");
    EXPECT_EQ(missing.status().kind(), qv::Status::Kind::kNotFound);
    EXPECT_NE(missing.status().ToString().find("\\Programs\\missing.exe"), std::string::npos)
        << missing.status().ToString();
    dev.WriteFile("\\Programs\\data.exe", "not a program");
    // Owner read permission alone leaves the file without execute permission, so Start is expected
    // to fail with EACCES rather than not-found.
    std::filesystem::permissions(dev.Host("\\Programs\\data.exe"),
                                 std::filesystem::perms::owner_read);
    EXPECT_EQ(qvtest::ErrorOf(Start(u"\\Programs\\data.exe", u"")), EACCES);
}

TEST(CommandLine, JoinsTypedArgumentsWithBlanks) {
    char prog[] = "prog", a[] = "-kt6271", b[] = "-port=4000", c[] = "-root=[\\x y]";
    char* one[] = {prog, nullptr};
    char* many[] = {prog, a, b, c, nullptr};
    // With argc 1 only the program name exists, so the joined line is empty.
    EXPECT_EQ(CommandLine(1, one), u"");
    EXPECT_EQ(CommandLine(4, many), u"-kt6271 -port=4000 -root=[\\x y]");
}
