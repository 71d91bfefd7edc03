// The quarantine database: the index of the quarantine folder, one record per quarantined file,
// kept in <install>\QVQrtnDB.dat and rewritten through <install>\QVQrtnDB.tmp. Each operation opens
// and closes the files itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "platform/time.h"
#include "quarantine_record.h"

namespace qv::commander {

// The steps at which a crash would once have lost data; a test stops a child process there.
enum class QdbStep {
    TemporaryWritten,  // the rewritten database is complete beside the old one
    DatabaseReplaced,  // the rewritten database has taken the old one's name
    RestoreMoving,     // a quarantined file is about to go back to its original place
    RestoreMoved,      // it is back; its record is still in the database
};

class CQuarantineDB {
public:
    void SetInstallPath(std::u16string path) { m_sInstallPath = std::move(path); }
    void SetQuarantinePath(std::u16string path) { m_sQuarantinePath = std::move(path); }
    const std::u16string& InstallPath() const { return m_sInstallPath; }
    const std::u16string& QuarantinePath() const { return m_sQuarantinePath; }
    std::u16string DatabasePath() const { return m_sInstallPath + u"\\QVQrtnDB.dat"; }
    std::u16string TemporaryPath() const { return m_sInstallPath + u"\\QVQrtnDB.tmp"; }

    void SetStepHook(std::function<void(QdbStep)> hook) { m_stepHook = std::move(hook); }

    // Records the file that lies in the quarantine folder under the name of `fullPath` and gives
    // it its numbered name. The record written; a failure when nothing was written (an empty
    // path, a path without a backslash or without a file name, a database that cannot be opened
    // or written).
    Result<qdb::QuarantineRecord> Add(std::u16string_view fullPath, std::u16string_view virusName,
                                      const time::SystemTime& now);
    // The record with that identifier; nullopt when there is none or no database. A database
    // that cannot be read is a failure, never an end of the records.
    Result<std::optional<qdb::QuarantineRecord>> Find(int32_t fileId) const;
    // The first identifier, in file order, greater than `lastFileId`; -1 when none is.
    Result<int32_t> NextFileId(int32_t lastFileId) const;
    // Removes the record and its quarantined file; a failure when the database was left as it
    // was.
    Status Delete(int32_t fileId);
    // Moves the file back to its original place, replacing what is there only once the move has
    // succeeded, then removes the record: 1, or 0 when a move failed or the database could not be
    // read (nothing changed). A missing database answers 1.
    int32_t Restore(int32_t fileId);

private:
    std::u16string QuarantinedFile(std::u16string_view name) const {
        return m_sQuarantinePath + u"\\" + std::u16string(name);
    }
    // An add killed after its record was counted but before its file took the numbered name
    // leaves the file under its own name: the next operation gives it that name. `pending` is a
    // name being added now, which is not taken for the earlier one's.
    void FinishInterruptedAdd(std::u16string_view pending = {});
    void Step(QdbStep step) const {
        if (m_stepHook) m_stepHook(step);
    }

    std::u16string m_sInstallPath = u"\\Quorvantis";
    std::u16string m_sQuarantinePath;
    std::function<void(QdbStep)> m_stepHook;
};

}  // namespace qv::commander
