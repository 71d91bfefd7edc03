#include "engine/virus_db.h"

#include <algorithm>
#include <cstring>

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
    m_vRecords.assign(m_nMinimumRecords, VirusRecord{});
    auto file = files::File::Open(path, files::OpenMode::Read);
    if (!file) return false;
    std::vector<VirusRecord> loaded;
    RecordBytes work;
    for (;;) {
        work.fill(0);
        if (file->Read(work.data(), work.size()) != static_cast<int64_t>(work.size())) break;
        ScrambleRecord(work.data());
        loaded.push_back(DecodeRecord(work.data()));
    }
    m_nCount = static_cast<int32_t>(loaded.size());
    if (loaded.size() < m_nMinimumRecords) loaded.resize(m_nMinimumRecords);
    m_vRecords = std::move(loaded);
    m_pLiterals = CLiteralSet::Build(m_vRecords, m_nCount);
    return true;
}

}  // namespace qv::engine
