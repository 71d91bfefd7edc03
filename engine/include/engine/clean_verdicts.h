// Clean verdicts kept within one program's life, never on disk: a file version (device, inode,
// size, times) found clean under one key (the loaded database, and whatever else decides what a
// read finds) need not be read again while both hold. The guard's background rounds and the
// scanner service's virus scans each keep one.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/identity.h"

namespace qv::engine {

// 128 bits naming what decides a verdict.
using VerdictKey = std::array<uint64_t, 2>;
VerdictKey HashBytes(std::string_view bytes);
// `key` with more that decides a verdict mixed in.
VerdictKey MixKey(const VerdictKey& key, std::string_view more);

class CCleanVerdicts {
public:
    // Another key voids every verdict; the same one again keeps them. nullopt: what decides a
    // verdict is not known for sure, and none is kept.
    void SetKey(const std::optional<VerdictKey>& key);
    bool HoldsClean(std::u16string_view path, const files::FileIdentity& identity) const;
    void RecordClean(std::u16string_view path, const files::FileIdentity& identity);
    void Forget(std::u16string_view path);
    size_t CleanCount() const;

private:
    mutable std::mutex m_lock;
    std::optional<VerdictKey> m_key;
    std::unordered_map<uint64_t, files::FileIdentity> m_clean;  // by a hash of the path
};

}  // namespace qv::engine
