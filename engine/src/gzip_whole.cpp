#include "gzip_whole.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/bytes.h"

namespace qv::engine {

namespace {

// The fixed header: magic, method, flags, time, extra flags, system; the trailer: CRC-32 and the
// unpacked length modulo 2^32.
constexpr size_t kHeaderBytes = 10;
constexpr size_t kFlagsAt = 3;
constexpr size_t kTrailerBytes = 8;
constexpr size_t kLengthFromEnd = 4;
// Flag bits gzip reserves: the streaming reader takes no file that sets one.
constexpr uint8_t kReservedFlags = 0xE0;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread, made once: each file's test may run on any thread of the pool.
libdeflate_decompressor* ThreadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

std::unique_ptr<CWholeGzip> CWholeGzip::Unpack(std::span<const uint8_t> packed, uint64_t maxBytes) {
    if (packed.size() < kHeaderBytes + kTrailerBytes) return nullptr;
    if (packed[0] != 0x1F || packed[1] != 0x8B || packed[2] != 8) return nullptr;
    if ((packed[kFlagsAt] & kReservedFlags) != 0) return nullptr;
    const uint32_t length = bytes::GetU32(packed.data() + packed.size() - kLengthFromEnd);
    // The stream takes a member that unpacks to nothing for a damaged file.
    if (length == 0 || length > maxBytes) return nullptr;
    libdeflate_decompressor* decompressor = ThreadDecompressor();
    if (decompressor == nullptr) return nullptr;
    // Not zeroed: every byte handed out is one the decoder wrote.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[length]);
    if (!out) return nullptr;
    size_t used = 0;
    size_t written = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(
        decompressor, packed.data(), packed.size(), out.get(), length, &used, &written);
    if (r != LIBDEFLATE_SUCCESS || used != packed.size() || written != length) return nullptr;
    return std::unique_ptr<CWholeGzip>(new CWholeGzip(std::move(out), written, packed.size()));
}

CWholeGzip::Step CWholeGzip::Next(Member& member) {
    if (m_bGiven) return Step::End;
    m_bGiven = true;
    member = Member{u"data", true, false};
    return Step::Member;
}

int64_t CWholeGzip::Read(uint8_t* buffer, size_t n) {
    const size_t k = std::min(n, m_nSize - m_nAt);
    std::memcpy(buffer, m_pBytes.get() + m_nAt, k);
    m_nAt += k;
    return static_cast<int64_t>(k);
}

}  // namespace qv::engine
