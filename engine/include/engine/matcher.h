// Signature matching over fixed blocks. A file's test reads it block by block, polls the stop
// flag before each block and yields on every second one; the fast matcher reads the file once
// for all selected records, the plain one once per record, and both give the same answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/virus_db.h"
#include "platform/files.h"
#include "platform/identity.h"

namespace qv::files {
class File;
}

namespace qv::engine {

constexpr size_t kServiceBlockSize = 16384;
constexpr size_t kGuardBlockSize = 8192;
// Extensions longer than this match no row of the extension table: the file is of unknown type
// and is still tested with the records for any file.
constexpr size_t kMaxExtensionLength = 15;

struct ExtensionClass {
    bool known = false;
    uint32_t TypeBit = 0;
};

// The class of a bare file name, taken from the text after its first dot and compared without
// regard to letter case. A name alone never keeps a file from being read: an extension too long
// for the table is unknown, like one that no row holds.
ExtensionClass ClassifyFileName(std::u16string_view fileName);

// Which records a file is tested with.
struct Selection {
    bool all = false;      // the guard tries every record
    uint32_t TypeBit = 0;  // 0: unknown class, only any-file records

    static Selection Every() { return {true, 0}; }
    static Selection ForClass(const ExtensionClass& c) { return {false, c.known ? c.TypeBit : 0}; }
    bool Selects(uint32_t fileTypeMask) const {
        return all || (fileTypeMask & kAnyFileType) != 0 || (fileTypeMask & TypeBit) != 0;
    }
};

// Where the block loop yields and what it reports; tests count blocks and yields through it.
struct PacingHooks {
    std::function<void(uint32_t block)> onBlock;
    std::function<void()> yield;  // empty: the platform's pacing yield
};

enum class MatcherKind { Fast, Plain };

// Counts the blocks of one file's test, yields where the pacing rule says and polls the stop flag.
class CBlockPacer {
public:
    CBlockPacer(const PacingHooks& hooks, const std::atomic<int32_t>* running, bool yieldEveryBlock)
        : m_hooks(hooks), m_pRunning(running), m_bEveryBlock(yieldEveryBlock) {}
    // Before each block; false when the job has been asked to stop.
    bool NextBlock();
    uint32_t Blocks() const { return m_uBlocks; }

private:
    const PacingHooks& m_hooks;
    const std::atomic<int32_t>* m_pRunning;
    bool m_bEveryBlock;
    uint32_t m_uBlocks = 0;
};

// Where a reader of `file` stops: its size when it was opened, so that a file growing while it is
// read cannot keep a test going.
Result<int64_t> SizeToRead(const files::File& file);

// A file opened for its bytes at most once, however many steps read it: the signature test and
// then the archive step each get it from its start. A failed open is tried once; Error() is its
// errno value each time the file is asked for.
class CFileOnce {
public:
    explicit CFileOnce(std::u16string_view path) : m_szPath(path) {}
    std::u16string_view Path() const { return m_szPath; }
    // The file at its start; nullptr when it cannot be opened.
    files::File* Get();
    // Why the file could not be opened or taken back to its start; 0 while it could.
    int Error() const { return m_nError; }
    // The version of the file that is (or was) read through this, opening it if need be; nullopt
    // when it cannot be opened.
    std::optional<files::FileIdentity> Identity();

private:
    void Open();

    std::u16string_view m_szPath;
    std::optional<files::File> m_file;
    bool m_bTried = false;
    bool m_bRead = false;  // handed out once: the next one starts at the start again
    int m_nError = 0;
};

class CLiteralScanner;

// How wide the large-set matcher's vector lookups are; the answers are the same at every width,
// which the tests check.
enum class VectorWidth { None, Avx2, Avx512 };
// The widest used where the processor has it (the default: the widest it has).
void LimitVectorWidth(VectorWidth widest);
// None first, then each width this processor has, narrowest first.
std::vector<VectorWidth> SupportedVectorWidths();

// One database's matcher: its table, the path of its own database file, and a block buffer and
// scanning state for each thread that tests a file at the same time (the table itself is only
// read), so any number of threads may call Match and LeaseBuffer at once.
class CSignatureMatcher {
public:
    CSignatureMatcher(size_t blockSize, size_t minimumRecords);
    ~CSignatureMatcher();

    // Loads the table from a device path; when the file cannot be opened or read whole, the
    // table is empty and the status says why.
    [[nodiscard]] Status LoadDatabase(std::u16string_view path);
    // The file that never matches itself; held in a 260-character field.
    void SetDatabasePath(std::u16string_view path);
    bool IsDatabaseFile(std::u16string_view fullPath) const;

    const CVirusDatabase& Database() const { return m_database; }
    void SetCacheWriting(CVirusDatabase::CacheWriting writing,
                         std::chrono::milliseconds worthAfter = CVirusDatabase::kCacheWorthAfter) {
        m_database.SetCacheWriting(writing, worthAfter);
    }
    void SetStopFlag(const std::atomic<int32_t>* running) { m_pRunning = running; }
    void SetPacingHooks(PacingHooks hooks) { m_hooks = std::move(hooks); }
    const PacingHooks& Hooks() const { return m_hooks; }
    const std::atomic<int32_t>* StopFlag() const { return m_pRunning; }
    void SetKind(MatcherKind kind) { m_kind = kind; }
    MatcherKind Kind() const { return m_kind; }
    size_t BlockSize() const { return m_nBlockSize; }

    // The first bytes of a file as its test read them.
    struct Head {
        size_t want = 0;
        std::vector<uint8_t> bytes;
        bool complete = false;  // all of them, or the whole of a shorter file
    };

    struct Reader;
    // One thread's block buffer (with room past the block for a carried pattern), held until the
    // lease ends; leases given back are handed out again, so a pool of threads allocates once.
    class Lease {
    public:
        Lease(CSignatureMatcher& owner, std::unique_ptr<Reader> reader);
        Lease(Lease&&) = delete;
        ~Lease();
        uint8_t* Buffer();
        Reader& Get() { return *m_pReader; }

    private:
        CSignatureMatcher& m_owner;
        std::unique_ptr<Reader> m_pReader;
    };
    Lease LeaseBuffer();
    void ClearBuffer();

    // Index of the first selected record (in file order) whose signature occurs in the file's
    // bytes; -1 when none does, the file cannot be opened or read, or the test was stopped.
    // `readError` (when given) receives the errno value of an open or a read that failed, else 0.
    // A file is read at most up to the size it had when opened.
    // `head` (when given) receives the file's first `head->want` bytes as the test read them,
    // so that a caller can look at them without opening the file again.
    int32_t Match(std::u16string_view fullPath, const Selection& selection,
                  int* readError = nullptr, Head* head = nullptr);
    // The same for a file that later steps read too: it is opened only when a record is tested.
    int32_t Match(CFileOnce& file, const Selection& selection, int* readError = nullptr,
                  Head* head = nullptr);

private:
    int32_t MatchFast(files::File& file, Reader& reader, const Selection& selection, int32_t first,
                      int& readError, Head* head);
    int32_t MatchPlain(CFileOnce& file, Reader& reader, const Selection& selection, int& readError);

    size_t m_nBlockSize;
    CVirusDatabase m_database;
    std::u16string m_szDatabasePath;
    std::u16string m_szDatabaseNormalized;
    std::u16string m_szCacheNormalized;
    const std::atomic<int32_t>* m_pRunning = nullptr;
    PacingHooks m_hooks;
    MatcherKind m_kind = MatcherKind::Fast;
    std::mutex m_mtxReaders;  // guards m_vIdle and m_nGeneration
    std::vector<std::unique_ptr<Reader>> m_vIdle;
    // Raised by each load: a reader made for the table before it is not handed out again.
    uint64_t m_nGeneration = 0;
};

}  // namespace qv::engine
