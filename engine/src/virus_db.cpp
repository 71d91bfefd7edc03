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

CVirusDatabase::CVirusDatabase(size_t minimumRecords) : m_nMinimumRecords(minimumRecords) {}

VirusRecord CVirusDatabase::Record(size_t index) const {
    VirusRecord r;
    if (index >= m_vSlots.size()) return r;
    const Slot& s = m_vSlots[index];
    r.Id = s.Id;
    r.FileTypeMask = s.FileTypeMask;
    r.SignatureLength = s.SignatureLength;
    const uint8_t* bytes = m_vPool.data() + s.Offset;
    std::copy_n(bytes, s.NameLength, r.Name.begin());
    std::copy_n(bytes + s.NameLength, s.SignatureStored, r.Signature.begin());
    return r;
}

std::string_view CVirusDatabase::SignatureBytes(size_t index) const {
    const Slot& s = m_vSlots[index];
    if (s.SignatureLength < 1 || s.SignatureLength > static_cast<int32_t>(kSignatureSize))
        return {};
    return {reinterpret_cast<const char*>(m_vPool.data()) + s.Offset + s.NameLength,
            static_cast<size_t>(s.SignatureLength)};
}

void CVirusDatabase::AppendStored(const uint8_t* stored, size_t length) {
    RecordBytes work;
    for (size_t at = 0; at + kVirusRecordSize <= length; at += kVirusRecordSize) {
        std::copy_n(stored + at, kVirusRecordSize, work.begin());
        ScrambleRecord(work.data());
        const VirusRecord r = DecodeRecord(work.data());
        auto kept = [](const auto& field) {
            size_t n = field.size();
            while (n > 0 && field[n - 1] == 0) --n;
            return n;
        };
        Slot s;
        s.Id = r.Id;
        s.FileTypeMask = r.FileTypeMask;
        s.SignatureLength = r.SignatureLength;
        s.Offset = static_cast<uint32_t>(m_vPool.size());
        s.NameLength = static_cast<uint16_t>(kept(r.Name));
        // A usable signature stays whole even when it ends in zero bytes.
        s.SignatureStored =
            static_cast<uint16_t>(std::max(kept(r.Signature), r.SignatureBytes().size()));
        m_vPool.insert(m_vPool.end(), r.Name.begin(), r.Name.begin() + s.NameLength);
        m_vPool.insert(m_vPool.end(), r.Signature.begin(), r.Signature.begin() + s.SignatureStored);
        m_vSlots.push_back(s);
    }
}

CVirusDatabase::~CVirusDatabase() = default;

bool CVirusDatabase::Load(std::u16string_view path) {
    m_nCount = 0;
    m_pLiterals.reset();
    m_bFromCache = false;
    m_bCacheWritten = false;
    m_vSlots.clear();
    m_vSlots.shrink_to_fit();
    m_vPool.clear();
    m_vPool.shrink_to_fit();
    auto file = files::File::Open(path, files::OpenMode::Read);
    if (!file) return false;
    if (const int64_t size = file->Size(); size > 0)
        m_vSlots.reserve(static_cast<size_t>(size) / kVirusRecordSize);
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
        AppendStored(chunk.data(), whole);
        std::memmove(chunk.data(), chunk.data() + whole, held - whole);
        held -= whole;
    }
    const MatcherCacheKey key{XXH3_64bits_digest(state), total, MatcherBuildId()};
    XXH3_freeState(state);
    m_nCount = static_cast<int32_t>(m_vSlots.size());
    m_vPool.shrink_to_fit();

    const std::u16string cachePath = MatcherCachePath(path);
    const std::optional<std::string> cache = files::ReadAll(cachePath);
    std::optional<std::string_view> payload;
    if (cache) payload = DecodeMatcherCache(*cache, key);
    m_pLiterals = CLiteralSet::Build(*this, payload);
    if (m_pLiterals && m_pLiterals->FromCache()) {
        m_bFromCache = true;
    } else if (m_pLiterals && cache) {
        // Only a cache someone chose to keep (qvdb build --cache) is renewed: a new file beside
        // the database would change what every scan of that folder counts. Best effort: a
        // read-only folder only costs the next load its compile time.
        m_bCacheWritten = files::ReplaceAllAtomically(
            cachePath, EncodeMatcherCache(key, m_pLiterals->Serialize()));
    }
    return true;
}

std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes) {
    CVirusDatabase db(0);
    db.AppendStored(reinterpret_cast<const uint8_t*>(databaseBytes.data()), databaseBytes.size());
    db.m_nCount = static_cast<int32_t>(db.m_vSlots.size());
    const auto set = CLiteralSet::Build(db, std::nullopt);
    if (!set) return std::nullopt;
    const MatcherCacheKey key{XXH3_64bits(databaseBytes.data(), databaseBytes.size()),
                              databaseBytes.size(), MatcherBuildId()};
    return EncodeMatcherCache(key, set->Serialize());
}

}  // namespace qv::engine
