// The quarantine database under faults injected beneath the file operations: a disk that fills at
// every point of an add, a delete and a restore, and a process killed at every step of them. The
// database always reads, no record of another file is touched, and the quarantined file is always
// somewhere a next operation finds it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/text.h"
#include "quarantine_db.h"
#include "qvtest/device.h"

namespace {

namespace fs = std::filesystem;
using qv::commander::CQuarantineDB;
namespace qdb = qv::commander::qdb;

const qv::time::SystemTime kWhen{2026, 3, 6, 7, 9, 5, 1, 0};
constexpr char kQuarantine[] = "\\Suite\\_quarantine_";
constexpr char kDb[] = "\\Suite\\QVQrtnDB.dat";

enum class Op { Add, Delete, Restore };
const char* Name(Op op) {
    return op == Op::Add ? "add" : op == Op::Delete ? "delete" : "restore";
}

// One device with three quarantined files (identifiers 1 to 3), a fourth infected file placed in
// the quarantine folder for an add, and the user's newer file where record 2 came from.
struct Scene {
    qvtest::TempDevice dev;
    CQuarantineDB db;
    std::string before;  // the database's bytes before the operation

    Scene() {
        db.SetInstallPath(u"\\Suite");
        db.SetQuarantinePath(u"\\Suite\\_quarantine_");
        fs::create_directories(dev.Host(kQuarantine));
        for (const char* n : {"a.exe", "b.exe", "c.exe"}) {
            dev.WriteFile(std::string(kQuarantine) + "\\" + n, std::string("infected ") + n);
            EXPECT_TRUE(db.Add(u"\\Docs\\" + qv::text::Utf8ToUtf16(n), u"EICAR", kWhen));
        }
        dev.WriteFile(std::string(kQuarantine) + "\\d.exe", "infected d.exe");
        dev.WriteFile("\\Docs\\b.exe", "the user's own");
        before = dev.ReadFile(kDb);
    }

    bool Run(Op op) {
        switch (op) {
            case Op::Add:
                return db.Add(u"\\Docs\\d.exe", u"EICAR", kWhen).ok();
            case Op::Delete:
                return db.Delete(2).ok();
            case Op::Restore:
                return db.Restore(2) == 1;
        }
        return false;
    }

    // The identifiers the database lists, each with its record intact.
    std::vector<int32_t> Ids() const {
        std::vector<int32_t> ids;
        for (int32_t id = qvtest::ValueOf(db.NextFileId(0)); id != -1;
             id = qvtest::ValueOf(db.NextFileId(id))) {
            const auto r = qvtest::ValueOf(db.Find(id));
            EXPECT_TRUE(r.has_value());
            if (r) {
                EXPECT_EQ(r->quarantineName, qdb::QuarantineFileName(id));
            }
            ids.push_back(id);
        }
        return ids;
    }
    bool Exists(const std::string& devicePath) const { return fs::exists(dev.Host(devicePath)); }
    std::string Q(const std::string& name) const { return std::string(kQuarantine) + "\\" + name; }
    // Where a file's infected content is now, among the places an operation may put it.
    std::vector<std::string> PlacesOf(const std::string& content,
                                      const std::vector<std::string>& places) const {
        std::vector<std::string> found;
        for (const auto& p : places)
            if (Exists(p) && dev.ReadFile(p) == content) found.push_back(p);
        return found;
    }

    // What holds after a failed or interrupted operation, whatever step it stopped at.
    void ExpectNothingLost(Op op) const {
        const std::vector<int32_t> ids = Ids();
        // Records 1 and 3 and their files are never touched.
        for (int32_t keep : {1, 3}) {
            EXPECT_NE(std::find(ids.begin(), ids.end(), keep), ids.end()) << keep;
            EXPECT_EQ(dev.ReadFile(Q(qv::text::Utf16ToUtf8(qdb::QuarantineFileName(keep)))),
                      keep == 1 ? "infected a.exe" : "infected c.exe");
        }
        const bool has2 = std::find(ids.begin(), ids.end(), 2) != ids.end();
        const bool has4 = std::find(ids.begin(), ids.end(), 4) != ids.end();
        switch (op) {
            case Op::Add: {
                EXPECT_TRUE(has2);
                // The new file is in the quarantine folder exactly once; while it has no record,
                // under its own name.
                const auto at = PlacesOf("infected d.exe", {Q("d.exe"), Q("00000004.qvq")});
                ASSERT_EQ(at.size(), 1u);
                if (!has4) {
                    EXPECT_EQ(at[0], Q("d.exe"));
                }
                break;
            }
            case Op::Delete:
                // The file goes only with, or just before, its record.
                EXPECT_FALSE(has4);
                if (!has2) {
                    EXPECT_FALSE(Exists(Q("00000002.qvq")));
                }
                break;
            case Op::Restore: {
                EXPECT_FALSE(has4);
                // The quarantined file is either still in quarantine, or back in its place.
                const auto at = PlacesOf("infected b.exe", {Q("00000002.qvq"), "\\Docs\\b.exe"});
                ASSERT_EQ(at.size(), 1u);
                if (!has2) {
                    EXPECT_EQ(at[0], "\\Docs\\b.exe");
                }
                if (at[0] == Q("00000002.qvq")) {
                    EXPECT_EQ(dev.ReadFile("\\Docs\\b.exe"), "the user's own");
                }
                break;
            }
        }
    }

    // The next operation once the fault is gone finishes the work: the add again when it left
    // no record, else the new record restores its file; the delete or restore again.
    void ExpectFinishedAfterRetry(Op op) {
        std::vector<int32_t> want{1, 3};
        const std::vector<int32_t> ids = Ids();
        if (op == Op::Add && std::find(ids.begin(), ids.end(), 4) == ids.end()) {
            EXPECT_TRUE(db.Add(u"\\Docs\\d.exe", u"EICAR", kWhen));
            EXPECT_EQ(dev.ReadFile(Q("00000004.qvq")), "infected d.exe");
            want = {1, 2, 3, 4};
        } else if (op == Op::Add) {
            EXPECT_EQ(db.Restore(4), 1);
            EXPECT_EQ(dev.ReadFile("\\Docs\\d.exe"), "infected d.exe");
            want = {1, 2, 3};
        } else if (op == Op::Restore && PlacesOf("infected b.exe", {"\\Docs\\b.exe"}).empty()) {
            EXPECT_EQ(db.Restore(2), 1);
        } else {
            EXPECT_TRUE(db.Delete(2));
        }
        EXPECT_EQ(Ids(), want);
        EXPECT_FALSE(Exists("\\Suite\\QVQrtnDB.tmp"));
        if (op == Op::Restore) {
            EXPECT_EQ(dev.ReadFile("\\Docs\\b.exe"), "infected b.exe");
        }
    }
};

class QuarantineFaults : public ::testing::TestWithParam<Op> {};

TEST_P(QuarantineFaults, DiskFullAtEveryByteCountLosesNothing) {
    const Op op = GetParam();
    // Every few bytes up to more than any of them writes, and the edges of each record.
    std::set<int64_t> rooms = {0, 1, 3, 4, 5, 1227, 1228, 1231, 1232, 1233, 2459, 2460, 2461};
    for (int64_t room = 0; room < 3000; room += 37) rooms.insert(room);
    for (const int64_t room : rooms) {
        SCOPED_TRACE(std::string(Name(op)) + " with room for " + std::to_string(room) + " bytes");
        Scene s;
        qv::faults::SetDiskFullAfter(room);
        const bool done = s.Run(op);
        qv::faults::SetDiskFullAfter(-1);
        s.ExpectNothingLost(op);
        if (!done && op != Op::Restore) {
            // A failed rewrite leaves the old database exactly; a failed add leaves its records.
            if (op == Op::Delete) {
                EXPECT_EQ(s.dev.ReadFile(kDb), s.before);
            }
            EXPECT_EQ(s.Ids(), (std::vector<int32_t>{1, 2, 3}));
        }
        s.ExpectFinishedAfterRetry(op);
    }
}

// A database that cannot be read is never taken for a shorter one: an operation whose read fails
// anywhere fails and changes nothing, and the lookups say why instead of ending the list.
TEST_P(QuarantineFaults, ReadErrorAnywhereFailsAndChangesNothing) {
    const Op op = GetParam();
    constexpr int64_t kDbBytes = 4 + 3 * 1228;  // an operation may read it twice
    std::set<int64_t> readable = {0, 1, 4, 5, 1232, 1233, 2460, 2461, kDbBytes - 1, kDbBytes};
    for (int64_t n = 0; n < 2 * kDbBytes + 100; n += 97) readable.insert(n);
    int failures = 0;
    for (const int64_t bytes : readable) {
        SCOPED_TRACE(std::string(Name(op)) + " reading " + std::to_string(bytes) + " bytes");
        Scene s;
        qv::faults::SetReadErrorAfter(bytes);
        const bool done = s.Run(op);
        qv::faults::SetReadErrorAfter(-1);
        if (!done) {
            ++failures;
            EXPECT_EQ(s.dev.ReadFile(kDb), s.before);
            EXPECT_EQ(s.Ids(), (std::vector<int32_t>{1, 2, 3}));
        }
        s.ExpectNothingLost(op);
        s.ExpectFinishedAfterRetry(op);
    }
    EXPECT_GT(failures, 0);
    Scene s;
    qv::faults::SetReadErrorAfter(kDbBytes / 2);
    const qv::Result<int32_t> next = s.db.NextFileId(1);
    const auto found = s.db.Find(3);
    qv::faults::SetReadErrorAfter(-1);
    EXPECT_EQ(next.status().code(), EIO);
    EXPECT_EQ(found.status().code(), EIO);
}

TEST_P(QuarantineFaults, KilledAtEveryStepLosesNothing) {
    const Op op = GetParam();
    bool finished = false;
    for (int64_t step = 1; !finished; ++step) {
        ASSERT_LT(step, 100) << "the operation never finished";
        SCOPED_TRACE(std::string(Name(op)) + " killed at step " + std::to_string(step));
        Scene s;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qv::faults::ResetSteps();
            qv::faults::SetKillAtStep(step);
            s.Run(op);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!finished) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }
        s.ExpectNothingLost(op);
        s.ExpectFinishedAfterRetry(op);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, QuarantineFaults,
                         ::testing::Values(Op::Add, Op::Delete, Op::Restore),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
