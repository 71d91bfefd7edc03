// The compiled-matcher cache: the built form of a database's matcher, kept beside the database in
// "<database>.cache". It is used only when its key matches the database's bytes, this engine's
// matcher version and the compiling library's version and platform; anything else (a stale,
// damaged, truncated or foreign cache) is rebuilt and written again, atomically. Only `qvdb build
// --cache` creates one where there was none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::engine {

struct MatcherCacheKey {
    uint64_t DatabaseHash = 0;  // XXH3-64 of the database file's bytes
    uint64_t DatabaseSize = 0;
    std::string Build;  // matcher version, library version, platform

    bool operator==(const MatcherCacheKey&) const = default;
};

std::u16string MatcherCachePath(std::u16string_view databasePath);
// This engine's part of the key.
std::string MatcherBuildId();

// The whole cache for a database file's bytes, as a load would write it; nullopt when the
// database has no usable record, so nothing is compiled.
std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes);

std::string EncodeMatcherCache(const MatcherCacheKey& key, std::string_view payload);
// The payload when `bytes` is a whole, undamaged cache made for `key`.
std::optional<std::string_view> DecodeMatcherCache(std::string_view bytes,
                                                   const MatcherCacheKey& key);

}  // namespace qv::engine
