// The archive step on any bytes: unpacking never crashes, never goes past its limits, and a
// virus it reports lies in a named member. Input: a flags byte, then the file's bytes. Flag 1
// matches members by their names (the scanner service), else with every record (the guard).
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/archive.h"
#include "engine/virus_db.h"
#include "fuzz_device.h"
#include "platform/files.h"

namespace engine = qv::engine;

namespace {

class CMemorySource final : public engine::IByteSource {
public:
    CMemorySource(const uint8_t* data, size_t size) : m_pData(data), m_nSize(size) {}
    int64_t Read(uint8_t* buffer, size_t n) override {
        const size_t k = std::min(n, m_nSize - m_nAt);
        std::memcpy(buffer, m_pData + m_nAt, k);
        m_nAt += k;
        return static_cast<int64_t>(k);
    }
    bool Seek(int64_t offset) override {
        if (offset < 0 || static_cast<size_t>(offset) > m_nSize) return false;
        m_nAt = static_cast<size_t>(offset);
        return true;
    }
    int64_t Size() const override { return static_cast<int64_t>(m_nSize); }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nAt = 0;
};

const engine::CVirusDatabase& Database() {
    static engine::CVirusDatabase* db = [] {
        engine::VirusRecord r;
        r.Id = 1;
        std::memcpy(r.Name.data(), "EICAR-Test-File", 15);
        const char* eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
        std::memcpy(r.Signature.data(), eicar, std::strlen(eicar));
        r.SignatureLength = static_cast<int32_t>(std::strlen(eicar));
        r.FileTypeMask = engine::kAnyFileType;
        engine::RecordBytes b = engine::EncodeRecord(r);
        engine::ScrambleRecord(b.data());
        QVFUZZ_CHECK(qv::files::WriteAll(u"\\QVVirusDB.dat",
                                         std::string(reinterpret_cast<char*>(b.data()), b.size())));
        auto* loaded = new engine::CVirusDatabase(16);
        QVFUZZ_CHECK(loaded->Load(u"\\QVVirusDB.dat"));
        return loaded;
    }();
    return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::Device();
    if (size < 1) return 0;
    engine::ArchiveOptions options;
    options.selectByName = (data[0] & 1) != 0;
    // Small limits keep each input quick; they are what is checked.
    options.limits.maxMemberBytes = 4 << 20;
    options.limits.maxTotalBytes = 8 << 20;
    options.limits.maxMembers = 64;
    options.limits.maxDepth = 6;
    options.readAheadFrom = INT64_MAX;
    CMemorySource source(data + 1, size - 1);
    const engine::ArchiveResult r =
        engine::MatchArchive(Database(), source, u"fuzz.tar.gz", options);
    // Unpacked on a second thread, the same input gives the very same result.
    options.readAheadFrom = 0;
    CMemorySource again(data + 1, size - 1);
    const engine::ArchiveResult ahead =
        engine::MatchArchive(Database(), again, u"fuzz.tar.gz", options);
    QVFUZZ_CHECK(ahead.index == r.index && ahead.member == r.member);
    QVFUZZ_CHECK(ahead.bytesUnpacked == r.bytesUnpacked && ahead.members == r.members);
    QVFUZZ_CHECK(ahead.notes.size() == r.notes.size());
    QVFUZZ_CHECK(r.bytesUnpacked <= options.limits.maxTotalBytes);
    QVFUZZ_CHECK(r.members <= options.limits.maxMembers + 1);
    QVFUZZ_CHECK(r.notes.size() <= engine::kArchiveSkipKinds);
    QVFUZZ_CHECK(r.index < 0 || (r.index == 0 && !r.member.empty()));
    QVFUZZ_CHECK(!r.stopped);
    return 0;
}
