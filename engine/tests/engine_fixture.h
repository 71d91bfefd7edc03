// Helpers shared by the engine's tests: records, stored database bytes and a device without
// pacing sleeps.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan_job.h"
#include "engine/virus_db.h"
#include "installation/install_folder.h"
#include "platform/identity.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "qvtest/device.h"

namespace enginetest {

inline std::u16string U(std::string_view s) {
    return qv::text::Utf8ToUtf16(s);
}
inline std::string A(std::u16string_view s) {
    return qv::text::Utf16ToUtf8(s);
}

inline qv::engine::VirusRecord MakeRecord(int32_t id, std::string_view name,
                                          std::string_view signature, uint32_t mask) {
    qv::engine::VirusRecord r;
    r.Id = id;
    std::memcpy(r.Name.data(), name.data(), std::min(name.size(), r.Name.size() - 1));
    std::memcpy(r.Signature.data(), signature.data(),
                std::min(signature.size(), r.Signature.size()));
    r.SignatureLength = static_cast<int32_t>(signature.size());
    r.FileTypeMask = mask;
    return r;
}

// The database file's bytes: each record encoded and scrambled.
inline std::string StoredBytes(const std::vector<qv::engine::VirusRecord>& records) {
    std::string out;
    for (const auto& r : records) {
        qv::engine::RecordBytes b = qv::engine::EncodeRecord(r);
        qv::engine::ScrambleRecord(b.data());
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return out;
}

// A temporary device with pacing sleeps off.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        qv::time::SetPacingReader([] { return std::optional<uint32_t>(0); });
    }
    void WriteDatabase(std::string_view devicePath,
                       const std::vector<qv::engine::VirusRecord>& records) {
        dev.WriteFile(devicePath, StoredBytes(records));
    }

    qvtest::TempDevice dev;
};

// The service's engine with a database of two records (EXE-SIG for .exe files, ANY-SIG for any
// file), and jobs run to their end.
class ScanEngineTest : public EngineTest {
protected:
    static constexpr uint32_t kExeType = 0x1;
    void SetUp() override {
        EngineTest::SetUp();
        WriteDatabase("\\QV\\QVVirusDB.dat",
                      {MakeRecord(10, "Exe.Virus", "EXE-SIG", kExeType),
                       MakeRecord(11, "Any.Virus", "ANY-SIG", qv::engine::kAnyFileType)});
        EXPECT_TRUE(engine.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat").ok());
        // Every file here changed just now, so none keeps a clean verdict and every job reads
        // what it tests, however long a test runs; the verdicts' own test narrows the span.
        qv::files::SetChangeWindow(kNeverTrusted);
    }
    void TearDown() override { qv::files::SetChangeWindow(kDefaultChangeWindow); }
    static constexpr int64_t kNeverTrusted = int64_t{24} * 3600 * 1'000'000'000;
    static constexpr int64_t kDefaultChangeWindow = 2'000'000'000;
    qv::engine::ScanCounters Run(const std::string& root, const std::string& mask,
                                 int32_t subFolders, const std::string& pattern = "",
                                 bool ignoreCase = false) {
        qv::engine::ScanParameters p;
        p.root = U(root);
        p.mask = U(mask);
        p.subFolders = subFolders;
        std::copy(pattern.begin(), pattern.end(), p.pattern.begin());
        p.patternLength = static_cast<int32_t>(pattern.size());
        p.ignoreCase = ignoreCase;
        p.textType = 1;
        EXPECT_TRUE(engine.StartScanJob(p));
        engine.WaitForScanJob();
        return engine.ReadScanCounters();
    }
    // The job's pool, as a user sets it.
    static void SetThreads(uint32_t threads) {
        ASSERT_TRUE(qv::registry::SetDword(qv::registry::Hive::CurrentUser,
                                           qv::installation::kProductKey,
                                           qv::installation::kScanThreadsValue, threads)
                        .ok());
    }
    std::vector<qv::engine::InfectedEntry> List() const {
        std::vector<qv::engine::InfectedEntry> out;
        for (int32_t i = 0; auto e = engine.ReadInfectedEntry(i); ++i) out.push_back(*e);
        return out;
    }
    std::vector<qv::engine::UnreadableEntry> Unread() const {
        std::vector<qv::engine::UnreadableEntry> out;
        for (int32_t i = 0; auto e = engine.ReadUnreadEntry(i); ++i) out.push_back(*e);
        return out;
    }

    qv::engine::CScanEngine engine;
};

}  // namespace enginetest
