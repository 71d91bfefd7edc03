// The guard's I/O log: a file of at most 1000 fixed 572-byte records of file changes behind a
// 4-byte count, and its plain-text export.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "guard/settings.h"
#include "guard/snapshot.h"
#include "installation/launch.h"
#include "platform/files.h"
#include "platform/time.h"
#include "platform/ui.h"

namespace qv::guard {

constexpr size_t kIoLogHeaderSize = 4;
constexpr size_t kIoLogRecordSize = 572;
// Where each field of a record sits, little-endian, both directions reading these.
namespace iolog_record {
constexpr size_t kType = 0;
constexpr size_t kWhen = kType + 4;  // year, month, day, hour, minute, second: 32 bits each
constexpr size_t kWhenFields = 6;
constexpr size_t kPath = kWhen + 4 * kWhenFields;
constexpr size_t kSize = kPath + 2 * kPathField;
constexpr size_t kOldSize = kSize + 4;
constexpr size_t kTime = kOldSize + 4;
constexpr size_t kOldTime = kTime + 8;
static_assert(kPath == 28 && kSize == 548);
static_assert(kOldTime + 8 == kIoLogRecordSize);
}  // namespace iolog_record
constexpr uint32_t kIoLogMaxRecords = 1000;
// "\SWInfoIO.log", after the install folder; the installer hooks delete it.
inline constexpr const char16_t* kIoLogFileName = installation::kGuardLogFile;
extern const char16_t kIoLogExportPath[];  // "\Temp\SWFileIOLog.txt"

enum IoLogType : uint32_t {
    kIoFileCreated = 1,
    kIoFileDeleted = 2,
    kIoFileSizeChanged = 4,
    kIoFileTimeChanged = 8,
};

struct IoLogRecord {
    uint32_t Type = 0;
    int32_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    char16_t Path[kPathField] = {};
    int32_t Size = 0;
    int32_t OldSize = 0;
    uint64_t Time = 0;
    uint64_t OldTime = 0;

    std::array<uint8_t, kIoLogRecordSize> Encode() const;
    // Missing bytes count as zero.
    static IoLogRecord Decode(const uint8_t* bytes, size_t size);
};

// The record's block of the text export; empty for a type the log never writes.
std::string ExportBlock(const IoLogRecord& record);

class CIoLog final : public IChangeLog {
public:
    using Clock = std::function<time::SystemTime()>;
    using OwnerWindow = std::function<ui::WindowHandle()>;

    // The clock gives the local time of each record (the host's, unless a test sets one); the
    // owner window owns the log's message boxes.
    CIoLog(CFileSnapshot& snapshot, CGuardSettings& settings, OwnerWindow ownerWindow = {},
           Clock clock = {});
    ~CIoLog() override;

    // False when the file cannot be opened or created: the guard runs on without a log.
    bool OpenIoLog(std::u16string_view installFolder);
    void CloseIoLog();
    uint32_t IoLogRecordCount();

    bool LogFileCreated(const files::FindData& entry, std::u16string_view folder) override;
    bool LogFileDeleted(int32_t record) override;
    bool LogSizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) override;
    bool LogTimeChanged(int32_t record, uint64_t newTime) override;

    // 0, or -1 when the file cannot be opened again (logging then stays off).
    int ZeroIoLog();
    // Writes the listing and shows its result; returns whether it was written.
    bool ExportIoLog();

    std::u16string Path() const;

private:
    // The listing of `count` records into the export file; a failure leaves no file.
    Status WriteExport(uint32_t count);
    void StartRecord(uint32_t type);
    bool Append();
    ui::WindowHandle Owner() const;

    CFileSnapshot& m_snapshot;
    CGuardSettings& m_settings;
    OwnerWindow m_ownerWindow;
    Clock m_clock;
    mutable std::recursive_mutex m_logLock;  // its holder may take it again
    std::optional<files::File> m_file;
    std::u16string m_strPath;
    uint32_t m_dwCount = 0;
    IoLogRecord m_record;
};

}  // namespace qv::guard
