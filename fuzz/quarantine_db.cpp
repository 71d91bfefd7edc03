// The quarantine database reader on any QVQrtnDB.dat: enumeration ends, every record it names can
// be found, records decode and encode back byte for byte, and deleting one leaves a database that
// still reads, without that record and with every other, untouched. No operation acts on a file
// outside the quarantine folder, whatever names a record holds.
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "fuzz_device.h"
#include "platform/files.h"
#include "quarantine_db.h"

namespace commander = qv::commander;
namespace qdb = qv::commander::qdb;

namespace {

std::multiset<int32_t> Ids(const commander::CQuarantineDB& db) {
    std::multiset<int32_t> ids;
    // Identifiers come in file order and only rising, so the walk ends.
    for (qv::Result<int32_t> id = db.NextFileId(INT32_MIN);; id = db.NextFileId(*id)) {
        QVFUZZ_CHECK(id.ok());
        if (*id == -1) break;
        QVFUZZ_CHECK(ids.empty() || *id > *ids.rbegin());
        ids.insert(*id);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::Device();
    static bool folders = qv::files::CreateDirectory(u"\\Q") &&
                          qv::files::CreateDirectory(u"\\Q\\_quarantine_") &&
                          qv::files::WriteAll(u"\\outside.txt", "keep");
    QVFUZZ_CHECK(folders);
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The codec alone.
    const size_t within =
        size >= qdb::kHeaderSize ? qdb::RecordsWithin(qdb::DecodeCount(data), size) : 0;
    QVFUZZ_CHECK(within <=
                 (size >= qdb::kHeaderSize ? (size - qdb::kHeaderSize) / qdb::kRecordSize : 0));
    for (size_t k = 0; k < within; ++k) {
        const uint8_t* raw = data + qdb::RecordOffset(k);
        const qdb::QuarantineRecord r = qdb::DecodeRecord(raw);
        const qdb::QuarantineRecord again = qdb::DecodeRecord(qdb::EncodeRecord(r).data());
        QVFUZZ_CHECK(again == r);
        if (qdb::IsQuarantineFileName(r.quarantineName)) {
            QVFUZZ_CHECK(r.quarantineName.find(u'\\') == std::u16string::npos);
            QVFUZZ_CHECK(r.quarantineName.find(u'/') == std::u16string::npos);
        }
        (void)qdb::RestoreTarget(r);
    }

    // The database on the device.
    commander::CQuarantineDB db;
    db.SetInstallPath(u"\\Q");
    db.SetQuarantinePath(u"\\Q\\_quarantine_");
    QVFUZZ_CHECK(qv::files::WriteAll(db.DatabasePath(), bytes));
    const std::multiset<int32_t> ids = Ids(db);
    for (const int32_t id : ids) QVFUZZ_CHECK(db.Find(id) && db.Find(id)->has_value());
    if (!ids.empty()) {
        // Every other record stays as it stood, byte for byte, in its order.
        const int32_t doomed = *ids.begin();
        std::string kept;
        int32_t count = 0;
        for (size_t k = 0; k < within; ++k) {
            const uint8_t* raw = data + qdb::RecordOffset(k);
            if (qdb::DecodeRecord(raw).fileId == doomed) continue;
            kept.append(reinterpret_cast<const char*>(raw), qdb::kRecordSize);
            ++count;
        }
        if (db.Delete(doomed)) {
            const qv::Result<std::string> after = qv::files::ReadAll(db.DatabasePath());
            if (count == 0) {
                QVFUZZ_CHECK(!after);
            } else {
                std::string expected(qdb::kHeaderSize, '\0');
                qdb::EncodeCount(count, reinterpret_cast<uint8_t*>(expected.data()));
                QVFUZZ_CHECK(after == expected + kept);
            }
            QVFUZZ_CHECK(db.Find(doomed) && !db.Find(doomed)->has_value());
        }
    }
    QVFUZZ_CHECK(qv::files::ReadAll(u"\\outside.txt") == std::string("keep"));
    QVFUZZ_CHECK(!qv::files::Stat(db.TemporaryPath()));
    return 0;
}
