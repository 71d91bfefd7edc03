#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/objects.h"
#include "qvtest/device.h"

namespace fs = std::filesystem;
using namespace qv::objects;

extern char** environ;

namespace {

constexpr int kBound = 20000;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// qvobj with its arguments, standard output and error going to files in the device folder.
class Qvobj {
public:
    Qvobj(const qvtest::TempDevice& dev, std::vector<std::string> args)
        : out_(dev.Root() / ("out-" + std::to_string(++count_))),
          err_(dev.Root() / ("err-" + std::to_string(count_))) {
        const std::string program = (qvtest::BinDir() / "qvobj").string();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0) << program;
        if (rc == 0 && pid > 0) pid_ = pid;
    }
    ~Qvobj() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            Status();
        }
    }
    // Exit status; 128+N after signal N; -1 when it never started.
    int Status() {
        if (pid_ <= 0 || status_ >= 0) return status_;
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    std::string Out() const { return ReadText(out_); }
    std::string Err() const { return ReadText(err_); }
    void Signal(int signal) const {
        if (pid_ > 0) ::kill(pid_, signal);
    }
    // For `hold`: waits for its one line.
    std::string Held() const {
        qvtest::WaitFor([&] { return Out().find('\n') != std::string::npos; }, kBound);
        return Out();
    }

private:
    static inline int count_ = 0;
    fs::path out_, err_;
    pid_t pid_ = 0;  // never signal or wait on anything but the child itself
    int status_ = -1;
};

class QvobjTest : public ::testing::Test {
protected:
    int Run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        Qvobj q(dev, std::move(args));
        const int status = q.Status();
        if (out) *out = q.Out();
        if (err) *err = q.Err();
        return status;
    }
    qvtest::TempDevice dev;
};

TEST_F(QvobjTest, HoldListSetWait) {
    Qvobj manual(dev, {"hold", "QVRV_EVT", "event"});
    EXPECT_EQ(manual.Held(), "created\n");
    Qvobj again(dev, {"hold", "QVRV_EVT", "event"});
    EXPECT_EQ(again.Held(), "existed\n");
    Qvobj automatic(dev, {"hold", "@QVGuardStarted@", "auto-event"});
    EXPECT_EQ(automatic.Held(), "created\n");
    Qvobj block(dev, {"hold", "QVShrData", "block:4"});
    EXPECT_EQ(block.Held(), "created\n");

    std::string out;
    EXPECT_EQ(Run({"list"}, &out), 0);
    EXPECT_EQ(out,
              "@QVGuardStarted@\tauto-event\tclear\n"
              "QVRV_EVT\tevent\tclear\n"
              "QVShrData\tblock\t4\n");

    EXPECT_EQ(Run({"wait", "QVRV_EVT", "0"}), 1);
    EXPECT_EQ(Run({"set", "QVRV_EVT"}), 0);
    EXPECT_EQ(Run({"wait", "QVRV_EVT", "0"}), 0);
    EXPECT_EQ(Run({"wait", "QVRV_EVT", "infinite"}), 0);  // manual: stays set

    Qvobj waiter(dev, {"wait", "@QVGuardStarted@", "infinite"});
    EXPECT_EQ(Run({"set", "@QVGuardStarted@"}), 0);
    EXPECT_EQ(waiter.Status(), 0);
    EXPECT_EQ(Run({"wait", "@QVGuardStarted@", "10"}), 1);  // the set went to the waiter

    // A holder ended by a signal releases what it held.
    for (Qvobj* q : {&manual, &again, &automatic}) {
        q->Signal(SIGTERM);
        EXPECT_EQ(q->Status(), 0);
    }
    block.Signal(SIGKILL);
    EXPECT_EQ(block.Status(), 128 + SIGKILL);
    EXPECT_EQ(Run({"list"}, &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(QvobjTest, ReadShowsABlockInHex) {
    Qvobj holder(dev, {"hold", "QVShrData", "block:4"});
    ASSERT_EQ(holder.Held(), "created\n");
    Section s = Section::Open(u"QVShrData");
    View v = s.MapView();
    ASSERT_TRUE(v.Valid());
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12};
    std::copy(std::begin(bytes), std::end(bytes), v.Data());
    std::string out;
    EXPECT_EQ(Run({"read", "QVShrData"}, &out), 0);
    EXPECT_EQ(out, "78563412\n");

    dev.WriteFile("\\_QVRV_$_ctrl", "\x01\x02");
    Section mapping = Section::CreateFileMapping(u"\\_QVRV_$_ctrl", u"QVRVShrData", 2);
    EXPECT_EQ(Run({"read", "QVRVShrData"}, &out), 0);
    EXPECT_EQ(out, "0102\n");
    EXPECT_EQ(Run({"list"}, &out), 0);
    EXPECT_EQ(out, "QVRVShrData\tmapping\t2\t\\_QVRV_$_ctrl\nQVShrData\tblock\t4\n");
}

TEST_F(QvobjTest, ErrorsAreOneLineAndANonZeroExit) {
    Qvobj block(dev, {"hold", "QVShrData", "block:4"});
    ASSERT_EQ(block.Held(), "created\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"set", "QVFS_3333"}, "qvobj: no event named \"QVFS_3333\"\n"},
        {{"wait", "QVFS_3333", "10"}, "qvobj: no event named \"QVFS_3333\"\n"},
        {{"read", "Nothing"}, "qvobj: no block named \"Nothing\"\n"},
        {{"set", "QVShrData"}, "qvobj: \"QVShrData\" is another kind of object, not an event\n"},
        {{"hold", "QVShrData", "event"},
         "qvobj: \"QVShrData\" is another kind of object, not an event\n"},
        {{"wait", "QVShrData", "soon"}, ""},
        {{"hold", "X", "block:0"}, ""},
        {{"hold", "X", "mutex"}, ""},
        {{"list", "extra"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(Run(c.args, nullptr, &err), 2) << ::testing::PrintToString(c.args);
        if (c.message.empty())
            EXPECT_EQ(err.rfind("usage: qvobj", 0), 0u) << err;
        else
            EXPECT_EQ(err, c.message);
    }
}

}  // namespace
