// The compiled-matcher cache: the built form of a database, kept beside it in "<database>.cache":
// the records as the scan keeps them and the tables that find them. It is used only when its key
// matches the database's bytes, this engine's matcher version and the compiling library's version
// and platform, and its payload is whole; anything else (a stale, damaged, truncated or foreign
// cache) is rebuilt and written again, atomically. Where there was none, `qvdb build --cache`
// creates one, and so does the scanner service after a compile long enough to be felt (beside the
// database, or in the user's cache folder when that folder cannot be written).
//
// Layout: the header (magic, database hash and size, the build's length and text), the payload,
// then its length and hash (XXH3-64), all little-endian. The payload's length and hash come last
// so that it is written and read in one pass, never held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv::engine {

struct MatcherCacheKey {
    uint64_t DatabaseHash = 0;  // XXH3-64 of the database file's bytes
    uint64_t DatabaseSize = 0;
    std::string Build;  // matcher version, library version, platform

    bool operator==(const MatcherCacheKey&) const = default;
};

constexpr size_t kMatcherCacheTrailerSize = 16;

std::u16string MatcherCachePath(std::u16string_view databasePath);
// This engine's part of the key.
std::string MatcherBuildId();

// The whole cache for a database file's bytes, as a load would write it; nullopt when the
// database has no usable record, so nothing is compiled.
std::optional<std::string> BuildMatcherCache(std::string_view databaseBytes);

// The exact bytes a cache for `key` starts with.
std::string EncodeMatcherCacheHeader(const MatcherCacheKey& key);
std::string EncodeMatcherCacheTrailer(uint64_t payloadLength, uint64_t payloadHash);
struct MatcherCacheTrailer {
    uint64_t PayloadLength = 0;
    uint64_t PayloadHash = 0;
};
MatcherCacheTrailer DecodeMatcherCacheTrailer(const uint8_t* bytes);

// Whole caches in memory, for tools and tests.
std::string EncodeMatcherCache(const MatcherCacheKey& key, std::string_view payload);
// The payload when `bytes` is a whole, undamaged cache made for `key`; else kNotFound for a cache
// made for another key, kCorruption with what is wrong.
[[nodiscard]] Result<std::string_view> DecodeMatcherCache(std::string_view bytes,
                                                          const MatcherCacheKey& key);

}  // namespace qv::engine
