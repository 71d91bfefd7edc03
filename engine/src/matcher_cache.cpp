#include "engine/matcher_cache.h"

#include <hs/hs.h>
#include <xxhash.h>

#include "platform/bytes.h"

namespace qv::engine {

namespace {

constexpr std::string_view kMagic = "QVMCACHE";
// Raised whenever the matcher's built form or its choice of fragments changes.
constexpr uint32_t kMatcherVersion = 2;

// Layout: magic, database hash (8), database size (8), build id length (4), build id,
// payload length (8), payload hash (8), payload.
constexpr size_t kHashOffset = 8;
constexpr size_t kSizeOffset = 16;
constexpr size_t kBuildLengthOffset = 24;
constexpr size_t kBuildOffset = 28;

using bytes::GetU64;

void AppendU64(std::string& out, uint64_t v) {
    uint8_t b[8];
    bytes::PutU64(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

void AppendU32(std::string& out, uint32_t v) {
    uint8_t b[4];
    bytes::PutU32(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace

std::u16string MatcherCachePath(std::u16string_view databasePath) {
    return std::u16string(databasePath) + u".cache";
}

std::string MatcherBuildId() {
    std::string id = "qvmatcher " + std::to_string(kMatcherVersion) + "; hyperscan " + hs_version();
#if defined(__x86_64__)
    id += "; x86_64";
#elif defined(__aarch64__)
    id += "; aarch64";
#else
    id += "; other";
#endif
    id += sizeof(void*) == 8 ? "-64" : "-32";
    return id;
}

std::string EncodeMatcherCache(const MatcherCacheKey& key, std::string_view payload) {
    std::string out(kMagic);
    AppendU64(out, key.DatabaseHash);
    AppendU64(out, key.DatabaseSize);
    AppendU32(out, static_cast<uint32_t>(key.Build.size()));
    out += key.Build;
    AppendU64(out, payload.size());
    AppendU64(out, XXH3_64bits(payload.data(), payload.size()));
    out += payload;
    return out;
}

std::optional<std::string_view> DecodeMatcherCache(std::string_view bytes,
                                                   const MatcherCacheKey& key) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < kBuildOffset || bytes.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    if (GetU64(p + kHashOffset) != key.DatabaseHash || GetU64(p + kSizeOffset) != key.DatabaseSize)
        return std::nullopt;
    const size_t buildLength = bytes::GetU32(p + kBuildLengthOffset);
    if (buildLength != key.Build.size() || bytes.size() - kBuildOffset < buildLength + 16)
        return std::nullopt;
    if (bytes.substr(kBuildOffset, buildLength) != key.Build) return std::nullopt;
    const size_t at = kBuildOffset + buildLength;
    const uint64_t length = GetU64(p + at);
    if (length != bytes.size() - at - 16) return std::nullopt;
    const std::string_view payload = bytes.substr(at + 16);
    if (XXH3_64bits(payload.data(), payload.size()) != GetU64(p + at + 8)) return std::nullopt;
    return payload;
}

}  // namespace qv::engine
