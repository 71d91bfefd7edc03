/*
 * Keeps a binary log of file events and exports it as a readable text listing. The file starts
 * with a header whose first four bytes hold the record count, followed by fixed-size records that
 * IoLogRecord encodes at the offsets in iolog_record. OpenIoLog must succeed before logging, since
 * it opens the file and loads the count. Append uses that count to place each record and rewrite
 * the header. The Log methods fill the shared m_record under m_logLock. ZeroIoLog and ExportIoLog
 * switch logging settings off while they recreate or read the file.
 */
#include "guard/iolog.h"

#include <cstdio>
#include <cstring>

#include "guard/captions.h"
#include "guard/guardtime.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace qv::guard {

// ExportIoLog's message repeats this path as literal text, so the two must change together.
const char16_t kIoLogExportPath[] = u"\\Temp\\SWFileIOLog.txt";

namespace {

constexpr size_t kMaxExportPathBytes = 259;

// The path in 8-bit text, cut on a character boundary so that it fits 260 bytes with its end.
std::string ExportPath(const char16_t* field) {
    std::string s = text::Utf16ToUtf8({field, text::FieldLength(field, kPathField)});
    if (s.size() > kMaxExportPathBytes) {
        // Backs the cut off UTF-8 continuation bytes (10xxxxxx), so the byte at cut begins the
        // first dropped character and no character is split.
        size_t cut = kMaxExportPathBytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

std::string SizeLine(int32_t size) {
    // Example: size 2048 prints 2048 bytes / 2.00 Kbytes.
    return text::FormatA("   %ld bytes / %.02f Kbytes \n", static_cast<long>(size),
                         size * (1.0 / 1024));
}

std::string TimeLine(uint64_t fileTime) {
    return "   " + GuardTimeTextA(fileTime) + "\n";
}

}  // namespace

// Renders one record as separator, typed header with the logged time, separator, path, then the
// fields its type carries. An unknown type yields an empty string, so it adds nothing to an
// export.
std::string ExportBlock(const IoLogRecord& r) {
    static const char kSeparator[] = "* ------------------------------------------------- *\n";
    const char* header = nullptr;
    switch (r.Type) {
        case kIoFileCreated:
            header = "[%s] FILE CREATED:\n";
            break;
        case kIoFileDeleted:
            header = "[%s] FILE DELETED:\n";
            break;
        case kIoFileSizeChanged:
            header = "[%s] FILE SIZE CHANGED:\n";
            break;
        case kIoFileTimeChanged:
            header = "[%s] FILE TIME CHANGED:\n";
            break;
        default:
            return {};
    }
    const std::string t = GuardTimeTextA(r.Year, r.Month, r.Day, r.Hour, r.Minute, r.Second);
    std::string out = kSeparator;
    out += text::FormatA(header, t.c_str());
    out += kSeparator;
    out += "File Path:\n   " + ExportPath(r.Path) + "\n";
    switch (r.Type) {
        case kIoFileCreated:
            out += "File Size:\n" + SizeLine(r.Size);
            // Created, size-changed and time-changed records pass the stored time through
            // UtcToLocal. Deleted records and the old time of a time change hold the snapshot's
            // FileTime and print as stored.
            out += "File Time:\n" + TimeLine(time::UtcToLocal(r.Time));
            break;
        case kIoFileDeleted:
            out += "File Size:\n" + SizeLine(r.Size);
            out += "File Time:\n" + TimeLine(r.Time);
            break;
        case kIoFileSizeChanged:
            out += "New File Size:\n" + SizeLine(r.Size);
            out += "Old File Size:\n" + SizeLine(r.OldSize);
            out += "File Time:\n" + TimeLine(time::UtcToLocal(r.Time));
            break;
        case kIoFileTimeChanged:
            out += "File Size:\n" + SizeLine(r.Size);
            out += "New File Time:\n" + TimeLine(time::UtcToLocal(r.Time));
            out += "Old File Time:\n" + TimeLine(r.OldTime);
            break;
    }
    return out;
}

// Each field goes to its fixed offset from iolog_record; bytes no field covers stay zero.
std::array<uint8_t, kIoLogRecordSize> IoLogRecord::Encode() const {
    std::array<uint8_t, kIoLogRecordSize> b{};
    namespace at = iolog_record;
    bytes::PutU32(&b[at::kType], Type);
    // The date fields fill consecutive 4-byte slots from kWhen in year, month, day, hour, minute,
    // second order, and Decode reads them back in that order.
    const int32_t when[at::kWhenFields] = {Year, Month, Day, Hour, Minute, Second};
    for (size_t i = 0; i < at::kWhenFields; ++i)
        bytes::PutU32(&b[at::kWhen + 4 * i], static_cast<uint32_t>(when[i]));
    bytes::PutUnits(&b[at::kPath], Path, kPathField);
    bytes::PutU32(&b[at::kSize], static_cast<uint32_t>(Size));
    bytes::PutU32(&b[at::kOldSize], static_cast<uint32_t>(OldSize));
    bytes::PutU64(&b[at::kTime], Time);
    bytes::PutU64(&b[at::kOldTime], OldTime);
    return b;
}

IoLogRecord IoLogRecord::Decode(const uint8_t* bytes, size_t size) {
    std::array<uint8_t, kIoLogRecordSize> b{};
    // At most one record is copied, and short input leaves the rest zero, so a truncated read
    // decodes with zero fields instead of reading past the buffer.
    std::memcpy(b.data(), bytes, std::min(size, kIoLogRecordSize));
    IoLogRecord r;
    namespace at = iolog_record;
    r.Type = bytes::GetU32(&b[at::kType]);
    int32_t* when[at::kWhenFields] = {&r.Year, &r.Month, &r.Day, &r.Hour, &r.Minute, &r.Second};
    for (size_t i = 0; i < at::kWhenFields; ++i)
        *when[i] = static_cast<int32_t>(bytes::GetU32(&b[at::kWhen + 4 * i]));
    bytes::GetUnits(&b[at::kPath], r.Path, kPathField);
    // Forces a terminator into the last path unit whatever the bytes held.
    r.Path[kPathField - 1] = u'\0';
    r.Size = static_cast<int32_t>(bytes::GetU32(&b[at::kSize]));
    r.OldSize = static_cast<int32_t>(bytes::GetU32(&b[at::kOldSize]));
    r.Time = bytes::GetU64(&b[at::kTime]);
    r.OldTime = bytes::GetU64(&b[at::kOldTime]);
    return r;
}

CIoLog::CIoLog(CFileSnapshot& snapshot, CGuardSettings& settings, OwnerWindow ownerWindow,
               Clock clock)
    : m_snapshot(snapshot),
      m_settings(settings),
      m_ownerWindow(std::move(ownerWindow)),
      m_clock(clock ? std::move(clock) : Clock(time::LocalNow)) {}

CIoLog::~CIoLog() = default;

ui::WindowHandle CIoLog::Owner() const {
    return m_ownerWindow ? m_ownerWindow() : 0;
}

std::u16string CIoLog::Path() const {
    std::lock_guard lock(m_logLock);
    return m_strPath;
}

bool CIoLog::OpenIoLog(std::u16string_view installFolder) {
    std::lock_guard lock(m_logLock);
    // The path is stored and given to the snapshot even if opening then fails, so Path and
    // ZeroIoLog still see it.
    m_strPath = std::u16string(installFolder) + kIoLogFileName;
    m_snapshot.SetIoLogPath(m_strPath);
    // A path that does not fit the platform's path field names no file the guard could keep.
    if (m_strPath.size() >= kPathField) return false;
    Result<files::File> opened = files::File::Open(m_strPath, files::OpenMode::ReadWriteCreate);
    if (!opened) return false;
    m_file = std::move(opened).value();
    // IoLogRecordCount takes m_logLock again on this thread, so that lock must allow re-entry. A
    // new file or one shorter than the header counts zero.
    m_dwCount = IoLogRecordCount();
    // Every write seeks to its record first: where the file stands in between matters to none.
    (void)m_file->SeekEnd();
    return true;
}

void CIoLog::CloseIoLog() {
    std::lock_guard lock(m_logLock);
    if (m_file) {
        (void)m_file->Flush();  // each record reached the system when it was written
        m_file.reset();
    }
}

uint32_t CIoLog::IoLogRecordCount() {
    std::lock_guard lock(m_logLock);
    if (!m_file) return 0;
    uint8_t header[kIoLogHeaderSize] = {};
    uint32_t count = 0;
    // Zero from a short or unreadable file makes the next Append rewrite the header at offset
    // zero.
    if (m_file->Size().value_or(0) >= static_cast<int64_t>(kIoLogHeaderSize) && m_file->Seek(0) &&
        m_file->Read(header, sizeof header).value_or(0) == sizeof header)
        count = bytes::GetU32(header);
    (void)m_file->SeekEnd();  // as in OpenIoLog
    return count;
}

void CIoLog::StartRecord(uint32_t type) {
    // Every field is reset, so types that leave OldSize or OldTime unset store zero.
    m_record = IoLogRecord{};
    const time::SystemTime now = m_clock();
    m_record.Type = type;
    m_record.Year = now.year;
    m_record.Month = now.month;
    m_record.Day = now.day;
    m_record.Hour = now.hour;
    m_record.Minute = now.minute;
    m_record.Second = now.second;
}

bool CIoLog::LogFileCreated(const files::FindData& entry, std::u16string_view folder) {
    std::lock_guard lock(m_logLock);
    StartRecord(kIoFileCreated);
    std::u16string path(folder);
    // A backslash is added only when the folder lacks one, so an empty folder gives a path that
    // starts with a backslash.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += entry.name;
    text::CopyToField(m_record.Path, kPathField, path);
    m_record.Size = static_cast<int32_t>(entry.size);
    m_record.Time = entry.fileTime;
    return Append();
}

bool CIoLog::LogFileDeleted(int32_t record) {
    std::lock_guard lock(m_logLock);
    const FileRecord& r = m_snapshot.Record(record);
    StartRecord(kIoFileDeleted);
    text::CopyToField(m_record.Path, kPathField, r.PathView());
    m_record.Size = static_cast<int32_t>(r.FileSize);
    m_record.Time = r.FileTime;
    return Append();
}

bool CIoLog::LogSizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) {
    std::lock_guard lock(m_logLock);
    // The snapshot record still holds the values before the change, which become the old fields,
    // so the caller must log before updating the snapshot.
    const FileRecord& r = m_snapshot.Record(record);
    StartRecord(kIoFileSizeChanged);
    text::CopyToField(m_record.Path, kPathField, r.PathView());
    m_record.Size = static_cast<int32_t>(newSize);
    m_record.OldSize = static_cast<int32_t>(r.FileSize);
    m_record.Time = newTime;
    m_record.OldTime = r.FileTime;
    return Append();
}

bool CIoLog::LogTimeChanged(int32_t record, uint64_t newTime) {
    std::lock_guard lock(m_logLock);
    const FileRecord& r = m_snapshot.Record(record);
    StartRecord(kIoFileTimeChanged);
    text::CopyToField(m_record.Path, kPathField, r.PathView());
    m_record.Size = static_cast<int32_t>(r.FileSize);
    m_record.Time = newTime;
    m_record.OldTime = r.FileTime;
    return Append();
}

bool CIoLog::Append() {
    // At the limit nothing is written, the count stays unchanged, and the user is asked to export
    // and zero the log.
    if (m_dwCount >= kIoLogMaxRecords) {
        ui::MessageBox(Owner(),
                       text::Format("Record can not be inserted!\nLog I/O File is very big (%ld "
                                    "records).\nPlease open SentryWatch Settings, export I/O Log "
                                    "to text and zero it.\n",
                                    static_cast<long>(m_dwCount)),
                       kGuardCaption, ui::MB_OK | ui::MB_ICONEXCLAMATION);
        return false;
    }
    // With no open file, whether OpenIoLog has not succeeded or CloseIoLog ran, the record is
    // dropped.
    if (!m_file) return false;
    uint8_t header[kIoLogHeaderSize] = {};
    // Records go where the count says, so a file that lost its end is never written out of step.
    if (m_dwCount == 0 && !(m_file->Seek(0) && m_file->Write(header, sizeof header))) return false;
    const auto bytes = m_record.Encode();
    // Record n starts at the header size plus n record sizes. Example: with count 3 it starts at
    // kIoLogHeaderSize + 3 * kIoLogRecordSize.
    if (!m_file->Seek(static_cast<int64_t>(kIoLogHeaderSize + kIoLogRecordSize * m_dwCount)) ||
        !m_file->Write(bytes.data(), bytes.size()))
        return false;
    // The count rises once the record is on file even if the header rewrite fails, so the next
    // record still goes after it. The result reports only the header write.
    ++m_dwCount;
    bytes::PutU32(header, m_dwCount);
    const bool written = m_file->Seek(0) && m_file->Write(header, sizeof header);
    (void)m_file->SeekEnd();  // as in OpenIoLog
    (void)m_file->Flush();    // the record reached the system; the disk keeps it when it can
    return written;
}

// Returns -1 when the file cannot be recreated, leaving no file open and logging off in the
// settings. On success it returns 0 and restores the earlier logging value.
int CIoLog::ZeroIoLog() {
    std::lock_guard lock(m_logLock);
    const uint32_t logging = m_settings.Get(GuardSetting::LogIOOperations);
    m_settings.Set(GuardSetting::LogIOOperations, 0);
    if (m_file) {
        (void)m_file->Flush();  // the file goes next
        m_file.reset();
    }
    time::Sleep(15);
    // A log that cannot be deleted is emptied by the count below all the same.
    (void)files::DeleteFile(m_strPath);
    time::Sleep(15);
    Result<files::File> opened = files::File::Open(m_strPath, files::OpenMode::ReadWriteCreate);
    if (!opened) return -1;
    m_file = std::move(opened).value();
    m_dwCount = 0;
    (void)m_file->SeekEnd();  // as in OpenIoLog
    m_settings.Set(GuardSetting::LogIOOperations, logging);
    return 0;
}

// Reads up to count records after the log header and writes each as a text block. On any failure
// the partial export is closed and deleted, and the failing status is returned.
Status CIoLog::WriteExport(uint32_t count) {
    Result<files::File> out = files::File::Open(kIoLogExportPath, files::OpenMode::Write);
    if (!out) return out.status();
    const auto put = [&](std::string_view s) { return out->Write(s.data(), s.size()); };
    Status status = put(text::FormatA(
        "SentryWatch I/O Log File\n------------------------\n\nRecord Count : %ld record(s)\n\n",
        static_cast<long>(count)));
    // No log open holds no records; one that cannot be read is no shorter log.
    if (status && m_file) status = m_file->Seek(static_cast<int64_t>(kIoLogHeaderSize));
    uint8_t buffer[kIoLogRecordSize];
    for (uint32_t i = 0; status && m_file && i < count; ++i) {
        // A short read leaves zeros after the bytes read, and Decode sees them as zero fields.
        std::memset(buffer, 0, sizeof buffer);
        const Result<size_t> n = m_file->Read(buffer, sizeof buffer);
        if (!n) {
            status = n.status().Within("read the I/O log");
            break;
        }
        // A count beyond the records the file holds would only give empty blocks.
        if (*n == 0) break;
        // A record of unknown type adds no block but still uses one turn of the loop.
        status = put(ExportBlock(IoLogRecord::Decode(buffer, sizeof buffer)));
    }
    if (status) status = put("\n*** END OF LISTING ***\n");
    if (!status) {
        // Half a listing would pass for the whole log.
        out->Close();
        (void)files::DeleteFile(kIoLogExportPath);
    }
    return status;
}

// Takes the count and writes the export under m_logLock with notification and logging off, then
// restores both settings. The message box is shown outside the lock. Returns whether the export
// succeeded.
bool CIoLog::ExportIoLog() {
    Status status;
    {
        std::lock_guard lock(m_logLock);
        const uint32_t notifying = m_settings.Get(GuardSetting::NotifyOnIOOperations);
        const uint32_t logging = m_settings.Get(GuardSetting::LogIOOperations);
        m_settings.Set(GuardSetting::NotifyOnIOOperations, 0);
        m_settings.Set(GuardSetting::LogIOOperations, 0);
        time::Sleep(15);
        // IoLogRecordCount re-takes m_logLock, as in OpenIoLog, and leaves the file at its end
        // before WriteExport seeks back to the first record.
        status = WriteExport(IoLogRecordCount());
        if (m_file) (void)m_file->SeekEnd();  // as in OpenIoLog
        m_settings.Set(GuardSetting::NotifyOnIOOperations, notifying);
        m_settings.Set(GuardSetting::LogIOOperations, logging);
    }
    const bool ok = status.ok();
    if (!ok) std::fprintf(stderr, "QVGuard: I/O log export: %s\n", status.ToString().c_str());
    if (ok) {
        // The device path alone leaves a user of this host searching: where the file is here.
        const Result<std::string> host = files::HostPathBeneath(kIoLogExportPath);
        // When no host path is found, the message names only the device path.
        const std::string onHost = host ? "\n(on this computer: " + *host + ")" : "";
        ui::MessageBox(Owner(),
                       text::Format("I/O Log File exported to:\n\n\\Temp\\SWFileIOLog.txt%s\n\nYou "
                                    "can transfer it to PC and read it with a text editor.",
                                    onHost.c_str()),
                       kQuestionCaption, ui::MB_OK | ui::MB_ICONINFORMATION);
    } else {
        ui::MessageBox(Owner(), u"An error has occurred during this operation. Aborted !",
                       kQuestionCaption, ui::MB_OK | ui::MB_ICONSTOP);
    }
    return ok;
}

}  // namespace qv::guard
