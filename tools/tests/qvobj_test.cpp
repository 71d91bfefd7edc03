/*
 * Tests the qvobj tool on a temporary device, checking its printed lines and exit statuses.
 * `Qvobj` starts the program with the device folder as its root and keeps it running, so a `hold`
 * can keep its object alive across later runs. `Run` uses a `Qvobj` for one command, waits for its
 * status and copies its output. All runs in a test share the fixture's one device, so each command
 * sees the objects its holders created. Once every holder has ended, `list` prints nothing.
 */
#include <signal.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/objects.h"
#include "qvtest/device.h"

namespace fs = std::filesystem;
using namespace qv::objects;

namespace {

// Bound handed to WaitFor in `Held`; `Held` ignores the wait's result and returns the output as it
// stands, so a holder that has printed nothing by then fails the caller's comparison.
constexpr int kBound = 20000;

// qvobj with its arguments, standard output and error going to files in the device folder.
class Qvobj : public qvtest::Program {
public:
    Qvobj(const qvtest::TempDevice& dev, std::vector<std::string> args)
        : qvtest::Program("qvobj", args, dev.Root()) {
        // EXPECT rather than ASSERT: a program that fails to start is recorded, but the test goes
        // on and the later checks on its output fail too.
        EXPECT_TRUE(Started());
    }
    // For `hold`: waits for its one line.
    std::string Held() const {
        // A holder prints one line, "created" or "existed", and keeps running, so the newline is
        // the only sign that the object is ready.
        qvtest::WaitFor([&] { return Out().find('\n') != std::string::npos; }, kBound);
        return Out();
    }
};

class QvobjTest : public ::testing::Test {
protected:
    int Run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        // The object ends at the end of this scope; its status, output and error are read while it
        // still exists, and each null pointer skips its copy.
        Qvobj q(dev, std::move(args));
        const int status = q.Status();
        if (out) *out = q.Out();
        if (err) *err = q.Err();
        return status;
    }
    qvtest::TempDevice dev;
};

// The second hold of QVRV_EVT reports "existed", and `list` prints name, kind and state or size.
// Its order is @QVGuardStarted@, QVRV_EVT, QVShrData, which is not the order of creation but
// matches the byte order of the names.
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

    // With a zero timeout, `wait` exits 1 on an event that is not set and 0 once it is set.
    EXPECT_EQ(Run({"wait", "QVRV_EVT", "0"}), 1);
    EXPECT_EQ(Run({"set", "QVRV_EVT"}), 0);
    EXPECT_EQ(Run({"wait", "QVRV_EVT", "0"}), 0);
    EXPECT_EQ(Run({"wait", "QVRV_EVT", "infinite"}), 0);  // manual: stays set

    // The waiter is started before the set. Whether it was already waiting or not, it takes the
    // auto-event, so the later 10 wait finds it clear and exits 1.
    Qvobj waiter(dev, {"wait", "@QVGuardStarted@", "infinite"});
    EXPECT_EQ(Run({"set", "@QVGuardStarted@"}), 0);
    EXPECT_EQ(waiter.Status(), 0);
    EXPECT_EQ(Run({"wait", "@QVGuardStarted@", "10"}), 1);  // the set went to the waiter

    // A holder ended by a signal releases what it held.
    for (Qvobj* q : {&manual, &again, &automatic}) {
        // A SIGTERM'd holder exits 0 after releasing its object.
        q->Signal(SIGTERM);
        EXPECT_EQ(q->Status(), 0);
    }
    // SIGKILL gives the shell-style status 128 + 9 = 137, yet the empty list afterwards shows the
    // block is gone even without a clean exit.
    block.Signal(SIGKILL);
    EXPECT_EQ(block.Status(), 128 + SIGKILL);
    EXPECT_EQ(Run({"list"}, &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(QvobjTest, ReadShowsABlockInHex) {
    Qvobj holder(dev, {"hold", "QVShrData", "block:4"});
    ASSERT_EQ(holder.Held(), "created\n");
    // The test process maps the block itself and writes four bytes that qvobj must then read back.
    Section s = qvtest::ValueOf(Section::Open(u"QVShrData"));
    View v = qvtest::ValueOf(s.MapView());
    ASSERT_TRUE(v.Valid());
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12};
    std::copy(std::begin(bytes), std::end(bytes), v.Data());
    std::string out;
    EXPECT_EQ(Run({"read", "QVShrData"}, &out), 0);
    // The hex follows memory order: 78 56 34 12 prints as "78563412", not as a little-endian
    // number.
    EXPECT_EQ(out, "78563412\n");

    dev.WriteFile("\\_QVRV_$_ctrl", "\x01\x02");
    Section mapping =
        qvtest::ValueOf(Section::CreateFileMapping(u"\\_QVRV_$_ctrl", u"QVRVShrData", 2));
    EXPECT_EQ(Run({"read", "QVRVShrData"}, &out), 0);
    EXPECT_EQ(out, "0102\n");
    EXPECT_EQ(Run({"list"}, &out), 0);
    EXPECT_EQ(out, "QVRVShrData\tmapping\t2\t\\_QVRV_$_ctrl\nQVShrData\tblock\t4\n");
}

TEST_F(QvobjTest, ReadRefusesABlockWhoseFileHoldsLessThanItsHeaderClaims) {
    Qvobj holder(dev, {"hold", "QVShrData", "block:8192"});
    ASSERT_EQ(holder.Held(), "created\n");
    std::vector<fs::path> files;
    // Exactly one .obj file must exist, so the one truncated is the block's. Cutting 4096 bytes
    // leaves the file shorter than its 8192-byte block.
    for (const auto& e : fs::directory_iterator(dev.Root() / "objects"))
        if (e.path().extension() == ".obj") files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    fs::resize_file(files[0], fs::file_size(files[0]) - 4096);
    std::string out, err;
    // The refusal is status 2 with nothing on standard output, and standard error names the
    // object.
    EXPECT_EQ(Run({"read", "QVShrData"}, &out, &err), 2);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("QVShrData"), std::string::npos) << err;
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
        // An empty message means the case expects the usage text. `rfind` at position 0 tests that
        // `err` starts with "usage: qvobj".
        EXPECT_EQ(Run(c.args, nullptr, &err), 2) << ::testing::PrintToString(c.args);
        if (c.message.empty())
            EXPECT_EQ(err.rfind("usage: qvobj", 0), 0u) << err;
        else
            EXPECT_EQ(err, c.message);
    }
}

}  // namespace
