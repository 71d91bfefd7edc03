#include "engine/matcher_cache.h"

#include <hs/hs.h>
#include <xxhash.h>

#include "platform/bytes.h"

namespace qv::engine {

namespace {

constexpr std::string_view kMagic = "QVMCACHE";
// Raised whenever the cache's payload, the matcher's built form or its choice of anchors and
// fragments changes.
constexpr uint32_t kMatcherVersion = 6;

constexpr size_t kHashOffset = 8;
constexpr size_t kSizeOffset = 16;
constexpr size_t kBuildLengthOffset = 24;
constexpr size_t kBuildOffset = 28;
constexpr size_t kTrailerLengthOffset = 0;
constexpr size_t kTrailerHashOffset = 8;
static_assert(kMatcherCacheTrailerSize == kTrailerHashOffset + 8);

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

std::string EncodeMatcherCacheHeader(const MatcherCacheKey& key) {
    std::string out(kBuildOffset + key.Build.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    out.replace(0, kMagic.size(), kMagic);
    bytes::PutU64(p + kHashOffset, key.DatabaseHash);
    bytes::PutU64(p + kSizeOffset, key.DatabaseSize);
    bytes::PutU32(p + kBuildLengthOffset, static_cast<uint32_t>(key.Build.size()));
    out.replace(kBuildOffset, key.Build.size(), key.Build);
    return out;
}

std::string EncodeMatcherCacheTrailer(uint64_t payloadLength, uint64_t payloadHash) {
    std::string out(kMatcherCacheTrailerSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    bytes::PutU64(p + kTrailerLengthOffset, payloadLength);
    bytes::PutU64(p + kTrailerHashOffset, payloadHash);
    return out;
}

MatcherCacheTrailer DecodeMatcherCacheTrailer(const uint8_t* bytes) {
    return {bytes::GetU64(bytes + kTrailerLengthOffset), bytes::GetU64(bytes + kTrailerHashOffset)};
}

std::string EncodeMatcherCache(const MatcherCacheKey& key, std::string_view payload) {
    std::string out = EncodeMatcherCacheHeader(key);
    out += payload;
    out += EncodeMatcherCacheTrailer(payload.size(), XXH3_64bits(payload.data(), payload.size()));
    return out;
}

Result<std::string_view> DecodeMatcherCache(std::string_view bytes, const MatcherCacheKey& key) {
    const std::string header = EncodeMatcherCacheHeader(key);
    if (bytes.size() < header.size() + kMatcherCacheTrailerSize)
        return Status::Corruption("trailer beyond the cache's end");
    if (bytes.substr(0, header.size()) != header)
        return Status(Status::Kind::kNotFound, 0, "made for another key");
    const std::string_view payload =
        bytes.substr(header.size(), bytes.size() - header.size() - kMatcherCacheTrailerSize);
    const MatcherCacheTrailer trailer = DecodeMatcherCacheTrailer(
        reinterpret_cast<const uint8_t*>(bytes.data()) + header.size() + payload.size());
    if (trailer.PayloadLength != payload.size())
        return Status::Corruption("payload length in the trailer differs from the file's");
    if (trailer.PayloadHash != XXH3_64bits(payload.data(), payload.size()))
        return Status::Corruption("payload hash differs from the trailer's");
    return payload;
}

}  // namespace qv::engine
