#include "engine/scan_job.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/device.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qv::engine {

namespace {

// Cuts text to a fixed field without splitting a surrogate pair; the rest of the field is zero.
template <size_t N>
void CutToField(std::array<char16_t, N>& field, std::u16string_view text) {
    size_t n = std::min(text.size(), N - 1);
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text::CopyToField(field.data(), N, text.substr(0, n));
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string full(folder);
    if (full.empty() || full.back() != u'\\') full.push_back(u'\\');
    full.append(name);
    return full;
}

bool SamePath(std::u16string_view a, std::u16string_view b) {
    return a == b || device::NormalizePath(a) == device::NormalizePath(b);
}

// Letter case folded as the search's text type says. UTF-16 code units sit at even file
// offsets, so the same bytes fold alike wherever the blocks fall.
// ASCII letters are folded without a call per byte, so the compiler can fold many at once.
void FoldCase(uint8_t* bytes, size_t length, int64_t fileOffset, int16_t textType) {
    if (textType == 1) {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            bytes[i] = static_cast<uint8_t>(b + (static_cast<uint8_t>(b - 'A') < 26 ? 32 : 0));
        }
        return;
    }
    for (size_t i = static_cast<size_t>(fileOffset & 1); i + 1 < length; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit < 0x80) {
            bytes[i] =
                static_cast<uint8_t>(unit + (static_cast<uint8_t>(unit - 'A') < 26 ? 32 : 0));
            continue;
        }
        const char16_t lower = text::LowerUtf16(unit);
        bytes[i] = static_cast<uint8_t>(lower & 0xFF);
        bytes[i + 1] = static_cast<uint8_t>(lower >> 8);
    }
}

// A pattern to count, and how to test a byte against it. An 8-bit search ignoring case compares
// each byte with bit 5 set where the pattern holds a letter (so 'A' and 'a' both give 'a'), and
// no block is folded; a UTF-16 one compares blocks folded before.
class CNeedle {
public:
    CNeedle(const uint8_t* pattern, size_t length, bool asciiCase) : m_nLength(length) {
        for (size_t k = 0; k < length; ++k) {
            const uint8_t b = pattern[k];
            const bool letter = asciiCase && static_cast<uint8_t>((b | 0x20) - 'a') < 26;
            m_aSet[k] = letter ? 0x20 : 0;
            m_aWant[k] = letter ? static_cast<uint8_t>(b | 0x20) : b;
        }
    }
    size_t Length() const { return m_nLength; }
    bool At(const uint8_t* p) const {
        for (size_t k = 0; k < m_nLength; ++k)
            if ((p[k] | m_aSet[k]) != m_aWant[k]) return false;
        return true;
    }

    // Counts occurrences that start in [from, length - Length()] without overlap; returns where
    // the next search may start: the end of the last one found, or `from`.
    size_t Count(const uint8_t* bytes, size_t length, size_t from, int32_t& count) const {
        const size_t l = m_nLength;
        if (length < l) return from;
        const size_t starts = length - l + 1;  // positions an occurrence can start at
        size_t next = from;                    // occurrences may not overlap
        auto found = [&](size_t p) {
            if (p < next || !At(bytes + p)) return;
            if (count < INT32_MAX) ++count;
            next = p + l;
        };
        size_t p = from;
#if defined(__SSE2__)
        // The pattern's first and last bytes tested for 16 starts at once; only starts where
        // both fit are compared whole.
        const size_t last = l - 1;
        const __m128i set0 = _mm_set1_epi8(static_cast<char>(m_aSet[0]));
        const __m128i want0 = _mm_set1_epi8(static_cast<char>(m_aWant[0]));
        const __m128i setN = _mm_set1_epi8(static_cast<char>(m_aSet[last]));
        const __m128i wantN = _mm_set1_epi8(static_cast<char>(m_aWant[last]));
        for (; p + 16 <= starts; p += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + p + last));
            auto hits = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, set0), want0),
                                                _mm_cmpeq_epi8(_mm_or_si128(b, setN), wantN))));
            while (hits != 0) {
                found(p + static_cast<size_t>(__builtin_ctz(hits)));
                hits &= hits - 1;
            }
        }
#endif
        for (; p < starts; ++p) found(p);
        return next;
    }

private:
    size_t m_nLength;
    std::array<uint8_t, kMaxPatternLength> m_aSet{};
    std::array<uint8_t, kMaxPatternLength> m_aWant{};
};

}  // namespace

CScanEngine::CScanEngine()
    : m_matcher(kServiceBlockSize, kServiceTableRecords), m_vInfected(kInfectedListSize) {
    m_matcher.SetStopFlag(&m_nScanRunning);
}

CScanEngine::~CScanEngine() {
    StopScanJob();
    WaitForScanJob();
}

void CScanEngine::LoadVirusDatabase(std::u16string_view path) {
    m_matcher.LoadDatabase(path);
    m_matcher.SetDatabasePath(path);
}

void CScanEngine::SetQuarantinePath(std::u16string_view path) {
    m_szQuarantinePath = path.substr(0, std::min(path.size(), kPathChars - 1));
}

bool CScanEngine::StartScanJob(const ScanParameters& parameters) {
    {
        std::lock_guard lock(m_mtxCounters);
        if (m_counters.ScanInProgress) return false;
        // Set before the worker exists, so a client polling at once never sees the old job's end.
        m_counters = ScanCounters{};
        m_counters.ScanInProgress = 1;
    }
    WaitForScanJob();
    m_szCurrentPath.fill(u'\0');
    m_nCurrentPathLength = 0;
    m_nScanRunning.store(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(m_mtxList);
        std::fill(m_vInfected.begin(), m_vInfected.end(), InfectedEntry{});
        m_vInfectedPaths.clear();
        m_nListCount = 0;
        m_nHitsPassed = 0;
    }
    ResetArchiveReport();
    m_params = parameters;
    m_params.root.resize(std::min(m_params.root.size(), kScanRootChars - 1));
    m_params.mask.resize(std::min(m_params.mask.size(), kScanMaskChars - 1));
    m_matcher.ClearBuffer();
    m_worker = std::thread(&CScanEngine::ScanWorker, this);
    return true;
}

void CScanEngine::StopScanJob() {
    m_nScanRunning.store(0, std::memory_order_relaxed);
}

void CScanEngine::WaitForScanJob() {
    if (m_worker.joinable()) m_worker.join();
}

void CScanEngine::ScanWorker() {
    // An empty root is the device's root: walked as "" its first folder would lose its backslash.
    ProcessScanning(m_params.root.empty() ? std::u16string_view(u"\\") : m_params.root);
    std::lock_guard lock(m_mtxCounters);
    m_counters.ScanInProgress = 0;
}

ScanCounters CScanEngine::ReadScanCounters() const {
    std::lock_guard lock(m_mtxCounters);
    return m_counters;
}

std::optional<InfectedEntry> CScanEngine::ReadInfectedEntry(int32_t index) const {
    std::lock_guard lock(m_mtxList);
    if (index < 0 || index >= m_nListCount) return std::nullopt;
    return m_vInfected[static_cast<size_t>(index)];
}

std::optional<std::u16string> CScanEngine::ReadInfectedFullPath(int32_t index) const {
    std::lock_guard lock(m_mtxList);
    if (index < 0 || index >= m_nListCount) return std::nullopt;
    return m_vInfectedPaths[static_cast<size_t>(index)];
}

bool CScanEngine::setCurrentPath(std::u16string_view element) {
    char16_t* path = m_szCurrentPath.data();
    size_t& length = m_nCurrentPathLength;
    if (length == 0) {
        if (element.size() > kPathChars - 1) return false;
        std::copy(element.begin(), element.end(), path);
        length = element.size();
    } else if (element != u"..") {
        const size_t separator = path[length - 1] == u'\\' ? 0 : 1;
        if (length + separator + element.size() > kPathChars - 1) return false;
        if (separator) path[length++] = u'\\';
        std::copy(element.begin(), element.end(), path + length);
        length += element.size();
    } else if (!(length == 1 && path[0] == u'\\')) {
        while (length > 0 && path[length - 1] == u'\\') --length;
        const std::u16string_view rest(path, length);
        const size_t cut = rest.rfind(u'\\');
        if (cut != std::u16string_view::npos) length = cut;
        if (length == 0) path[length++] = u'\\';
    }
    std::fill(path + length, path + kPathChars, u'\0');
    return true;
}

std::u16string CScanEngine::CurrentPath() const {
    return std::u16string(m_szCurrentPath.data(), m_nCurrentPathLength);
}

bool CScanEngine::IsQuarantine() const {
    return !m_szQuarantinePath.empty() && SamePath(CurrentPath(), m_szQuarantinePath);
}

bool CScanEngine::ProcessScanning(std::u16string_view element) {
    // A folder whose path would not fit the current-path field is not entered.
    if (!setCurrentPath(element)) return false;
    if (IsQuarantine()) return true;
    {
        std::lock_guard lock(m_mtxCounters);
        ++m_counters.TotalFoldersScanned;
        CutToField(m_counters.FileBeingScanned, u" ");
    }
    if (!Running()) return true;
    const std::u16string folder = JoinPath(CurrentPath(), u"");
    files::FindData entry;
    // A mask is a name pattern: one holding a separator would search another folder than the
    // one its files are opened in, so it names no file here.
    const bool maskIsName = m_params.mask.find_first_of(u"\\/") == std::u16string::npos;
    // A folder without a file that fits the mask still has its sub-folders walked.
    if (auto finder = maskIsName ? files::Finder::First(folder + m_params.mask, entry) : nullptr) {
        for (bool more = true; more;) {
            if (!(entry.attributes & files::kAttrDirectory)) ScanInFile(entry.name);
            more = finder->Next(entry);
            if (!Running()) return true;
        }
    }
    if (!m_params.subFolders) return true;
    auto finder = files::Finder::First(folder + u"*.*", entry);
    if (!finder) return true;
    do {
        if (!(entry.attributes & files::kAttrDirectory) || entry.name == u"." ||
            entry.name == u"..")
            continue;
        // A name holding the separator cannot be walked into and back out of.
        if (entry.name.find(u'\\') != std::u16string::npos) continue;
        if (ProcessScanning(entry.name)) setCurrentPath(u"..");
    } while (finder->Next(entry));
    return true;
}

void CScanEngine::ScanInFile(std::u16string_view fileName) {
    bool infected = false;
    if (m_params.patternLength >= 1) {
        const int32_t count =
            CountStringMatches(JoinPath(CurrentPath(), fileName), m_params.pattern.data(),
                               m_params.patternLength, m_params.ignoreCase != 0, m_params.textType);
        if (count >= 1) {
            AddInfectedEntry(fileName, count, u"", -1);
            infected = true;
        }
    } else {
        const SignatureMatch match = MatchSignatures(CurrentPath(), fileName);
        if (match.found) {
            AddInfectedEntry(fileName, 0, match.Name, match.Id);
            infected = true;
        }
    }
    CountFile(fileName, infected);
}

void CScanEngine::CountFile(std::u16string_view fileName, bool infected) {
    std::lock_guard lock(m_mtxCounters);
    if (infected) ++m_counters.TotalFilesInfected;
    ++m_counters.TotalFilesScanned;
    CutToField(m_counters.FileBeingScanned, fileName);
}

void CScanEngine::AddInfectedEntry(std::u16string_view fileName, int32_t matches,
                                   std::u16string_view virusName, int32_t virusId) {
    std::lock_guard lock(m_mtxList);
    if (m_nHitsPassed < m_params.firstListed) {
        ++m_nHitsPassed;
        return;
    }
    if (m_nListCount >= static_cast<int32_t>(kInfectedListSize)) return;
    m_vInfectedPaths.push_back(JoinPath(CurrentPath(), fileName));
    InfectedEntry& e = m_vInfected[static_cast<size_t>(m_nListCount)];
    e.Index = m_nListCount;
    CutToField(e.Path, CurrentPath());
    CutToField(e.FileName, fileName);
    e.Matches = matches;
    CutToField(e.VirusName, virusName);
    e.VirusId = virusId;
    ++m_nListCount;
}

SignatureMatch CScanEngine::MatchSignatures(std::u16string_view folder,
                                            std::u16string_view fileName) {
    const std::u16string fullPath = JoinPath(folder, fileName);
    int32_t index = m_matcher.Match(fullPath, Selection::ForClass(ClassifyFileName(fileName)));
    std::u16string member;
    if (index < 0) index = MatchArchiveMembers(fullPath, member);
    if (index < 0) return {};
    const VirusRecord& record = m_matcher.Database().Record(static_cast<size_t>(index));
    return {true, record.Id, record.WideName(), std::move(member)};
}

int32_t CScanEngine::CountStringMatches(std::u16string_view fullPath, const uint8_t* pattern,
                                        int32_t patternLength, bool ignoreCase, int16_t textType) {
    if (pattern == nullptr || patternLength < 1 ||
        patternLength > static_cast<int32_t>(kMaxPatternLength))
        return 0;
    const auto l = static_cast<size_t>(patternLength);
    auto file = files::File::Open(fullPath, files::OpenMode::Read);
    if (!file) return 0;
    const int64_t size = file->Size();
    if (size <= 0 || size < patternLength) return 0;

    // 8-bit text ignores case in the comparison itself; UTF-16 text is folded first.
    const bool foldBlocks = ignoreCase && textType != 1;
    std::array<uint8_t, kMaxPatternLength> folded{};
    std::copy_n(pattern, l, folded.begin());
    if (foldBlocks) FoldCase(folded.data(), l, 0, textType);
    const CNeedle needle(folded.data(), l, ignoreCase && textType == 1);

    uint8_t* buffer = m_matcher.Buffer();
    const size_t n = m_matcher.BlockSize();
    CBlockPacer pacer(m_matcher.Hooks(), &m_nScanRunning, true);
    int32_t count = 0;
    int64_t total = 0;
    size_t kept = 0;  // unexamined bytes carried at the buffer's start
    // Bounded by the size taken at the start: a growing file cannot keep the search going.
    while (total < size) {
        if (!pacer.NextBlock()) break;
        const auto want = static_cast<size_t>(std::min<int64_t>(n, size - total));
        const int64_t r = file->Read(buffer + kept, want);
        if (r <= 0) break;  // failed, or the file shrank
        if (foldBlocks) FoldCase(buffer + kept, static_cast<size_t>(r), total, textType);
        total += r;
        const size_t available = kept + static_cast<size_t>(r);
        const size_t next = needle.Count(buffer, available, 0, count);
        // Only the bytes that could start an occurrence ending in the next block stay.
        const size_t from = std::max(next, available > l - 1 ? available - (l - 1) : size_t{0});
        kept = available - from;
        std::memmove(buffer, buffer + from, kept);
    }
    return count;
}

}  // namespace qv::engine
