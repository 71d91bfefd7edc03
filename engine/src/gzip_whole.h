// A gzip file of a single member unpacked in one call: a whole-buffer decoder is several times
// faster than a stream's, and most .gz files are small. Only a file that is exactly one intact
// member is taken; anything else (several members, bytes after the member, a damaged or cut
// member, one too large) is left to the streaming reader, which then answers as it always did.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "archive_reader.h"

namespace qv::engine {

class CWholeGzip final : public IMemberSource {
public:
    // `packed` is the whole file. Null unless it is one intact gzip member (its checksum and
    // length checked) that unpacks to at most `maxBytes`.
    static std::unique_ptr<CWholeGzip> Unpack(std::span<const uint8_t> packed, uint64_t maxBytes);

    // The one member, as the streaming reader names it, then the end.
    Step Next(Member& member) override;
    int64_t Read(uint8_t* buffer, size_t n) override;
    bool SawEncryption() const override { return false; }
    bool Broken() const override { return false; }
    uint64_t PackedBytes() const override { return m_nPacked; }
    bool Compressed() const override { return true; }

private:
    CWholeGzip(std::unique_ptr<uint8_t[]> bytes, size_t size, uint64_t packed)
        : m_pBytes(std::move(bytes)), m_nSize(size), m_nPacked(packed) {}

    std::unique_ptr<uint8_t[]> m_pBytes;
    size_t m_nSize;
    uint64_t m_nPacked;
    size_t m_nAt = 0;
    bool m_bGiven = false;
};

}  // namespace qv::engine
