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
Result<size_t> ReadRecords(files::File& file, Visit&& visit) {
    const auto readWhole = [&file](uint8_t* p, size_t n) -> Status {
        const Result<size_t> got = file.Read(p, n);
        if (!got) return got.status().Within("read the quarantine database");
        // The file ended before the size it had: it was cut meanwhile.
        if (*got != n) return Status(EIO, "read the quarantine database: cut short");
        return Status();
    };
    const Result<int64_t> size = file.Size();
    if (!size) return size.status().Within("read the quarantine database");
    if (*size < static_cast<int64_t>(kHeaderSize)) return size_t{0};
    if (Status s = file.Seek(0); !s) return s.Within("read the quarantine database");
    uint8_t header[kHeaderSize] = {};
    if (Status s = readWhole(header, kHeaderSize); !s) return s;
    const size_t count = RecordsWithin(DecodeCount(header), static_cast<uint64_t>(*size));
    std::vector<uint8_t> raw(kRecordSize);
    for (size_t k = 0; k < count; ++k) {
        if (Status s = readWhole(raw.data(), kRecordSize); !s) return s;
        if (!visit(raw.data())) break;
    }
    return count;
}

// The database opened for reading; nullopt when there is none.
Result<std::optional<files::File>> OpenForReading(const std::u16string& path) {
    Result<files::File> db = files::File::Open(path, files::OpenMode::Read);
    if (db) return std::optional<files::File>(std::move(db).value());
    if (db.status().code() == ENOENT) return std::optional<files::File>();
    return db.status();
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
        const Result<size_t> read = ReadRecords(*db, [&](const uint8_t* raw) {
            last = DecodeRecord(raw);
            return true;
        });
        if (!read) return;  // tried again by the next call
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
    const Result<size_t> read = ReadRecords(*db, [&](const uint8_t* raw) {
        largest = std::max(largest, DecodeRecord(raw).fileId);
        return true;
    });
    const auto fail = [&](Status failure) -> Result<QuarantineRecord> {
        db->Close();
        if (created) (void)files::DeleteFile(dbPath);  // an empty file reads as no records
        return failure;
    };
    // Records not read would be written over: nothing is added.
    if (!read) return fail(read.status().Within(where));
    const size_t count = *read;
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

Result<std::optional<QuarantineRecord>> CQuarantineDB::Find(int32_t fileId) const {
    Result<std::optional<files::File>> db = OpenForReading(DatabasePath());
    if (!db) return db.status();
    std::optional<QuarantineRecord> found;
    if (!*db) return found;
    const Result<size_t> read = ReadRecords(**db, [&](const uint8_t* raw) {
        QuarantineRecord r = DecodeRecord(raw);
        if (r.fileId == fileId) found = std::move(r);
        return !found;
    });
    if (!read) return read.status();
    return found;
}

Result<int32_t> CQuarantineDB::NextFileId(int32_t lastFileId) const {
    Result<std::optional<files::File>> db = OpenForReading(DatabasePath());
    if (!db) return db.status();
    int32_t next = -1;
    if (!*db) return next;
    const Result<size_t> read = ReadRecords(**db, [&](const uint8_t* raw) {
        const int32_t id = DecodeRecord(raw).fileId;
        if (id > lastFileId) next = id;
        return next == -1;
    });
    if (!read) return read.status();
    return next;
}

Status CQuarantineDB::Delete(int32_t fileId) {
    FinishInterruptedAdd();
    const std::string where = "delete quarantine record " + std::to_string(fileId);
    Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
    if (!db) return db.status().Within(where);

    std::vector<uint8_t> kept;
    std::vector<std::u16string> doomed;
    int32_t copied = 0;
    // Records not read would be dropped from the rewritten database: nothing changes.
    const Result<size_t> read = ReadRecords(*db, [&](const uint8_t* raw) {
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
    if (!read) return read.status().Within(where);
    Result<files::File> tmp = files::File::Open(TemporaryPath(), files::OpenMode::Write);
    if (!tmp) return tmp.status().Within(where);

    Status written;
    if (copied > 0) {
        uint8_t header[kHeaderSize];
        EncodeCount(copied, header);
        written = tmp->Write(header, kHeaderSize);
        if (written) written = tmp->Write(kept.data(), kept.size());
        if (written) written = tmp->Flush();
    }
    tmp->Close();
    if (!written) {
        (void)files::DeleteFile(TemporaryPath());  // the next delete writes it afresh
        return written.Within(where);
    }
    Step(QdbStep::TemporaryWritten);

    // A file goes only once its record's removal is sure to be written; a crash from here on
    // leaves at worst a record whose file is gone, which deleting again removes.
    // What cannot be removed now stays as a file without a record, or an unused temporary.
    for (const auto& name : doomed) (void)files::DeleteFile(QuarantinedFile(name));
    if (copied == 0) {
        (void)files::DeleteFile(DatabasePath());
        (void)files::DeleteFile(TemporaryPath());
        return Status();
    }
    if (Status s = files::ReplaceFile(TemporaryPath(), DatabasePath()); !s) {
        (void)files::DeleteFile(TemporaryPath());
        return s.Within(where);
    }
    Step(QdbStep::DatabaseReplaced);
    return Status();
}

int32_t CQuarantineDB::Restore(int32_t fileId) {
    FinishInterruptedAdd();
    int32_t result = 1;
    {
        Result<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
        if (!db) return result;
        const Result<size_t> read = ReadRecords(*db, [&](const uint8_t* raw) {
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
            return false;  // done: a later record's read failure must not undo the answer
        });
        if (!read) return 0;  // the record may lie beyond what was read
    }
    time::Sleep(25);
    if (result == 1) (void)Delete(fileId);
    return result;
}

}  // namespace qv::commander
