// The guard's list of infected files: 16 entries, read and shortened by the main dialog.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "guard/snapshot.h"

namespace qv::guard {

constexpr size_t kVirusNameField = 64;
constexpr int32_t kGuardInfectedCapacity = 16;

struct GuardInfectedEntry {
    char16_t VirusName[kVirusNameField] = {};
    char16_t Path[kPathField] = {};
    int32_t RecordNumber = 0;
};

class CGuardInfectedList {
public:
    explicit CGuardInfectedList(CFileSnapshot& snapshot) : m_snapshot(snapshot) {}
    // Called after every change of the count, without the list's lock held, on the thread that
    // changed it. Set before any thread uses the list.
    void SetChangeHandler(std::function<void()> handler) { m_onChange = std::move(handler); }

    void Reset();
    // False when the list is full or holds the same path with the same virus already.
    bool AddGuardInfectedEntry(std::u16string_view path, std::u16string_view virusName,
                               int32_t recordNumber);
    int32_t GuardInfectedCount() const;
    std::optional<GuardInfectedEntry> GetGuardInfectedEntry(int32_t index) const;
    // After the user deleted the file: its snapshot record is marked deleted and the later
    // entries move up. False for a row that is not in the list.
    bool RemoveGuardInfectedEntry(int32_t row);
    // Every entry of that path, found by its path because rows move when the list changes under
    // a dialog; `markDeleted` marks their snapshot records as RemoveGuardInfectedEntry does.
    // Returns how many went.
    int32_t RemoveGuardInfectedPath(std::u16string_view path, bool markDeleted);

private:
    void Changed() const {
        if (m_onChange) m_onChange();
    }

    CFileSnapshot& m_snapshot;
    std::function<void()> m_onChange;
    mutable std::mutex m_lock;  // taken before the snapshot's lock
    std::array<GuardInfectedEntry, kGuardInfectedCapacity> m_entries{};
    int32_t m_nCount = 0;
};

}  // namespace qv::guard
