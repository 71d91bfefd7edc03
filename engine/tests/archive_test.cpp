/*
 * Tests the archive step of the scan engine. Fixtures of every packing from archive_fixtures.h are
 * either written to the test device and matched through CScanEngine::MatchSignatures, CGuardEngine
 * or a scan job, or wrapped in a StringSource and handed to MatchArchive. SetUp loads one database
 * with two records into both the engine and a separate CVirusDatabase for the direct calls: an
 * any-type record for kEicar and a record limited to the kTxt class. Direct runs MatchArchive
 * three ways (in place, in place as a stream, and with a thread reading ahead) and requires
 * identical results, so every expectation on its return covers all three paths. Expected member
 * paths come from InfectedMember and Strip, because a compressed stream's member is named after
 * the file without its last suffix.
 */
#include "engine/archive.h"

#include <libdeflate.h>

#include <atomic>
#include <memory>
#include <thread>

#include "archive_fixtures.h"
#include "engine/guard_engine.h"
#include "engine/scan_job.h"
#include "engine_fixture.h"
#include "installation/install_folder.h"
#include "platform/faults.h"
#include "platform/registry.h"

using namespace qv::engine;
using namespace enginetest;
using archivetest::AllPackings;
using archivetest::Format;
using archivetest::Member;
using archivetest::Pack;
using archivetest::Packing;

namespace {

// The signature of record 1. Any fixture whose packed bytes hold these bytes as they are shows the
// virus even with the archive step off.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The file-type class given to record 2 only; MembersAreClassifiedByTheirOwnNames shows which
// member names reach it.
constexpr uint32_t kTxt = 0x10;
// Signature of record 2. The service matches it only within the kTxt class, while the guard tries
// it on every member.
const std::string kTxtSignature = "TXT-ONLY-SIGNATURE";

// Packings used by name in several tests. kBzip2 is a single stream, so tests that need two
// members pass it over.
const Packing kZip{"zip", Format::Zip, archivetest::Filter::None};
const Packing kTarGz{"tar.gz", Format::Tar, archivetest::Filter::Gzip};
const Packing kTar{"tar", Format::Tar, archivetest::Filter::None};
const Packing kBzip2{"bz2", Format::None, archivetest::Filter::Bzip2};

// A packing with no container holds exactly one member, because Pack stops after writing the
// first.
bool Single(const Packing& p) {
    return p.format == Format::None;
}

// A fixture's members: a clean one and the test virus in a folder; a single stream holds the
// virus alone (its name comes from the file's name).
std::vector<Member> Infected() {
    // The virus is the last member, so Pack1 can hand a single stream this member alone.
    return {{"docs/readme.txt", "nothing to see here\n"}, {"docs/eicar.com", kEicar}};
}
std::string InfectedFileName(const Packing& p) {
    // Example: the "tar.gz" packing gives "sample.tar.gz". The "bz2" packing gives
    // "eicar.com.bz2", whose stream member, named after the file, is then "eicar.com".
    return Single(p) ? "eicar.com." + std::string(p.label) : "sample." + std::string(p.label);
}
std::string Strip(const std::string& fileName) {
    // Drops the last suffix only: "sample.tar.gz" gives "sample.tar". A name without a dot comes
    // back whole, because rfind returns npos and substr(0, npos) takes everything.
    return fileName.substr(0, fileName.rfind('.'));
}
// Where the virus lies in a fixture of Infected() named `fileName`: a compressed stream's member
// is named after the file without its suffix (a .tar.gz holds a .tar), and ar keeps only the last
// part of a member's path.
std::string InfectedMember(const Packing& p, const std::string& fileName) {
    if (Single(p)) return Strip(fileName);
    const std::string inside = p.format == Format::Ar ? "eicar.com" : "docs/eicar.com";
    // Examples with "sample." names: zip gives "docs/eicar.com" and "a" gives "eicar.com". tar.gz
    // gives "sample.tar/docs/eicar.com", because the filter's stream is itself a member named by
    // Strip.
    return p.filter == archivetest::Filter::None ? inside : Strip(fileName) + "/" + inside;
}
std::string Pack1(const Packing& p, const std::vector<Member>& m) {
    // Pack would give a single stream the first member; passing only the last keeps the virus in
    // it.
    return Pack(p, Single(p) ? std::vector<Member>{m.back()} : m);
}

// Bytes that no compressor shrinks, so that a cut in the packed file lands inside them.
std::string Noise(size_t n) {
    std::string s(n, '\0');
    // A fixed seed and a shift-and-xor step give the same bytes on every run, so sizes and cut
    // points of fixtures built from them repeat.
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of the state is kept for each output byte.
        c = static_cast<char>(x);
    }
    return s;
}

// An in-memory IByteSource for MatchArchive. Read advances a cursor that only Seek moves back, so
// every run takes a fresh one.
class StringSource final : public IByteSource {
public:
    explicit StringSource(std::string bytes) : m_bytes(std::move(bytes)) {}
    int64_t Read(uint8_t* buffer, size_t n) override {
        // Seek never lets the cursor pass the end, so this subtraction cannot wrap. At the end k
        // is 0 and Read returns 0.
        const size_t k = std::min(n, m_bytes.size() - m_at);
        std::memcpy(buffer, m_bytes.data() + m_at, k);
        m_at += k;
        return static_cast<int64_t>(k);
    }
    bool Seek(int64_t offset) override {
        // Seeking exactly to the end is allowed and leaves the next Read empty.
        if (offset < 0 || static_cast<size_t>(offset) > m_bytes.size()) return false;
        m_at = static_cast<size_t>(offset);
        return true;
    }
    int64_t Size() const override { return static_cast<int64_t>(m_bytes.size()); }

private:
    std::string m_bytes;
    size_t m_at = 0;
};

// A gzip file of one member holding `bytes`. `header` asks for optional header fields: N a name,
// C a comment, E an extra field, H the header's checksum, R a reserved flag bit.
std::string Gzip(std::string_view bytes, std::string_view header = "") {
    // Compression level 6. The deleter frees the compressor on every return path.
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(6), libdeflate_free_compressor);
    // The buffer starts at libdeflate's worst-case bound for this input and is then shrunk to the
    // bytes the compressor actually wrote.
    std::string deflated(libdeflate_deflate_compress_bound(compressor.get(), bytes.size()), '\0');
    deflated.resize(libdeflate_deflate_compress(compressor.get(), bytes.data(), bytes.size(),
                                                deflated.data(), deflated.size()));
    auto has = [&](char c) { return header.find(c) != std::string_view::npos; };
    // The gzip header's flag bits: 0x02 header CRC, 0x04 extra field, 0x08 name, 0x10 comment, and
    // 0x20, a reserved bit. For example, "NCEH" gives 0x1E.
    const uint8_t flags = (has('H') ? 0x02 : 0) | (has('E') ? 0x04 : 0) | (has('N') ? 0x08 : 0) |
                          (has('C') ? 0x10 : 0) | (has('R') ? 0x20 : 0);
    // Magic 1F 8B, method 8 (deflate), the flags, a zero modification time and extra-flags byte,
    // and operating-system byte 3. That makes ten bytes, so with no optional fields the deflate
    // data starts at offset 10.
    std::string out = {'\x1F', '\x8B', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
    // The extra field: a little-endian length of 4 followed by those four bytes. The optional
    // fields follow in the order the format lays them out: extra, name, comment, header CRC.
    if (has('E'))
        out += std::string(
            "\x04\x00"
            "ab\x01\x00",
            6);
    // Name and comment are zero-terminated, hence the explicit lengths that keep the terminator.
    if (has('N')) out += std::string("eicar.com\0", 10);
    if (has('C')) out += std::string("a comment\0", 10);
    if (has('H')) out += std::string("\x12\x34", 2);  // not checked by either reader
    out += deflated;
    // Writes little-endian, as the gzip trailer requires.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // Trailer: the CRC-32 of the unpacked bytes, then their length modulo 2^32. In an n-byte file
    // the CRC lies at n-8..n-5 and the length at n-4..n-1.
    put32(libdeflate_crc32(0, bytes.data(), bytes.size()));
    put32(static_cast<uint32_t>(bytes.size()));
    return out;
}

// True if any note carries the reason; notes with other reasons are ignored.
bool HasNote(const ArchiveResult& r, ArchiveSkip reason) {
    for (const ArchiveNote& n : r.notes)
        if (n.reason == reason) return true;
    return false;
}

}  // namespace

class ArchiveTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The same database file feeds the engine, for scans by path, and the standalone
        // CVirusDatabase that the direct MatchArchive calls take.
        WriteDatabase("\\QV\\QVVirusDB.dat",
                      {MakeRecord(1, "EICAR-Test-File", kEicar, kAnyFileType),
                       MakeRecord(2, "Txt.Only", kTxtSignature, kTxt)});
        EXPECT_TRUE(engine.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat").ok());
        db = std::make_unique<CVirusDatabase>(16);
        ASSERT_TRUE(db->Load(u"\\QV\\QVVirusDB.dat"));
    }
    SignatureMatch Scan(const std::string& name, const std::string& bytes) {
        // Every scan goes through the \in folder, so a later Scan with the same name replaces the
        // earlier file.
        dev.WriteFile("\\in\\" + name, bytes);
        return engine.MatchSignatures(u"\\in", U(name));
    }
    // Unpacked in place and on a second thread: both must give the very same result.
    ArchiveResult Direct(const std::string& bytes, const ArchiveLimits& limits = {},
                         const std::string& name = "file") {
        ArchiveOptions options;
        options.limits = limits;
        // INT64_MAX keeps this run and the next on the calling thread. Setting readAheadFrom to 0
        // further down sends the third run to the thread that reads ahead.
        options.readAheadFrom = INT64_MAX;
        // Each run gets its own source, since the previous one has been read up to wherever it
        // stopped.
        StringSource source(bytes);
        ArchiveResult inPlace = MatchArchive(*db, source, U(name), options);
        // The thread ahead reads a gzip file as a stream, as does the second run in place:
        // a small one is unpacked whole in the first run only.
        options.unpackWholeUpTo = 0;
        StringSource again(bytes);
        ExpectSame(MatchArchive(*db, again, U(name), options), inPlace);
        options.readAheadFrom = 0;
        StringSource ahead(bytes);
        ExpectSame(MatchArchive(*db, ahead, U(name), options), inPlace);
        // Only the in-place result is returned; the other two have already been checked against it
        // field by field.
        return inPlace;
    }
    static void ExpectSame(const ArchiveResult& other, const ArchiveResult& inPlace) {
        EXPECT_EQ(other.index, inPlace.index);
        EXPECT_EQ(other.member, inPlace.member);
        EXPECT_EQ(other.bytesUnpacked, inPlace.bytesUnpacked);
        EXPECT_EQ(other.members, inPlace.members);
        EXPECT_EQ(other.stopped, inPlace.stopped);
        EXPECT_EQ(other.notes.size(), inPlace.notes.size());
        // Notes are compared only up to the shorter list, because a size mismatch is already
        // reported above.
        for (size_t i = 0; i < std::min(other.notes.size(), inPlace.notes.size()); ++i) {
            EXPECT_EQ(other.notes[i].reason, inPlace.notes[i].reason);
            EXPECT_EQ(other.notes[i].member, inPlace.notes[i].member);
        }
    }
    CScanEngine engine;
    std::unique_ptr<CVirusDatabase> db;
};

TEST_F(ArchiveTest, KindIsTakenFromTheContentNotTheName) {
    // Sniffing must accept the bytes of every packing, single streams included.
    for (const Packing& p : AllPackings()) {
        SCOPED_TRACE(p.label);
        const std::string bytes = Pack1(p, Infected());
        EXPECT_NE(SniffArchive({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
                  ArchiveKind::None);
    }
    struct Case {
        const char* label;
        std::string bytes;
    };
    // Inputs close to real signatures that must still not sniff as archives: cut magic, a lone
    // "PK" prefix, and "ustar" at offset 0 instead of at its place in a tar header.
    const std::vector<Case> notArchives = {
        {"empty", ""},
        {"text", std::string(600, 'a')},
        {"zeros", std::string(40000, '\0')},
        {"noise", Noise(40000)},
        {"gzip magic cut short", "\x1F\x8B"},
        {"PK without the rest", "PK\x01"},
        {"ustar too early", "ustar" + std::string(600, ' ')},
    };
    for (const Case& c : notArchives) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SniffArchive({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}),
                  ArchiveKind::None);
    }
    // A virus in a .zip-named text file is found by its raw bytes, with no member.
    const SignatureMatch m = Scan("fake.zip", "plain " + kEicar);
    // The name alone never makes a file an archive: the text is matched as raw bytes.
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.Member, u"");
}

TEST_F(ArchiveTest, VirusFoundInsideEveryKind) {
    for (const Packing& p : AllPackings()) {
        SCOPED_TRACE(p.label);
        // Scan goes by path and file name; Direct below checks the same fixture without the
        // engine.
        const SignatureMatch m = Scan(InfectedFileName(p), Pack1(p, Infected()));
        EXPECT_TRUE(m.found);
        EXPECT_EQ(m.Id, 1);
        EXPECT_EQ(m.Name, u"EICAR-Test-File");
        // Formats that store members as they are are found by the raw bytes already.
        if (!m.Member.empty()) {
            EXPECT_EQ(A(m.Member), InfectedMember(p, InfectedFileName(p)));
        }
        // Index 0 is the first record. The member path is built the same way as for the engine's
        // match above.
        const ArchiveResult r = Direct(Pack1(p, Infected()), {}, InfectedFileName(p));
        EXPECT_EQ(r.index, 0);
        EXPECT_EQ(A(r.member), InfectedMember(p, InfectedFileName(p)));
        EXPECT_TRUE(r.notes.empty());
    }
}

TEST_F(ArchiveTest, UnpackedStreamIsMatchedWhole) {
    // Zero blocks read as the end of an empty tar; what follows them is still matched.
    const std::string bytes = Pack({"gz", Format::None, archivetest::Filter::Gzip},
                                   {{"x", std::string(2048, '\0') + kEicar}});
    // The file's name gives the member "padded.tar" even though the unpacked content is not a tar.
    const SignatureMatch m = Scan("padded.tar.gz", bytes);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.Member, u"padded.tar");
}

TEST_F(ArchiveTest, NamelessMemberIsNamedByItsPlace) {
    // An ar archive whose second member's name field starts with a zero byte.
    const std::string header =
        "!<arch>\na.txt/          0           0     0     100644  5         `\nhello";
    const std::string second =
        std::string("\x01\0\0\0", 4) + "ar.com/      0           0     0     100644  68     0  `\n";
    // Passed as one byte string under the default name "file".
    const ArchiveResult r = Direct(header + second + kEicar);
    EXPECT_EQ(r.index, 0);
    // The hit is named by its position, "#2", not by its name bytes.
    EXPECT_EQ(r.member, u"#2");
}

TEST_F(ArchiveTest, CleanArchivesStayClean) {
    // No filter shrinks the 70000 noise bytes, so each fixture has real content to unpack.
    const std::vector<Member> clean = {{"a.txt", "hello\n"}, {"b/c.bin", Noise(70000)}};
    for (const Packing& p : AllPackings()) {
        SCOPED_TRACE(p.label);
        const std::string bytes = Pack1(p, clean);
        EXPECT_FALSE(Scan(std::string("clean.") + p.label, bytes).found);
        const ArchiveResult r = Direct(bytes);
        EXPECT_EQ(r.index, -1);
        EXPECT_TRUE(r.notes.empty());
        // Shows the members were actually unpacked, not rejected early.
        EXPECT_GT(r.bytesUnpacked, 0u);
    }
}

TEST_F(ArchiveTest, VirusFoundInNestedArchives) {
    struct Case {
        Packing outer;
        Packing inner;
    };
    std::vector<Case> cases;
    // Each packing appears inside a zip, inside a tar.gz, and around a zip, so every kind is seen
    // both outside and inside.
    for (const Packing& p : AllPackings()) {
        cases.push_back({kZip, p});
        cases.push_back({kTarGz, p});
        cases.push_back({p, kZip});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outer.label) + " holding " + c.inner.label);
        const std::string innerName = "inner." + std::string(c.inner.label);
        const std::string innerBytes = Pack1(c.inner, Infected());
        const std::string outer = Pack(c.outer, {{innerName, innerBytes}});
        // A single-stream outer is named innerName plus its suffix, for example "inner.zip.gz", so
        // Strip gives back innerName as its member's name.
        const std::string outerName = Single(c.outer) ? innerName + "." + c.outer.label
                                                      : "outer." + std::string(c.outer.label);
        const ArchiveResult r = Direct(outer, {}, outerName);
        // Only the zip and tar.gz outers hold a 7z, since the third kind of case always has a zip
        // inside.
        if (c.inner.format == Format::SevenZip) {
            // Its header lies at its end: read from a member, which cannot seek, it is counted
            // as unreadable.
            EXPECT_EQ(r.index, -1);
            ASSERT_EQ(r.notes.size(), 1u);
            EXPECT_EQ(r.notes[0].reason, ArchiveSkip::Damaged);
            // A tar.gz outer adds its stripped name, giving "outer.tar/inner.7z"; a zip outer
            // gives just "inner.7z".
            EXPECT_EQ(A(r.notes[0].member),
                      (c.outer.filter == archivetest::Filter::None ? "" : Strip(outerName) + "/") +
                          innerName);
            continue;
        }
        EXPECT_EQ(r.index, 0);
        const std::string inner = innerName + "/" + InfectedMember(c.inner, innerName);
        // Examples: zip around tar.gz gives "inner.tar.gz/inner.tar/docs/eicar.com", and tar.gz
        // around zip gives "outer.tar/inner.zip/docs/eicar.com". A gz around a zip gives
        // "inner.zip/docs/eicar.com", since its stream member is already innerName.
        const std::string expected = Single(c.outer) ? inner
                                     : c.outer.filter == archivetest::Filter::None
                                         ? inner
                                         : Strip(outerName) + "/" + inner;
        EXPECT_EQ(A(r.member), expected);
        EXPECT_TRUE(r.notes.empty());
        // The engine must find it too, whether inside the archive or by raw bytes.
        EXPECT_TRUE(Scan(outerName, outer).found);
    }
}

TEST_F(ArchiveTest, SignatureSplitAcrossTwoMembersIsNotFound) {
    // Each half lies wholly in one member, so only a match across the member boundary could join
    // them.
    const size_t half = kEicar.size() / 2;
    // 700 bytes of padding keep the first half away from the member's start.
    const std::vector<Member> split = {{"a.com", std::string(700, 'x') + kEicar.substr(0, half)},
                                       {"b.com", kEicar.substr(half) + "tail"}};
    for (const Packing& p : {kZip, kTarGz, kBzip2}) {
        // A single stream carries one member only, so bz2 cannot hold the split and is passed
        // over.
        if (Single(p)) continue;
        SCOPED_TRACE(p.label);
        const std::string bytes = Pack(p, split);
        EXPECT_FALSE(Scan(std::string("split.") + p.label, bytes).found);
    }
    // Control: the two halves together in one member are found.
    EXPECT_TRUE(
        Scan("joined.zip", Pack(kZip, {{"ab.com", split[0].bytes + split[1].bytes}})).found);
}

TEST_F(ArchiveTest, MembersAreClassifiedByTheirOwnNames) {
    struct Case {
        const char* member;
        bool serviceFinds;
    };
    // serviceFinds says whether the service, which applies record 2 only to members of its class,
    // should find the signature.
    const Case cases[] = {
        {"notes.txt", true},
        {"dir.txt/notes.TXT", true},  // the extension of the member's own name, any case
        {"notes.bin", false},
        {"notes", false},
        {"notes.txt.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // One member per archive, so a hit can only come from that member's own class.
        const std::string bytes = Pack(kTarGz, {{c.member, "x " + kTxtSignature}});
        // The archive's own name is of no class that the record holds.
        const SignatureMatch m = Scan("bundle.tar.gz", bytes);
        EXPECT_EQ(m.found, c.serviceFinds);
        if (c.serviceFinds) {
            EXPECT_EQ(m.Id, 2);
        }
        // The guard tries every record on every member.
        CGuardEngine guard;
        // The guard reads the file that Scan has just written to \in in this iteration.
        ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat"), 0);
        std::array<char16_t, kVirusNameSize> name{};
        std::u16string member;
        EXPECT_TRUE(guard.MatchSignatures(u"\\in\\bundle.tar.gz", name, &member));
        EXPECT_EQ(std::u16string(name.data()), u"Txt.Only");
        // Example: "dir.txt/notes.TXT" is reported as "bundle.tar/dir.txt/notes.TXT".
        EXPECT_EQ(A(member), std::string("bundle.tar/") + c.member);
    }
    // A compressed stream's member takes the file's name without the packing's suffix.
    EXPECT_TRUE(Scan("notes.txt.gz", Pack({"gz", Format::None, archivetest::Filter::Gzip},
                                          {{"ignored", kTxtSignature}}))
                    .found);
    // "notes.bin" is not of the class, so the same bytes go unfound.
    EXPECT_FALSE(Scan("notes.bin.gz", Pack({"gz", Format::None, archivetest::Filter::Gzip},
                                           {{"ignored", kTxtSignature}}))
                     .found);
}

TEST_F(ArchiveTest, SwitchedOffGivesTheRawByteResults) {
    // Every kind, infected and clean, beside plain files; what a job lists with the step off
    // must be exactly the files whose own bytes hold the signature.
    std::vector<std::string> rawInfected;
    for (const Packing& p : AllPackings()) {
        const std::string bytes = Pack1(p, Infected());
        dev.WriteFile("\\in\\" + InfectedFileName(p), bytes);
        // Packings whose bytes hold the signature as is; these are exactly what the raw scan
        // finds.
        if (bytes.find(kEicar) != std::string::npos) rawInfected.push_back(InfectedFileName(p));
        // A clean twin per packing adds files that the job scans but must not list.
        dev.WriteFile(std::string("\\in\\clean.") + p.label, Pack1(p, {{"a.txt", "hi"}}));
    }
    dev.WriteFile("\\in\\plain.com", kEicar);
    rawInfected.push_back("plain.com");
    // Sorted so the job's list can be compared regardless of order.
    std::sort(rawInfected.begin(), rawInfected.end());

    // Runs one job over \in and its subfolders and returns its counters and every listed entry.
    // The loop ends when ReadInfectedEntry gives an empty value past the last index.
    auto run = [&](CScanEngine& e) {
        EXPECT_TRUE(e.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat").ok());
        ScanParameters params;
        params.root = u"\\in";
        params.mask = u"*.*";
        params.subFolders = 1;
        EXPECT_TRUE(e.StartScanJob(params));
        e.WaitForScanJob();
        std::vector<InfectedEntry> list;
        for (int32_t i = 0; auto entry = e.ReadInfectedEntry(i); ++i) list.push_back(*entry);
        return std::make_pair(e.ReadScanCounters(), list);
    };
    // Each engine below is created after its registry value is written, and its ArchiveSettings
    // confirm the value it took.
    ASSERT_TRUE(qv::registry::SetDword(qv::registry::Hive::CurrentUser,
                                       qv::installation::kProductKey, kScanArchivesValue, 0)
                    .ok());
    CScanEngine off;
    EXPECT_FALSE(off.ArchiveSettings().scanArchives);
    const auto [offCounters, offList] = run(off);
    std::vector<std::string> names;
    for (const InfectedEntry& e : offList) names.push_back(A(e.FileName.data()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, rawInfected);
    EXPECT_EQ(offCounters.TotalFilesInfected, static_cast<int32_t>(rawInfected.size()));
    const ArchiveReport offReport = off.ReadArchiveReport();
    EXPECT_TRUE(offReport.hits.empty());

    ASSERT_TRUE(qv::registry::SetDword(qv::registry::Hive::CurrentUser,
                                       qv::installation::kProductKey, kScanArchivesValue, 1)
                    .ok());
    CScanEngine on;
    EXPECT_TRUE(on.ArchiveSettings().scanArchives);
    const auto [onCounters, onList] = run(on);
    // Looking inside archives adds no files to the scanned count.
    EXPECT_EQ(onCounters.TotalFilesScanned, offCounters.TotalFilesScanned);
    // Every infected fixture plus plain.com; the clean twins stay clean.
    EXPECT_EQ(onCounters.TotalFilesInfected, static_cast<int32_t>(AllPackings().size() + 1));
    // The entries the raw bytes found are the same, byte for byte, in the same places.
    size_t same = 0;
    for (const InfectedEntry& o : offList)
        for (const InfectedEntry& e : onList)
            if (std::u16string(o.FileName.data()) == e.FileName.data()) {
                EXPECT_EQ(std::memcmp(o.VirusName.data(), e.VirusName.data(), sizeof o.VirusName),
                          0);
                EXPECT_EQ(o.VirusId, e.VirusId);
                ++same;
            }
    // Every entry of the raw run has a counterpart with the same virus name and id.
    EXPECT_EQ(same, offList.size());
    const ArchiveReport onReport = on.ReadArchiveReport();
    // The report's hits hold only the files found inside: the packings minus those the raw bytes
    // already found. rawInfected.size() - 1 leaves out plain.com.
    EXPECT_EQ(onReport.hits.size(), AllPackings().size() - (rawInfected.size() - 1));
}

TEST_F(ArchiveTest, LimitsEndTheUnpackingAndAreCounted) {
    // A bzip2 stream of 40 MB of zeros is a few hundred bytes; 256 of them in a row unpack to
    // 10 GB from a few tens of KB.
    const std::string zeros(1 << 20, '\0');
    // A repeat of 40 writes the 1 MiB buffer 40 times, making a 40 MiB member without such a
    // buffer in memory.
    const std::string one = Pack(kBzip2, {{"x", zeros}}, nullptr, 40);
    std::string bomb;
    for (int i = 0; i < 256; ++i) bomb += one;
    ASSERT_LT(bomb.size(), 200'000u);

    {
        SCOPED_TRACE("the default limits");
        const ArchiveResult r = Direct(bomb, {}, "bomb.bz2");
        EXPECT_TRUE(HasNote(r, ArchiveSkip::Limit));
        EXPECT_LE(r.bytesUnpacked, ArchiveLimits{}.maxMemberBytes);
        EXPECT_EQ(r.index, -1);
    }
    {
        SCOPED_TRACE("the ratio alone");
        ArchiveLimits limits;
        limits.maxRatio = 50;
        const ArchiveResult r = Direct(bomb, limits, "bomb.bz2");
        EXPECT_TRUE(HasNote(r, ArchiveSkip::Limit));
        // Checked once a megabyte has come, against the packed bytes and one read ahead.
        EXPECT_LE(r.bytesUnpacked, 50 * (bomb.size() + 64 * 1024) + (64 * 1024));
    }
    {
        SCOPED_TRACE("one member's size");
        ArchiveLimits limits;
        // The ratio is lifted out of the way, so only the 8 MiB member limit can end the
        // unpacking.
        limits.maxRatio = UINT32_MAX;
        limits.maxMemberBytes = 8 << 20;
        const ArchiveResult r = Direct(bomb, limits, "bomb.bz2");
        ASSERT_EQ(r.notes.size(), 1u);
        EXPECT_EQ(r.notes[0].reason, ArchiveSkip::Limit);
        // The member is named "bomb", the file name without ".bz2".
        EXPECT_EQ(r.notes[0].member, u"bomb");
        // Exactly the limit, 8 MiB, is counted, no more.
        EXPECT_EQ(r.bytesUnpacked, 8u << 20);
    }
    {
        SCOPED_TRACE("the whole file's size, across members; the next members go unread");
        ArchiveLimits limits;
        // At 6 MiB, all 4 MiB of a and 2 MiB of b are read, and c.com, which holds the virus, is
        // never reached.
        limits.maxTotalBytes = 6 << 20;
        const std::string tar = Pack(kTarGz, {{"a", std::string(4 << 20, 'a')},
                                              {"b", std::string(4 << 20, 'b')},
                                              {"c.com", kEicar}});
        const ArchiveResult r = Direct(tar, limits);
        EXPECT_TRUE(HasNote(r, ArchiveSkip::Limit));
        EXPECT_EQ(r.bytesUnpacked, 6u << 20);
        EXPECT_EQ(r.index, -1);
    }
    {
        SCOPED_TRACE("the number of members");
        ArchiveLimits limits;
        limits.maxMembers = 5;
        std::vector<Member> many;
        // 20 one-byte members ahead of the virus, 21 members in all.
        for (int i = 0; i < 20; ++i) many.push_back({"f" + std::to_string(i), "x"});
        many.push_back({"last.com", kEicar});
        // In a zip: a tar's bytes hold its members as they are, and would show the virus.
        const ArchiveResult r = Direct(Pack(kZip, many), limits);
        EXPECT_TRUE(HasNote(r, ArchiveSkip::Limit));
        // The count ends at 6, one past the limit of 5, so the virus as the 21st member is never
        // reached.
        EXPECT_EQ(r.members, 6u);
        EXPECT_EQ(r.index, -1);
    }
}

TEST_F(ArchiveTest, DeepNestingStopsAtTheDepthLimit) {
    std::string bytes = Pack(kZip, {{"eicar.com", kEicar}});
    std::string expected = "eicar.com";
    // Wraps 41 more zips, from l41 innermost to l1 outermost, and builds the expected path
    // "l1.zip/.../l41.zip/eicar.com" from the outside in.
    for (int level = 41; level >= 1; --level) {
        const std::string name = "l" + std::to_string(level) + ".zip";
        bytes = Pack(kZip, {{name, bytes}});
        expected = name + "/" + expected;
    }
    // Named l0.zip, so the file itself is the outermost level.
    const ArchiveResult r = Direct(bytes, {}, "l0.zip");
    EXPECT_EQ(r.index, -1);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].reason, ArchiveSkip::Limit);
    // The sixteenth level is matched as bytes but not opened.
    EXPECT_EQ(std::count(r.notes[0].member.begin(), r.notes[0].member.end(), u'/'), 15);

    ArchiveLimits deep;
    // Room for all 42 levels.
    deep.maxDepth = 64;
    const ArchiveResult all = Direct(bytes, deep, "l0.zip");
    EXPECT_EQ(all.index, 0);
    EXPECT_EQ(A(all.member), expected);
    EXPECT_TRUE(all.notes.empty());
}

TEST_F(ArchiveTest, TruncatedArchivesAreCountedNotFatal) {
    const std::vector<Member> members = {
        {"first.txt", "hello"}, {"noise.bin", Noise(300000)}, {"eicar.com", kEicar}};
    const Packing cases[] = {kTarGz,
                             kZip,
                             {"7z", Format::SevenZip, archivetest::Filter::None},
                             {"tar.xz", Format::Tar, archivetest::Filter::Xz},
                             {"tar.bz2", Format::Tar, archivetest::Filter::Bzip2},
                             {"tar.zst", Format::Tar, archivetest::Filter::Zstd}};
    for (const Packing& p : cases) {
        SCOPED_TRACE(p.label);
        const std::string whole = Pack(p, members);
        const std::string cut = whole.substr(0, whole.size() / 2);
        const ArchiveResult r = Direct(cut);
        EXPECT_EQ(r.index, -1);
        EXPECT_TRUE(HasNote(r, ArchiveSkip::Damaged));
        EXPECT_FALSE(Scan(std::string("cut.") + p.label, cut).found);
    }
    // What comes before the damage is still scanned.
    const std::string early = Pack(kTarGz, {{"eicar.com", kEicar}, {"noise.bin", Noise(300000)}});
    const ArchiveResult r = Direct(early.substr(0, early.size() / 2));
    EXPECT_EQ(r.index, 0);
    // The default name "file" has no suffix, so the tar.gz's stream member keeps it whole:
    // "file/eicar.com".
    EXPECT_EQ(r.member, u"file/eicar.com");
}

// A gzip file is unpacked in one call when it is one intact member of a bounded size, else
// streamed; every file, whole, damaged, cut or joined, gives what the stream alone gives (Direct
// compares both).
TEST_F(ArchiveTest, GzipUnpackedWholeAnswersAsTheStream) {
    const std::string text = "nothing to see here\n";
    // Incompressible padding on both sides puts the signature deep inside the deflate data, away
    // from the header and the trailer.
    const std::string infected = Noise(5000) + kEicar + Noise(5000);
    const std::string tar = Pack(kTar, {{"docs/readme.txt", text}, {"docs/eicar.com", kEicar}});
    const std::string plain = Gzip(infected);
    auto flipped = [](std::string bytes, size_t at) {
        // XOR with 0x55 changes any byte it is applied to.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };
    // The first block's type bits (after the 10-byte header) set to 3, which no block has.
    auto Reserved = [](std::string bytes) {
        // Needs a file with no optional header fields, so that byte 10 is the first byte of
        // deflate data. Bits 1 and 2 of that byte hold the first block's type.
        bytes[10] = static_cast<char>(bytes[10] | 0x06);
        return bytes;
    };
    ArchiveLimits oneToOne;  // any member over the floor is cut at once
    oneToOne.maxRatio = 1;
    ArchiveLimits smallMembers;
    smallMembers.maxMemberBytes = 1 << 20;
    struct Case {
        const char* label;
        std::string bytes;
        int32_t index;  // as found in either
        bool damaged;
        ArchiveLimits limits = {};
        std::u16string member = u"eicar.com";  // where a hit is
    };
    // The flipped offsets pick parts of the file. In an n-byte file, n-6 falls in the CRC-32 and
    // n-2 in the length field; offset 200 lies in the noise ahead of the signature, which stays
    // intact.
    const Case cases[] = {
        {"one member", plain, 0, false},
        {"a clean member", Gzip(text), -1, false},
        {"an empty member", Gzip(""), -1, true},
        {"a tar inside", Gzip(tar), 0, false, {}, u"eicar.com/docs/eicar.com"},
        {"name, comment, extra field and header check", Gzip(infected, "NCEH"), 0, false},
        {"a reserved flag bit", Gzip(infected, "R"), -1, false},
        {"the second of two members", Gzip(text) + plain, 0, false},
        {"bytes after the member", plain + "trailing", 0, false},
        {"zeros after the member", plain + std::string(512, '\0'), 0, false},
        // The unpacker drops the block it was filling when the member breaks off.
        {"cut in its trailer", plain.substr(0, plain.size() - 3), -1, true},
        {"cut before the signature", plain.substr(0, plain.size() / 4), -1, true},
        // Left to the stream, which checks neither.
        {"a wrong checksum", flipped(plain, plain.size() - 6), 0, false},
        {"a wrong length", flipped(plain, plain.size() - 2), 0, false},
        {"a changed byte before the signature", flipped(plain, 200), 0, false},
        {"a block of no known kind", Reserved(plain), -1, true},
        {"long runs at a ratio limit of 1", Gzip(std::string(900 << 10, 'a') + kEicar), 0, false,
         oneToOne},
        {"cut at the member limit", Gzip(std::string(1 << 20, 'a') + kEicar), -1, false,
         smallMembers},
        {"beyond the ratio floor at a ratio limit of 1", Gzip(std::string(3 << 20, 'a') + kEicar),
         -1, false, oneToOne},
    };
    // Every case uses the name "eicar.com.gz", so a hit inside the stream is "eicar.com" unless
    // the case names another member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ArchiveResult r = Direct(c.bytes, c.limits, "eicar.com.gz");
        EXPECT_EQ(r.index, c.index);
        if (c.index >= 0) {
            EXPECT_EQ(r.member, c.member);
        }
        EXPECT_EQ(HasNote(r, ArchiveSkip::Damaged), c.damaged);
    }
    {
        SCOPED_TRACE("larger than the bound: streamed");
        ArchiveOptions options;
        // 1000 is below the size of plain, whose 10000 noise bytes do not shrink, so this file is
        // streamed.
        options.unpackWholeUpTo = 1000;
        StringSource source(plain);
        const ArchiveResult r = MatchArchive(*db, source, u"eicar.com.gz", options);
        EXPECT_EQ(r.index, 0);
        // The whole stream is counted: the 10000 noise bytes plus the signature.
        EXPECT_EQ(r.bytesUnpacked, infected.size());
    }
}

TEST_F(ArchiveTest, EncryptedMembersArePassedOverAndCounted) {
    const std::string secret = Pack(kZip, {{"secret.com", kEicar}}, "password");
    // The packed bytes must not show the signature, or a raw match would hide the skip.
    ASSERT_EQ(secret.find(kEicar), std::string::npos);
    const ArchiveResult alone = Direct(secret);
    EXPECT_EQ(alone.index, -1);
    ASSERT_EQ(alone.notes.size(), 1u);
    EXPECT_EQ(alone.notes[0].reason, ArchiveSkip::Encrypted);
    EXPECT_EQ(alone.notes[0].member, u"secret.com");

    // The scan goes on past it to the next member, and the job counts both.
    const std::string both = Pack(kTarGz, {{"secret.zip", secret}, {"eicar.com", kEicar}});
    dev.WriteFile("\\job\\both.tar.gz", both);
    // Cut at half, which adds a damaged file to the job.
    dev.WriteFile("\\job\\cut.tar.gz", both.substr(0, both.size() / 2));
    dev.WriteFile("\\job\\only.zip", secret);
    ScanParameters params;
    params.root = u"\\job";
    params.mask = u"*.*";
    ASSERT_TRUE(engine.StartScanJob(params));
    engine.WaitForScanJob();
    // Only both.tar.gz holds a readable virus.
    EXPECT_EQ(engine.ReadScanCounters().TotalFilesInfected, 1);
    const ArchiveReport report = engine.ReadArchiveReport();
    EXPECT_EQ(report.counts[static_cast<size_t>(ArchiveSkip::Encrypted)], 2);
    EXPECT_EQ(report.counts[static_cast<size_t>(ArchiveSkip::Damaged)], 1);
    EXPECT_EQ(report.counts[static_cast<size_t>(ArchiveSkip::Limit)], 0);
    ASSERT_EQ(report.hits.size(), 1u);
    EXPECT_EQ(report.hits[0].path, u"\\job\\both.tar.gz");
    // The tar.gz's stream member is "both.tar", and the virus sits beside the encrypted zip inside
    // it.
    EXPECT_EQ(report.hits[0].member, u"both.tar/eicar.com");
    EXPECT_EQ(report.hits[0].virus, u"EICAR-Test-File");
    bool sawNested = false;
    for (const ArchiveGiveUp& g : report.givenUp)
        if (g.path == u"\\job\\both.tar.gz" && g.reason == ArchiveSkip::Encrypted)
            sawNested = g.member == u"both.tar/secret.zip/secret.com";
    EXPECT_TRUE(sawNested);

    // A new job starts a new report.
    dev.WriteFile("\\job2\\clean.txt", "clean");
    params.root = u"\\job2";
    ASSERT_TRUE(engine.StartScanJob(params));
    engine.WaitForScanJob();
    const ArchiveReport fresh = engine.ReadArchiveReport();
    // After a new job, the count for every skip kind is zero.
    EXPECT_EQ(fresh.counts, (std::array<int32_t, kArchiveSkipKinds>{}));
    EXPECT_TRUE(fresh.hits.empty());
}

TEST_F(ArchiveTest, SeveralThreadsMatchAtOnce) {
    std::vector<std::string> names;
    for (const Packing& p : AllPackings()) {
        names.push_back(InfectedFileName(p));
        dev.WriteFile("\\mt\\" + names.back(), Pack1(p, Infected()));
    }
    std::atomic<int> found{0};
    // Both threads walk every name against the one engine, so their matches overlap in time.
    auto work = [&] {
        for (const std::string& n : names)
            if (engine.MatchSignatures(u"\\mt", U(n)).found) ++found;
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Each thread must find every file, giving twice the number of names.
    EXPECT_EQ(found.load(), static_cast<int>(2 * names.size()));
}

TEST_F(ArchiveTest, GuardLooksInsideUnlessSwitchedOff) {
    dev.WriteFile("\\g\\pack.zip", Pack(kZip, {{"in/eicar.com", kEicar}}));
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat"), 0);
    guard.SetVirusDatabasePath(u"\\QV\\QVVirusDB.dat");
    std::array<char16_t, kVirusNameSize> name{};
    std::u16string member;
    EXPECT_TRUE(guard.MatchSignatures(u"\\g\\pack.zip", name, &member));
    // The path as stored in the zip, with no prefix because the zip is not filtered.
    EXPECT_EQ(member, u"in/eicar.com");

    ArchiveLimits off;
    // The guard takes its limits directly here, not from the registry.
    off.scanArchives = false;
    guard.SetArchiveLimits(off);
    // The name is cleared so a leftover from the first match cannot pass for a new one.
    name = {};
    // With the step off only the raw bytes are matched, and the zip's packed bytes must not hold
    // the signature as is.
    EXPECT_FALSE(guard.MatchSignatures(u"\\g\\pack.zip", name, &member));
    // The member name is cleared when nothing is found.
    EXPECT_EQ(member, u"");
}

TEST_F(ArchiveTest, LimitsComeFromTheRegistry) {
    using qv::registry::Hive;
    const auto key = qv::installation::kProductKey;
    // Values given in MB become bytes by a shift of 20, so 5 becomes 5 << 20.
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, key, kArchiveMaxMemberMBValue, 5).ok());
    // 0 gives the default, not a limit of nothing.
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, key, kArchiveMaxTotalMBValue, 0).ok());
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, key, kArchiveMaxMembersValue, 7).ok());
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, key, kArchiveMaxDepthValue, 3).ok());
    ASSERT_TRUE(qv::registry::SetDword(Hive::CurrentUser, key, kArchiveMaxRatioValue, 20).ok());
    const ArchiveLimits l = ArchiveLimits::FromRegistry();
    EXPECT_TRUE(l.scanArchives);
    EXPECT_EQ(l.maxMemberBytes, 5u << 20);
    EXPECT_EQ(l.maxTotalBytes, ArchiveLimits{}.maxTotalBytes);  // 0: the default
    EXPECT_EQ(l.maxMembers, 7u);
    EXPECT_EQ(l.maxDepth, 3u);
    EXPECT_EQ(l.maxRatio, 20u);
}

TEST_F(ArchiveTest, UnpackingAheadEndsCleanlyMidArchive) {
    std::vector<Member> members;
    // Eight members of 1 MiB of noise, then the virus as the ninth.
    for (int i = 0; i < 8; ++i) members.push_back({"n" + std::to_string(i), Noise(1 << 20)});
    members.push_back({"eicar.com", kEicar});
    const std::string tar = Pack(kTarGz, members);
    const std::string zip = Pack(kZip, members);

    {
        SCOPED_TRACE("a member left at its size limit is skipped, and the next one read");
        ArchiveLimits limits;
        // At 200 KiB every noise member reaches the limit and is noted, and the virus after them
        // is still found.
        limits.maxMemberBytes = 200 << 10;
        for (const std::string* bytes : {&tar, &zip}) {
            const ArchiveResult r = Direct(*bytes, limits);
            EXPECT_GE(r.index, 0);
            EXPECT_TRUE(HasNote(r, ArchiveSkip::Limit));
        }
    }
    for (const std::string* bytes : {&tar, &zip}) {
        SCOPED_TRACE("the stop flag, seen while the thread unpacks ahead");
        std::atomic<int32_t> running{1};
        PacingHooks hooks;
        hooks.onBlock = [&](uint32_t block) {
            // At the third block the flag drops while the thread ahead is still unpacking.
            if (block == 3) running = 0;
        };
        ArchiveOptions options;
        options.running = &running;
        options.hooks = &hooks;
        options.readAheadFrom = 0;
        // Both settings are zero, so a gzip is streamed and the thread unpacks ahead from the
        // first byte.
        options.unpackWholeUpTo = 0;
        StringSource source(*bytes);
        const ArchiveResult r = MatchArchive(*db, source, u"file", options);
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.index, -1);
        // Stopped before all nine members were read.
        EXPECT_LT(r.members, 9u);
    }
}

// A read of the file that fails in the middle of its archive is the file's unread, with its
// reason: never damage, never a clean verdict. In place and unpacked ahead, then through the scan
// and the guard (whose first read of the file is whole and whose second fails).
TEST_F(ArchiveTest, AFailedReadIsTheFilesOwnNeverDamage) {
    // 200000 noise bytes make the half-way failure land in the members' data rather than only in
    // headers.
    const std::vector<Member> members = {{"docs/noise.bin", Noise(200000)},
                                         {"docs/readme.txt", "nothing to see here\n"}};
    CGuardEngine guard;
    ASSERT_EQ(guard.LoadVirusDatabase(u"\\QV\\QVVirusDB.dat"), 0);
    for (const Packing& p :
         {kZip, kTarGz, Packing{"gz", Format::None, archivetest::Filter::Gzip}}) {
        SCOPED_TRACE(p.label);
        const std::string name = std::string("big.") + p.label;
        const std::string bytes = Pack(p, members);
        const auto half = static_cast<int64_t>(bytes.size() / 2);
        dev.WriteFile("\\in\\" + name, bytes);
        // Once in place and once with the thread reading ahead.
        for (const int64_t ahead : {INT64_MAX, int64_t{0}}) {
            ArchiveOptions options;
            options.readAheadFrom = ahead;
            // Reads fail after half the file; setting -1 switches the fault off again before any
            // expectation runs.
            qv::faults::SetReadErrorAfter(half);
            const ArchiveResult r = MatchArchiveFile(*db, U("\\in\\" + name), options);
            qv::faults::SetReadErrorAfter(-1);
            EXPECT_EQ(r.readError, EIO);
            EXPECT_EQ(r.index, -1);
            // The failure is reported as the file's own readError, not as a note about a member.
            EXPECT_TRUE(r.notes.empty()) << "a note says " << static_cast<int>(r.notes[0].reason);
        }
        // The first full read of bytes.size() bytes goes through, and the failure lands halfway
        // into the next read of the file.
        qv::faults::SetReadErrorAfter(static_cast<int64_t>(bytes.size()) + half);
        const SignatureMatch m = engine.MatchSignatures(u"\\in", U(name));
        qv::faults::SetReadErrorAfter(-1);
        EXPECT_FALSE(m.found);
        EXPECT_EQ(m.ReadError, EIO);

        qv::faults::SetReadErrorAfter(static_cast<int64_t>(bytes.size()) + half);
        std::array<char16_t, kVirusNameSize> found{};
        int error = 0;
        // nullptr means no member name is asked for; the error comes back through the last
        // argument.
        EXPECT_FALSE(guard.MatchSignatures(U("\\in\\" + name), found, nullptr, &error));
        qv::faults::SetReadErrorAfter(-1);
        EXPECT_EQ(error, EIO);
        // The failed read leaves no archive notes behind in the guard.
        EXPECT_TRUE(guard.LastArchiveNotes().empty());
    }
}
