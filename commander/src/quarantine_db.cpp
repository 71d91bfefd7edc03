#include "quarantine_db.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"

namespace qv::commander {

using namespace qdb;

namespace {

// Visits the records within both the header's count and the file's length, in file order, until
// `visit` returns false. How many records the file holds.
template <class Visit>
size_t ReadRecords(files::File& file, Visit&& visit) {
    uint8_t header[kHeaderSize] = {};
    const int64_t size = file.Size();
    if (size < static_cast<int64_t>(kHeaderSize) || !file.Seek(0) ||
        file.Read(header, kHeaderSize) != static_cast<int64_t>(kHeaderSize))
        return 0;
    const size_t count = RecordsWithin(DecodeCount(header), static_cast<uint64_t>(size));
    std::vector<uint8_t> raw(kRecordSize);
    for (size_t k = 0; k < count; ++k) {
        if (file.Read(raw.data(), kRecordSize) != static_cast<int64_t>(kRecordSize)) return k;
        if (!visit(raw.data())) break;
    }
    return count;
}

// A name that stays in its folder: no separator, not "." or "..", not empty.
bool IsPlainName(std::u16string_view name) {
    return !name.empty() && name != u"." && name != u".." &&
           name.find_first_of(u"\\/") == std::u16string_view::npos;
}

bool WriteAt(files::File& file, uint64_t offset, const uint8_t* data, size_t n) {
    return file.Seek(static_cast<int64_t>(offset)) && file.Write(data, n) && file.Flush();
}

}  // namespace

void CQuarantineDB::FinishInterruptedAdd(std::u16string_view pending) {
    std::optional<QuarantineRecord> last;
    {
        std::optional<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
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
    const std::optional<files::FindData> own = files::Stat(QuarantinedFile(last->originalName));
    if (!own || (own->attributes & files::kAttrDirectory)) return;
    files::MoveFile(QuarantinedFile(last->originalName), QuarantinedFile(last->quarantineName));
}

std::optional<QuarantineRecord> CQuarantineDB::Add(std::u16string_view fullPath,
                                                   std::u16string_view virusName,
                                                   const time::SystemTime& now) {
    if (fullPath.empty()) return std::nullopt;
    const std::optional<SplitPath> split = SplitFullPath(fullPath);
    if (!split || split->name.empty()) return std::nullopt;
    FinishInterruptedAdd(split->name);

    const std::u16string dbPath = DatabasePath();
    bool created = false;
    std::optional<files::File> db = files::File::Open(dbPath, files::OpenMode::ReadWrite);
    if (!db) {
        // Only a database that is not there starts afresh: one that cannot be opened is kept.
        if (files::LastError() != ENOENT) return std::nullopt;
        db = files::File::Open(dbPath, files::OpenMode::Write);
        if (!db) return std::nullopt;
        created = true;
    }
    int32_t largest = 0;
    const size_t count = ReadRecords(*db, [&](const uint8_t* raw) {
        largest = std::max(largest, DecodeRecord(raw).fileId);
        return true;
    });
    const auto fail = [&]() -> std::optional<QuarantineRecord> {
        db->Close();
        if (created) files::DeleteFile(dbPath);
        return std::nullopt;
    };
    if (largest == INT32_MAX || count >= static_cast<size_t>(INT32_MAX)) return fail();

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
    if (!WriteAt(*db, RecordOffset(count), bytes.data(), bytes.size()) ||
        !WriteAt(*db, 0, header, kHeaderSize))
        return fail();
    db->Close();

    // The stored name may be cut to its field; the file in the quarantine folder has the whole one.
    if (split->name != record.quarantineName) {
        files::DeleteFile(QuarantinedFile(record.quarantineName));
        files::MoveFile(QuarantinedFile(split->name), QuarantinedFile(record.quarantineName));
    }
    return DecodeRecord(bytes.data());
}

std::optional<QuarantineRecord> CQuarantineDB::Find(int32_t fileId) const {
    std::optional<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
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
    std::optional<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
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
    std::optional<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
    if (!db) return false;
    std::optional<files::File> tmp = files::File::Open(TemporaryPath(), files::OpenMode::Write);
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
        files::DeleteFile(TemporaryPath());
        return false;
    }
    Step(QdbStep::TemporaryWritten);

    // A file goes only once its record's removal is sure to be written; a crash from here on
    // leaves at worst a record whose file is gone, which deleting again removes.
    for (const auto& name : doomed) files::DeleteFile(QuarantinedFile(name));
    if (copied == 0) {
        files::DeleteFile(DatabasePath());
        files::DeleteFile(TemporaryPath());
        return true;
    }
    if (!files::ReplaceFile(TemporaryPath(), DatabasePath())) {
        files::DeleteFile(TemporaryPath());
        return false;
    }
    Step(QdbStep::DatabaseReplaced);
    return true;
}

int32_t CQuarantineDB::Restore(int32_t fileId) {
    FinishInterruptedAdd();
    int32_t result = 1;
    {
        std::optional<files::File> db = files::File::Open(DatabasePath(), files::OpenMode::Read);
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
