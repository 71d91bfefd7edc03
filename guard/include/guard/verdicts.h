// What the guard's scans remember of the files they read, within one run and never on disk: a
// clean verdict per file version under the loaded database, so that a background round does not
// read unchanged files again, and the version of each infected file last reported, so that a
// file is reported once per version.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/clean_verdicts.h"
#include "platform/identity.h"

namespace qv::guard {

// The loaded database's bytes, hashed (128 bits).
using DatabaseHash = engine::VerdictKey;
inline DatabaseHash HashDatabase(std::string_view bytes) {
    return engine::HashBytes(bytes);
}

class CScanVerdicts {
public:
    // Another database voids every clean verdict; the same one again keeps them. nullopt: the
    // loaded database is not known for sure, and no clean verdict is kept.
    void SetDatabase(const std::optional<DatabaseHash>& hash) { m_clean.SetKey(hash); }
    bool HoldsClean(std::u16string_view path, const files::FileIdentity& identity) const {
        return m_clean.HoldsClean(path, identity);
    }
    void RecordClean(std::u16string_view path, const files::FileIdentity& identity);
    // A hit on this version of the file: true the first time, when it is to be reported.
    bool FirstReport(std::u16string_view path, const files::FileIdentity& identity);
    // The file is gone (deleted, moved away): what comes at its path later is new.
    void Forget(std::u16string_view path);
    size_t CleanCount() const { return m_clean.CleanCount(); }

private:
    engine::CCleanVerdicts m_clean;
    mutable std::mutex m_lock;  // guards m_reported
    std::unordered_map<std::u16string, files::FileIdentity> m_reported;
};

}  // namespace qv::guard
