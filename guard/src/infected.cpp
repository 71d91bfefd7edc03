/*
 * Keeps a fixed-capacity list of infected-file entries, each holding a path, a virus name and a
 * snapshot record number, all guarded by one lock. Entries stay packed in the first m_nCount
 * slots: a removal shifts later entries down and clears the freed last slot. Each method that
 * changes the list calls Changed after releasing the lock. Removals can mark the entry's record
 * deleted in the snapshot.
 */
#include "guard/infected.h"

#include <algorithm>

#include "platform/text.h"

namespace qv::guard {

void CGuardInfectedList::Reset() {
    {
        std::lock_guard lock(m_lock);
        m_entries.fill({});
        m_nCount = 0;
    }
    Changed();
}

bool CGuardInfectedList::AddGuardInfectedEntry(std::u16string_view path,
                                               std::u16string_view virusName,
                                               int32_t recordNumber) {
    GuardInfectedEntry e;
    text::CopyToField(e.VirusName, kVirusNameField, virusName);
    text::CopyToField(e.Path, kPathField, path);
    e.RecordNumber = recordNumber;
    {
        std::lock_guard lock(m_lock);
        // A full list refuses the new entry rather than replacing an older one.
        if (m_nCount == kGuardInfectedCapacity) return false;
        // Duplicates are matched on the whole stored path and virus name fields as copied into the
        // entry. The record number plays no part.
        const auto same = [&](const GuardInfectedEntry& x) {
            return std::equal(x.Path, x.Path + kPathField, e.Path) &&
                   std::equal(x.VirusName, x.VirusName + kVirusNameField, e.VirusName);
        };
        if (std::any_of(m_entries.begin(), m_entries.begin() + m_nCount, same)) return false;
        m_entries[m_nCount++] = e;
    }
    Changed();
    return true;
}

int32_t CGuardInfectedList::GuardInfectedCount() const {
    std::lock_guard lock(m_lock);
    return m_nCount;
}

std::optional<GuardInfectedEntry> CGuardInfectedList::GetGuardInfectedEntry(int32_t index) const {
    std::lock_guard lock(m_lock);
    if (index < 0 || index >= m_nCount) return std::nullopt;
    return m_entries[index];
}

bool CGuardInfectedList::RemoveGuardInfectedEntry(int32_t row) {
    {
        std::lock_guard lock(m_lock);
        if (row < 0 || row >= m_nCount) return false;
        // The record is marked before the shift overwrites this entry.
        m_snapshot.MarkRecordDeleted(m_entries[row].RecordNumber);
        std::move(m_entries.begin() + row + 1, m_entries.begin() + m_nCount,
                  m_entries.begin() + row);
        m_entries[--m_nCount] = {};
    }
    Changed();
    return true;
}

int32_t CGuardInfectedList::RemoveGuardInfectedPath(std::u16string_view path, bool markDeleted) {
    int32_t removed = 0;
    {
        std::lock_guard lock(m_lock);
        // i advances only on a mismatch, because a removal shifts the next entry into slot i.
        for (int32_t i = 0; i < m_nCount;) {
            const GuardInfectedEntry& e = m_entries[i];
            if (std::u16string_view(e.Path, text::FieldLength(e.Path, kPathField)) != path) {
                ++i;
                continue;
            }
            if (markDeleted) m_snapshot.MarkRecordDeleted(e.RecordNumber);
            std::move(m_entries.begin() + i + 1, m_entries.begin() + m_nCount,
                      m_entries.begin() + i);
            m_entries[--m_nCount] = {};
            ++removed;
        }
    }
    if (removed) Changed();
    return removed;
}

}  // namespace qv::guard
