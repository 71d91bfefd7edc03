#include "quarantine_db.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace qv::commander {

using namespace qdb;

namespace {

// Visits the records within both the header's count and the file's length, in file order, until
// `visit` returns false. How many records the file holds.
template <class Visit>
size_t ReadRecords(files::File& file, Visit&& visit) {
    const auto readWhole = [&file](uint8_t* p, size_t n) {
        const Result<size_t> got = file.Read(p, n);
        return got && *got == n;
    };
    uint8_t header[kHeaderSize] = {};
    const int64_t size = file.Size().value_or(-1);
    if (size < static_cast<int64_t>(kHeaderSize) || !file.Seek(0) ||
        !readWhole(header, kHeaderSize))
        return 0;
    const size_t count = RecordsWithin(DecodeCount(header), static_cast<uint64_t>(size));
    std::vector<uint8_t> raw(kRecordSize);
    for (size_t k = 0; k < count; ++k) {
        if (!readWhole(raw.data(), kRecordSize)) return k;
        if (!visit(raw.data())) break;
    }
    return count;
}

// A name that stays in its folder: no separator, not "." or "..", not empty.
bool IsPlainName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/") == std::u16string_view::npos;
}

Status WriteAt(files::File& file, uint64_t offset, const uint8_t* data, size_t n) {
    if (Status s = file.Seek(static_cast<int64_t>(offset)); !s) return s;
    if (Status s = file.Write(data, n); !s) return s;
    return file.Flush();
}

}  // namespace

void CQuarantineDB::FinishInterruptedAdd(std::u16string_view pending) {
    std::optional<QuarantineRecord> last;
    {
        Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
        if (!db) return;
        ReadRecords(*db, [&](const uint8_t* raw) {
            last = DecodeRecord(raw);
            return true;
        });
    }
    // Only the newest record can be the interrupted add, and only a plain name in the quarantine
    // folder can be its file.
    if (!last || !IsQuarantineFileName(last->quarantineName) || !IsPlainName(last->originalName) ||
        last->originalName == pending || IsQuarantineFileName(last->originalName))
        return;
    if (files::Stat(QuarantinedFile(last->quarantineName))) return;
    const Result<files::FindData> own = files::Stat(QuarantinedFile(last->originalName));
    if (!own || (own->attributes & files::kAttrDirectory)) return;
    // Tried again on the next call when it fails now.
    (void)files::MoveFile(QuarantinedFile(last->originalName),
                          QuarantinedFile(last->quarantineName));
}

Result<QuarantineRecord> CQuarantineDB::Add(std::u16string_view fullPath,
                                            std::u16string_view virusName,
                                            const time::SystemTime& now) {
    const std::string where = "quarantine " + text::Utf16ToUtf8(fullPath);
    if (fullPath.empty()) return Status(EINVAL, where);
    const std::optional<SplitPath> split = SplitFullPath(fullPath);
    if (!split || split->name.empty()) return Status(EINVAL, where);
    FinishInterruptedAdd(split->name);

    const std::u16string dbPath = DatabasePath();
    bool created = false;
    Result<files::File> db = files::File::Open(dbPath, files::OpenMode::ReadWrite);
    if (!db) {
        // Only a database that is not there starts afresh: one that cannot be opened is kept.
        if (db.status().code() != ENOENT) return db.status();
        db = files::File::Open(dbPath, files::OpenMode::Write);
        if (!db) return db.status();
        created = true;
    }
    int32_t largest = 0;
    const size_t count = ReadRecords(*db, [&](const uint8_t* raw) {
        largest = std::max(largest, DecodeRecord(raw).fileId);
        return true;
    });
    const auto fail = [&](Status failure) -> Result<QuarantineRecord> {
        db->Close();
        if (created) (void)files::DeleteFile(dbPath);  // an empty file reads as no records
        return failure;
    };
    if (largest == INT32_MAX || count >= static_cast<size_t>(INT32_MAX))
        return fail(Status(EOVERFLOW, where + ": no identifier left"));

    QuarantineRecord record;
    record.fileId = largest + 1;
    record.originalName = split->name;
    record.quarantineName = QuarantineFileName(record.fileId);
    record.originalLocation = split->location;
    record.virusName = virusName;
    record.dateTime = FormatDateTime(now);

    // The record goes past the records counted before the count takes it in, so a crash between
    // the two leaves the database as it was.
    const std::vector<uint8_t> bytes = EncodeRecord(record);
    uint8_t header[kHeaderSize];
    EncodeCount(static_cast<int32_t>(count + 1), header);
    if (Status s = WriteAt(*db, RecordOffset(count), bytes.data(), bytes.size()); !s)
        return fail(s);
    if (Status s = WriteAt(*db, 0, header, kHeaderSize); !s) return fail(s);
    db->Close();

    // The stored name may be cut to its field; the file in the quarantine folder has the whole one.
    // A move that fails now is finished by the next call (FinishInterruptedAdd).
    if (split->name != record.quarantineName) {
        (void)files::DeleteFile(QuarantinedFile(record.quarantineName));
        (void)files::MoveFile(QuarantinedFile(split->name), QuarantinedFile(record.quarantineName));
    }
    return DecodeRecord(bytes.data());
}

std::optional<QuarantineRecord> CQuarantineDB::Find(int32_t fileId) const {
    Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
    if (!db) return std::nullopt;
    std::optional<QuarantineRecord> found;
    ReadRecords(*db, [&](const uint8_t* raw) {
        QuarantineRecord r = DecodeRecord(raw);
        if (r.fileId == fileId) found = std::move(r);
        return !found;
    });
    return found;
}

int32_t CQuarantineDB::NextFileId(int32_t lastFileId) const {
    Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
    if (!db) return -1;
    int32_t next = -1;
    ReadRecords(*db, [&](const uint8_t* raw) {
        const int32_t id = DecodeRecord(raw).fileId;
        if (id > lastFileId) next = id;
        return next == -1;
    });
    return next;
}

bool CQuarantineDB::Delete(int32_t fileId) {
    FinishInterruptedAdd();
    Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
    if (!db) return false;
    Result<files::File> tmp = files::File::Open(TemporaryPath(), files::OpenMode::Write);
    if (!tmp) return false;

    std::vector<uint8_t> kept;
    std::vector<std::u16string> doomed;
    int32_t copied = 0;
    ReadRecords(*db, [&](const uint8_t* raw) {
        const QuarantineRecord r = DecodeRecord(raw);
        if (r.fileId == fileId) {
            if (IsQuarantineFileName(r.quarantineName)) doomed.push_back(r.quarantineName);
        } else {
            kept.insert(kept.end(), raw, raw + kRecordSize);  // as it stands, byte for byte
            ++copied;
        }
        return true;
    });
    db->Close();

    bool written = true;
    if (copied > 0) {
        uint8_t header[kHeaderSize];
        EncodeCount(copied, header);
        written =
            tmp->Write(header, kHeaderSize) && tmp->Write(kept.data(), kept.size()) && tmp->Flush();
    }
    tmp->Close();
    if (!written) {
        (void)files::DeleteFile(TemporaryPath());  // the next delete writes it afresh
        return false;
    }
    Step(QdbStep::TemporaryWritten);

    // A file goes only once its record's removal is sure to be written; a crash from here on
    // leaves at worst a record whose file is gone, which deleting again removes.
    // What cannot be removed now stays as a file without a record, or an unused temporary.
    for (const auto& name : doomed) (void)files::DeleteFile(QuarantinedFile(name));
    if (copied == 0) {
        (void)files::DeleteFile(DatabasePath());
        (void)files::DeleteFile(TemporaryPath());
        return true;
    }
    if (!files::ReplaceFile(TemporaryPath(), DatabasePath())) {
        (void)files::DeleteFile(TemporaryPath());
        return false;
    }
    Step(QdbStep::DatabaseReplaced);
    return true;
}

int32_t CQuarantineDB::Restore(int32_t fileId) {
    FinishInterruptedAdd();
    int32_t result = 1;
    {
        Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
        if (!db) return result;
        ReadRecords(*db, [&](const uint8_t* raw) {
            const QuarantineRecord r = DecodeRecord(raw);
            if (r.fileId != fileId) return true;
            if (!IsQuarantineFileName(r.quarantineName)) {
                result = 0;
                return false;
            }
            Step(QdbStep::RestoreMoving);
            if (!files::ReplaceFile(QuarantinedFile(r.quarantineName), RestoreTarget(r))) {
                result = 0;
                return false;
            }
            Step(QdbStep::RestoreMoved);
            return true;
        });
    }
    time::Sleep(25);
    if (result == 1) Delete(fileId);
    return result;
}

}  // namespace qv::commander
