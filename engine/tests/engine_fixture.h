// Helpers shared by the engine's tests: records, stored database bytes and a device without
// pacing sleeps.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/virus_db.h"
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

}  // namespace enginetest
