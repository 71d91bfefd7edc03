/*
 * Finds the first selected record of the loaded database whose signature occurs in a file. Match
 * leases a per-thread Reader (a block buffer and, when the database has a literal set, a
 * CLiteralScanner), skips the database and its cache, and tries the fast scanner first, falling
 * back to MatchPlain when the scanner reports that the library gave up. MatchPlain searches each
 * selected signature in turn from the file's start. Readers are tagged with the load generation,
 * so those built before a LoadDatabase are never reused. CBlockPacer runs before every block read,
 * yielding and checking the running flag.
 */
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

// The kept database path is cut to one unit less than this.
constexpr size_t kPathField = 260;
// Distinct from -1 (no match) and from any record index, so Match knows to run the plain search.
constexpr int32_t kRetryPlain = -2;

// The extension's units are lowered before comparing, the row's characters are compared as they
// stand.
bool EqualsRowNoCase(std::u16string_view extension, const char* row) {
    const size_t n = std::strlen(row);
    if (extension.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (text::LowerUtf16(extension[i]) != static_cast<char16_t>(row[i])) return false;
    return true;
}

// The block search of one pattern from the file's start, over its first `size` bytes. A full
// block keeps its last L bytes for the next, so windows across the boundary compare; windows past
// the bytes read never do.
bool SearchOnePattern(files::File& file, int64_t size, std::string_view pattern, uint8_t* buffer,
                      size_t blockSize, CBlockPacer& pacer, bool& stopped, int& readError) {
    const size_t n = blockSize;
    const size_t l = pattern.size();
    const auto* s = reinterpret_cast<const uint8_t*>(pattern.data());
    // Every pattern starts from the file's start, because MatchPlain searches one open file once
    // per signature.
    if (const Status s = file.Seek(0); !s) {
        readError = s.code();
        return false;
    }
    // Whether the buffer's first l bytes are the previous block's tail.
    bool carry = false;
    int64_t total = 0;
    for (;;) {
        if (!pacer.NextBlock()) {
            stopped = true;
            return false;
        }
        // With a carry the read lands behind the kept tail: with n = 4096 and l = 16 it reads at
        // most 4080 bytes into buffer + 16.
        const size_t start = carry ? l : 0;
        std::memset(buffer + start, 0, n - start);
        // Capped at the size seen when opening, so bytes appended later are never read; a cap of
        // zero ends the search through the zero-byte case below.
        const auto want = static_cast<size_t>(std::min<int64_t>(n - start, size - total));
        const Result<size_t> got =
            want == 0 ? Result<size_t>(size_t{0}) : file.Read(buffer + start, want);
        if (!got) readError = got.status().code();
        // A failed read sets readError; a read of zero bytes ends without a match and leaves
        // readError as it was.
        if (!got || *got == 0) return false;
        const auto r = static_cast<int64_t>(*got);
        total += r;
        const size_t valid = start + static_cast<size_t>(r);
        carry = false;
        // A window must fit both in the block and in the bytes read; a pattern longer than the
        // block is never compared.
        for (size_t p = 0; n - p >= l && p + l <= valid; ++p) {
            const bool equal = buffer[p] == s[0] && std::memcmp(buffer + p, s, l) == 0;
            if (equal) return true;
            // The last window that fits the block is reached only when the block is full. Its tail
            // is then carried, e.g. p = 4080 for n = 4096 and l = 16.
            if (n - p == l) {
                carry = true;
                break;
            }
        }
        // A short read or the opened size reached means the file is done.
        if (valid < n || total >= size) return false;  // the end of the file as it was opened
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

// The extension is everything after the first dot, so "a.tar.gz" gives "tar.gz". A name ending in
// its first dot gives "." itself. Too long an extension, or no table row before kEndOfTable, gives
// the default class.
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

// Counts blocks and reports each to the hook. It yields on every block, or only on even counts (2,
// 4, ...), using the hook when one is set. It answers false once the running flag reads zero, and
// true always when there is no flag.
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

// One thread's buffer and scanning state for the table of one load.
struct CSignatureMatcher::Reader {
    std::vector<uint8_t> buffer;
    std::unique_ptr<CLiteralScanner> scanner;
    // The load generation this reader's scanner was built for.
    uint64_t generation = 0;
};

CSignatureMatcher::Lease::Lease(CSignatureMatcher& owner, std::unique_ptr<Reader> reader)
    : m_owner(owner), m_pReader(std::move(reader)) {}

// Only a reader of the current load returns to the idle pool. One leased before a later load is
// destroyed with its lease.
CSignatureMatcher::Lease::~Lease() {
    std::lock_guard lock(m_owner.m_mtxReaders);
    if (m_pReader->generation == m_owner.m_nGeneration)
        m_owner.m_vIdle.push_back(std::move(m_pReader));
}

uint8_t* CSignatureMatcher::Lease::Buffer() {
    return m_pReader->buffer.data();
}

CSignatureMatcher::CSignatureMatcher(size_t blockSize, size_t minimumRecords)
    : m_nBlockSize(blockSize), m_database(minimumRecords) {}

CSignatureMatcher::~CSignatureMatcher() = default;

// The idle pool is emptied and the generation raised before loading, so no reader built for the
// previous table is handed out again.
Status CSignatureMatcher::LoadDatabase(std::u16string_view path) {
    {
        std::lock_guard lock(m_mtxReaders);
        m_vIdle.clear();
        ++m_nGeneration;
    }
    return m_database.Load(path);
}

CSignatureMatcher::Lease CSignatureMatcher::LeaseBuffer() {
    std::unique_ptr<Reader> reader;
    uint64_t generation = 0;
    {
        std::lock_guard lock(m_mtxReaders);
        generation = m_nGeneration;
        if (!m_vIdle.empty()) {
            reader = std::move(m_vIdle.back());
            m_vIdle.pop_back();
        }
    }
    // A new reader's buffer holds a block plus kSignatureSize bytes, zeroed. It gets a scanner
    // only when the database has a literal set and the scanner is ready; otherwise Match takes the
    // plain path.
    if (!reader) {
        reader = std::make_unique<Reader>();
        reader->buffer.assign(m_nBlockSize + kSignatureSize, 0);
        reader->generation = generation;
        if (const CLiteralSet* literals = m_database.Literals()) {
            auto scanner = std::make_unique<CLiteralScanner>(*literals);
            if (scanner->Ready()) reader->scanner = std::move(scanner);
        }
    }
    return Lease(*this, std::move(reader));
}

// The normalized spellings of the path and of its cache's path are computed once here, so
// IsDatabaseFile normalizes only the path it is asked about.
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

// Only idle readers are cleared; buffers out on lease are left as they are.
void CSignatureMatcher::ClearBuffer() {
    std::lock_guard lock(m_mtxReaders);
    for (auto& reader : m_vIdle) std::fill(reader->buffer.begin(), reader->buffer.end(), 0);
}

// The size recorded when the file was opened, not its current size; EBADF when it was not opened
// for reading.
Result<int64_t> SizeToRead(const files::File& file) {
    if (const std::optional<files::FileIdentity>& opened = file.OpenedAs())
        return static_cast<int64_t>(opened->size);
    return Status(EBADF, "size of a file not opened for reading");
}

// Opens on the first call; later calls after one that handed out the file rewind it first. A
// failed seek keeps its error and drops the file, so every later call returns nullptr.
files::File* CFileOnce::Get() {
    if (!m_bTried) {
        Open();
    } else if (m_file && m_bRead) {
        if (const Status s = m_file->Seek(0); !s) {
            m_nError = s.code();
            m_file.reset();
        }
    }
    if (!m_file) return nullptr;
    m_bRead = true;
    return &*m_file;
}

// Opens when needed but, unlike Get, does not mark the file as read.
std::optional<files::FileIdentity> CFileOnce::Identity() {
    if (!m_bTried) Open();
    if (!m_file) return std::nullopt;
    return m_file->OpenedAs();
}

void CFileOnce::Open() {
    m_bTried = true;
    Result<files::File> opened = files::File::Open(m_szPath, files::OpenMode::Read);
    if (opened)
        m_file = std::move(opened).value();
    else
        m_nError = opened.status().code();
}

int32_t CSignatureMatcher::Match(std::u16string_view fullPath, const Selection& selection,
                                 int* readError, Head* head) {
    CFileOnce file(fullPath);
    return Match(file, selection, readError, head);
}

// readError is written once at the end, and is zero unless a read or open failed. No record
// selected means -1 without opening the file. A kRetryPlain from MatchFast falls through to
// MatchPlain, whose Get rewinds the same file.
int32_t CSignatureMatcher::Match(CFileOnce& file, const Selection& selection, int* readError,
                                 Head* head) {
    if (head) {
        head->bytes.clear();
        head->complete = false;
    }
    int error = 0;
    const int32_t found = [&] {
        if (IsDatabaseFile(file.Path())) return -1;
        Lease lease = LeaseBuffer();
        Reader& reader = lease.Get();
        if (m_kind == MatcherKind::Fast && reader.scanner) {
            const int32_t first = m_database.Literals()->FirstSelected(selection);
            if (first < 0) return -1;
            files::File* opened = file.Get();
            if (opened == nullptr) {
                error = file.Error();
                return -1;
            }
            const int32_t fast = MatchFast(*opened, reader, selection, first, error, head);
            if (fast != kRetryPlain) return fast;
        }
        return MatchPlain(file, reader, selection, error);
    }();
    if (readError != nullptr) *readError = error;
    return found;
}

int32_t CSignatureMatcher::MatchFast(files::File& file, Reader& reader, const Selection& selection,
                                     int32_t first, int& readError, Head* head) {
    CBlockPacer pacer(m_hooks, m_pRunning, false);
    CLiteralScanner& scanner = *reader.scanner;
    // Begin runs before the size check, so the scanner's state is reset even when the file cannot
    // be sized.
    scanner.Begin(selection, first);
    uint8_t* buffer = reader.buffer.data();
    const size_t overlap = scanner.Overlap();
    // A file that grows while it is read cannot keep the test going.
    const Result<int64_t> sized = SizeToRead(file);
    if (!sized) {
        readError = sized.status().code();
        return -1;
    }
    const int64_t size = *sized;
    int64_t total = 0;
    size_t kept = 0;  // the previous block's last bytes, searched again with this one
    while (total < size) {
        if (!pacer.NextBlock()) return -1;
        const auto want = static_cast<size_t>(std::min<int64_t>(m_nBlockSize, size - total));
        const Result<size_t> got = file.Read(buffer + kept, want);
        if (!got) {
            readError = got.status().code();
            return -1;
        }
        const auto r = static_cast<int64_t>(*got);
        // The file shrank: stop with what was found.
        if (r == 0) break;  // the file shrank
        total += r;
        // The head collects only the new bytes, until head->want of them are held. It is complete
        // then, or once the whole file was read.
        if (head && head->bytes.size() < head->want) {
            const size_t k = std::min(head->want - head->bytes.size(), static_cast<size_t>(r));
            head->bytes.insert(head->bytes.end(), buffer + kept, buffer + kept + k);
            head->complete = head->bytes.size() == head->want || total == size;
        }
        const size_t available = kept + static_cast<size_t>(r);
        // Feed returns false once the answer cannot change.
        if (!scanner.Feed(buffer, available)) break;
        if (static_cast<size_t>(r) < want) break;
        // The tail kept for the next block is at most Overlap() bytes: with an overlap of 63 and
        // 4159 bytes available, bytes 4096 to 4158 move to the front.
        kept = std::min(overlap, available);
        std::memmove(buffer, buffer + available - kept, kept);
    }
    // A failed scanner answer is incomplete, so the plain search is asked to redo the file.
    return scanner.Failed() ? kRetryPlain : scanner.Result();
}

// Records are tried in index order, so the first hit is the lowest selected index. The file is
// opened only at the first selected non-empty signature.
int32_t CSignatureMatcher::MatchPlain(CFileOnce& once, Reader& reader, const Selection& selection,
                                      int& readError) {
    files::File* file = nullptr;
    int64_t size = 0;
    CBlockPacer pacer(m_hooks, m_pRunning, false);
    for (int32_t i = 0; i < m_database.Count(); ++i) {
        const std::string_view signature = m_database.SignatureBytes(static_cast<size_t>(i));
        if (!selection.Selects(m_database.FileTypeMask(static_cast<size_t>(i))) ||
            signature.empty())
            continue;
        if (file == nullptr) {
            file = once.Get();
            if (file == nullptr) {
                readError = once.Error();
                return -1;
            }
            const Result<int64_t> sized = SizeToRead(*file);
            if (!sized) {
                readError = sized.status().code();
                return -1;
            }
            size = *sized;
        }
        bool stopped = false;
        if (SearchOnePattern(*file, size, signature, reader.buffer.data(), m_nBlockSize, pacer,
                             stopped, readError))
            return i;
        // A stop or a read error ends the whole search, not just this signature.
        if (stopped || readError != 0) return -1;
    }
    return -1;
}

}  // namespace qv::engine
