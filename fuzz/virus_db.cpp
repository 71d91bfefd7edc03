// The virus database loader on any file, and its compiled-matcher cache beside it: loading never
// fails on content, and the one-pass matcher and the plain one give the same answer for a file.
// Input: a flags byte, a record count byte, that many plain (unscrambled) 332-byte records that
// the target scrambles as qvdb stores them, then the bytes of the file to scan. Flag 1 writes the
// rest after the records as a cache payload wrapped in a valid envelope, so the compiled form's
// reader sees hostile bytes too.
#include <cstring>
#include <string>

#include "engine/matcher.h"
#include "engine/matcher_cache.h"
#include "engine/virus_db.h"
#include "fuzz_device.h"
#include "platform/files.h"
#include "xxhash.h"

namespace engine = qv::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::Device();
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t records = data[1] % 8;
    data += 2;
    size -= 2;
    // A trailing part of a record is kept when flag 2 says so: it must be dropped.
    size_t dbBytes = std::min(size, records * engine::kVirusRecordSize);
    if ((flags & 2) && size > dbBytes) dbBytes = std::min(size, dbBytes + 100);
    std::string db(reinterpret_cast<const char*>(data), dbBytes);
    for (size_t at = 0; at + engine::kVirusRecordSize <= db.size(); at += engine::kVirusRecordSize)
        engine::ScrambleRecord(reinterpret_cast<uint8_t*>(db.data() + at));
    const std::string rest(reinterpret_cast<const char*>(data) + dbBytes, size - dbBytes);

    static bool folder = qv::files::CreateDirectory(u"\\db").ok();
    (void)folder;
    QVFUZZ_CHECK(qv::files::WriteAll(u"\\db\\QVVirusDB.dat", db));
    (void)qv::files::DeleteFile(u"\\db\\QVVirusDB.dat.cache");  // absent the first time
    if (flags & 1) {
        const engine::MatcherCacheKey key{XXH3_64bits(db.data(), db.size()), db.size(),
                                          engine::MatcherBuildId()};
        QVFUZZ_CHECK(qv::files::WriteAll(u"\\db\\QVVirusDB.dat.cache",
                                         engine::EncodeMatcherCache(key, rest)));
    }
    QVFUZZ_CHECK(qv::files::WriteAll(u"\\db\\sample.bin", rest));

    engine::CSignatureMatcher fast(engine::kGuardBlockSize, engine::kGuardTableRecords);
    QVFUZZ_CHECK(fast.LoadDatabase(u"\\db\\QVVirusDB.dat"));
    const engine::CVirusDatabase& loaded = fast.Database();
    QVFUZZ_CHECK(static_cast<size_t>(loaded.Count()) == db.size() / engine::kVirusRecordSize);
    for (int32_t i = 0; i < loaded.Count(); ++i) {
        // The table gives back each record byte for byte.
        const engine::RecordBytes again = engine::EncodeRecord(loaded.Record(i));
        QVFUZZ_CHECK(std::memcmp(again.data(), data + i * engine::kVirusRecordSize,
                                 engine::kVirusRecordSize) == 0);
        (void)loaded.Record(i).WideName();
    }
    const engine::Selection every = engine::Selection::Every();
    const int32_t found = fast.Match(u"\\db\\sample.bin", every);
    engine::CSignatureMatcher plain(engine::kGuardBlockSize, engine::kGuardTableRecords);
    plain.SetKind(engine::MatcherKind::Plain);
    QVFUZZ_CHECK(plain.LoadDatabase(u"\\db\\QVVirusDB.dat"));
    QVFUZZ_CHECK(plain.Match(u"\\db\\sample.bin", every) == found);
    return 0;
}
