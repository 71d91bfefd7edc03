#include "engine/matcher.h"

#include <algorithm>
#include <cstring>

#include "engine/matcher_cache.h"
#include "literal_set.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qv::engine {

namespace {

constexpr size_t kPathField = 260;
constexpr int32_t kRetryPlain = -2;

bool EqualsRowNoCase(std::u16string_view extension, const char* row) {
    const size_t n = std::strlen(row);
    if (extension.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (text::LowerUtf16(extension[i]) != static_cast<char16_t>(row[i])) return false;
    return true;
}

// The block search of one pattern from the file's start. A full block keeps its last L bytes for
// the next, so windows across the boundary compare; windows past the bytes read never do.
bool SearchOnePattern(files::File& file, std::string_view pattern, uint8_t* buffer,
                      size_t blockSize, CBlockPacer& pacer, bool& stopped) {
    const size_t n = blockSize;
    const size_t l = pattern.size();
    const auto* s = reinterpret_cast<const uint8_t*>(pattern.data());
    if (!file.Seek(0)) return false;
    bool carry = false;
    for (;;) {
        if (!pacer.NextBlock()) {
            stopped = true;
            return false;
        }
        const size_t start = carry ? l : 0;
        std::memset(buffer + start, 0, n - start);
        const int64_t r = file.Read(buffer + start, n - start);
        if (r <= 0) return false;
        const size_t valid = start + static_cast<size_t>(r);
        carry = false;
        for (size_t p = 0; n - p >= l && p + l <= valid; ++p) {
            const bool equal = buffer[p] == s[0] && std::memcmp(buffer + p, s, l) == 0;
            if (equal) return true;
            if (n - p == l) {
                carry = true;
                break;
            }
        }
        if (valid < n) return false;  // the end of the file
        if (carry) std::memmove(buffer, buffer + n - l, l);
    }
}

}  // namespace

void LimitVectorWidth(VectorWidth widest) {
    CLiteralScanner::LimitWidth(widest);
}

std::vector<VectorWidth> SupportedVectorWidths() {
    return CLiteralScanner::SupportedWidths();
}

ExtensionClass ClassifyFileName(std::u16string_view fileName) {
    const size_t dot = fileName.find(u'.');
    if (dot == std::u16string_view::npos) return ExtensionClass{};
    const std::u16string_view extension =
        dot + 1 == fileName.size() ? fileName.substr(dot) : fileName.substr(dot + 1);
    if (extension.size() > kMaxExtensionLength) return ExtensionClass{};
    for (const ExtensionRow& row : kExtensionTable) {
        if (row.TypeBit == kEndOfTable) break;
        if (EqualsRowNoCase(extension, row.Extension)) return ExtensionClass{true, row.TypeBit};
    }
    return ExtensionClass{};
}

bool CBlockPacer::NextBlock() {
    ++m_uBlocks;
    if (m_hooks.onBlock) m_hooks.onBlock(m_uBlocks);
    if (m_bEveryBlock || m_uBlocks % 2 == 0) {
        if (m_hooks.yield)
            m_hooks.yield();
        else
            time::PacingYield();
    }
    return m_pRunning == nullptr || m_pRunning->load(std::memory_order_relaxed) != 0;
}

CSignatureMatcher::CSignatureMatcher(size_t blockSize, size_t minimumRecords)
    : m_nBlockSize(blockSize), m_database(minimumRecords), m_vBuffer(blockSize + kSignatureSize) {}

CSignatureMatcher::~CSignatureMatcher() = default;

bool CSignatureMatcher::LoadDatabase(std::u16string_view path) {
    m_pScanner.reset();
    const bool opened = m_database.Load(path);
    if (const CLiteralSet* literals = m_database.Literals()) {
        auto scanner = std::make_unique<CLiteralScanner>(*literals);
        if (scanner->Ready()) m_pScanner = std::move(scanner);
    }
    return opened;
}

void CSignatureMatcher::SetDatabasePath(std::u16string_view path) {
    m_szDatabasePath = path.substr(0, std::min(path.size(), kPathField - 1));
    m_szDatabaseNormalized =
        m_szDatabasePath.empty() ? std::u16string() : device::NormalizePath(m_szDatabasePath);
    m_szCacheNormalized = m_szDatabasePath.empty()
                              ? std::u16string()
                              : device::NormalizePath(MatcherCachePath(m_szDatabasePath));
}

bool CSignatureMatcher::IsDatabaseFile(std::u16string_view fullPath) const {
    if (m_szDatabasePath.empty()) return false;
    // The same file spelled with doubled or trailing separators is still the database. Its
    // compiled cache holds signature bytes too and is never reported either.
    if (fullPath == m_szDatabasePath) return true;
    const std::u16string normalized = device::NormalizePath(fullPath);
    return normalized == m_szDatabaseNormalized || normalized == m_szCacheNormalized;
}

void CSignatureMatcher::ClearBuffer() {
    std::fill(m_vBuffer.begin(), m_vBuffer.end(), 0);
}

int32_t CSignatureMatcher::Match(std::u16string_view fullPath, const Selection& selection) {
    if (IsDatabaseFile(fullPath)) return -1;
    if (m_kind == MatcherKind::Fast && m_pScanner) {
        const int32_t first = m_database.Literals()->FirstSelected(selection);
        if (first < 0) return -1;
        const int32_t found = MatchFast(fullPath, selection, first);
        if (found != kRetryPlain) return found;
    }
    return MatchPlain(fullPath, selection);
}

int32_t CSignatureMatcher::MatchFast(std::u16string_view fullPath, const Selection& selection,
                                     int32_t first) {
    auto file = files::File::Open(fullPath, files::OpenMode::Read);
    if (!file) return -1;
    CBlockPacer pacer(m_hooks, m_pRunning, false);
    m_pScanner->Begin(selection, first);
    uint8_t* buffer = m_vBuffer.data();
    const size_t overlap = m_pScanner->Overlap();
    size_t kept = 0;  // the previous block's last bytes, searched again with this one
    for (;;) {
        if (!pacer.NextBlock()) return -1;
        const int64_t r = file->Read(buffer + kept, m_nBlockSize);
        if (r <= 0) break;
        const size_t available = kept + static_cast<size_t>(r);
        if (!m_pScanner->Feed(buffer, available)) break;
        if (static_cast<size_t>(r) < m_nBlockSize) break;
        kept = std::min(overlap, available);
        std::memmove(buffer, buffer + available - kept, kept);
    }
    return m_pScanner->Failed() ? kRetryPlain : m_pScanner->Result();
}

int32_t CSignatureMatcher::MatchPlain(std::u16string_view fullPath, const Selection& selection) {
    std::optional<files::File> file;
    CBlockPacer pacer(m_hooks, m_pRunning, false);
    for (int32_t i = 0; i < m_database.Count(); ++i) {
        const std::string_view signature = m_database.SignatureBytes(static_cast<size_t>(i));
        if (!selection.Selects(m_database.FileTypeMask(static_cast<size_t>(i))) ||
            signature.empty())
            continue;
        if (!file) {
            file = files::File::Open(fullPath, files::OpenMode::Read);
            if (!file) return -1;
        }
        bool stopped = false;
        if (SearchOnePattern(*file, signature, m_vBuffer.data(), m_nBlockSize, pacer, stopped))
            return i;
        if (stopped) return -1;
    }
    return -1;
}

}  // namespace qv::engine
