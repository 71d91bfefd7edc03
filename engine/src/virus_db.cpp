#include "engine/virus_db.h"

#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include <optional>

#include "engine/matcher_cache.h"
#include "literal_set.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qv::engine {

using bytes::GetU32;
using bytes::PutU32;

namespace {

// Shared by every loader and by qvdb: changing it makes every existing database unreadable.
constexpr int kScrambleSeed = 0x5D;

constexpr size_t kIdOffset = 0;
constexpr size_t kNameOffset = 4;
constexpr size_t kSignatureOffset = 68;
constexpr size_t kLengthOffset = 324;
constexpr size_t kMaskOffset = 328;
constexpr size_t kRecordsPerRead = 1024;

}  // namespace

const std::array<ExtensionRow, 12> kExtensionTable = {{
    {"exe", 0x00000001},
    {"dll", 0x00000002},
    {"psw", 0x00000004},
    {"pxl", 0x00000008},
    {"txt", 0x00000010},
    {"dat", 0x00000020},
    {"html", 0x00000040},
    {"2bp", 0x00000080},
    {"gif", 0x00000100},
    {"htm", 0x00000200},
    {"*.*", kAnyFileType},
    {"*", kEndOfTable},
}};

std::string_view VirusRecord::SignatureBytes() const {
    if (!HasUsableSignature()) return {};
    return {reinterpret_cast<const char*>(Signature.data()), static_cast<size_t>(SignatureLength)};
}

std::string VirusRecord::NameBytes() const {
    const auto* begin = reinterpret_cast<const char*>(Name.data());
    const size_t limit = kVirusNameSize - 1;
    return std::string(begin, strnlen(begin, limit));
}

std::u16string VirusRecord::WideName() const {
    return text::WidenLatin1(NameBytes());
}

RecordBytes EncodeRecord(const VirusRecord& record) {
    RecordBytes out{};
    PutU32(out.data() + kIdOffset, static_cast<uint32_t>(record.Id));
    std::copy(record.Name.begin(), record.Name.end(), out.begin() + kNameOffset);
    std::copy(record.Signature.begin(), record.Signature.end(), out.begin() + kSignatureOffset);
    PutU32(out.data() + kLengthOffset, static_cast<uint32_t>(record.SignatureLength));
    PutU32(out.data() + kMaskOffset, record.FileTypeMask);
    return out;
}

VirusRecord DecodeRecord(const uint8_t* bytes) {
    VirusRecord r;
    r.Id = static_cast<int32_t>(GetU32(bytes + kIdOffset));
    std::copy_n(bytes + kNameOffset, kVirusNameSize, r.Name.begin());
    std::copy_n(bytes + kSignatureOffset, kSignatureSize, r.Signature.begin());
    r.SignatureLength = static_cast<int32_t>(GetU32(bytes + kLengthOffset));
    r.FileTypeMask = GetU32(bytes + kMaskOffset);
    return r;
}

void ScrambleRecord(uint8_t* bytes) {
    int key = kScrambleSeed;
    for (size_t i = 0; i < kVirusRecordSize; ++i) {
        if (--key < 0) key = kScrambleSeed;
        bytes[i] = static_cast<uint8_t>(~bytes[i] ^ key);
    }
}

CVirusDatabase::CVirusDatabase(size_t minimumRecords)
    : m_nMinimumRecords(minimumRecords), m_vRecords(minimumRecords) {}

CVirusDatabase::~CVirusDatabase() = default;

bool CVirusDatabase::Load(std::u16string_view path) {
    m_nCount = 0;
    m_pLiterals.reset();
    m_bFromCache = false;
    m_bCacheWritten = false;
    m_vRecords.assign(m_nMinimumRecords, VirusRecord{});
    auto file = files::File::Open(path, files::OpenMode::Read);
    if (!file) return false;
    std::vector<VirusRecord> loaded;
    if (const int64_t size = file->Size(); size > 0)
        loaded.reserve(static_cast<size_t>(size) / kVirusRecordSize);
    // Read in large pieces, hashed as they come for the cache's key.
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    uint64_t total = 0;
    std::vector<uint8_t> chunk(kVirusRecordSize * kRecordsPerRead);
    size_t held = 0;
    for (;;) {
        const int64_t r = file->Read(chunk.data() + held, chunk.size() - held);
        if (r <= 0) break;
        XXH3_64bits_update(state, chunk.data() + held, static_cast<size_t>(r));
        total += static_cast<uint64_t>(r);
        held += static_cast<size_t>(r);
        const size_t whole = held / kVirusRecordSize * kVirusRecordSize;
        for (size_t at = 0; at < whole; at += kVirusRecordSize) {
            ScrambleRecord(chunk.data() + at);
            loaded.push_back(DecodeRecord(chunk.data() + at));
        }
        std::memmove(chunk.data(), chunk.data() + whole, held - whole);
        held -= whole;
    }
    const MatcherCacheKey key{XXH3_64bits_digest(state), total, MatcherBuildId()};
    XXH3_freeState(state);
    m_nCount = static_cast<int32_t>(loaded.size());
    if (loaded.size() < m_nMinimumRecords) loaded.resize(m_nMinimumRecords);
    m_vRecords = std::move(loaded);

    const std::u16string cachePath = MatcherCachePath(path);
    const std::optional<std::string> cache = files::ReadAll(cachePath);
    std::optional<std::string_view> payload;
    if (cache) payload = DecodeMatcherCache(*cache, key);
    m_pLiterals = CLiteralSet::Build(m_vRecords, m_nCount, payload);
    if (m_pLiterals && m_pLiterals->FromCache()) {
        m_bFromCache = true;
    } else if (m_pLiterals) {
        // Best effort: a read-only folder only costs the next load its compile time.
        m_bCacheWritten = files::ReplaceAllAtomically(
            cachePath, EncodeMatcherCache(key, m_pLiterals->Serialize()));
    }
    return true;
}

std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes) {
    std::vector<VirusRecord> records;
    std::array<uint8_t, kVirusRecordSize> work;
    for (size_t at = 0; at + kVirusRecordSize <= databaseBytes.size(); at += kVirusRecordSize) {
        std::copy_n(databaseBytes.data() + at, kVirusRecordSize, work.begin());
        ScrambleRecord(work.data());
        records.push_back(DecodeRecord(work.data()));
    }
    const auto set =
        CLiteralSet::Build(records, static_cast<int32_t>(records.size()), std::nullopt);
    if (!set) return std::nullopt;
    const MatcherCacheKey key{XXH3_64bits(databaseBytes.data(), databaseBytes.size()),
                              databaseBytes.size(), MatcherBuildId()};
    return EncodeMatcherCache(key, set->Serialize());
}

}  // namespace qv::engine
