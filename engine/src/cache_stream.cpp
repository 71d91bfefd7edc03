/*
 * Streams a cache payload out through a sink in 1 MiB pieces while hashing and counting every
 * byte, and reads one back from memory by moving an offset over it. The writer's hash and length
 * cover every byte put, even after the sink has failed. Finish must be called to hand over the
 * last piece, since the destructor only frees the hash state. On the reader a short read makes
 * every later call fail, so a caller can read a run of fields and check Ok once.
 */
#include "cache_stream.h"

namespace qv::engine {

namespace {

constexpr size_t kWriteBuffer = 1 << 20;

}  // namespace

CPayloadWriter::CPayloadWriter(Sink sink) : m_sink(std::move(sink)), m_pState(XXH3_createState()) {
    m_vBuffer.reserve(kWriteBuffer);
    XXH3_64bits_reset(m_pState);
}

CPayloadWriter::~CPayloadWriter() {
    XXH3_freeState(m_pState);
}

void CPayloadWriter::Put(const void* bytes, size_t length) {
    XXH3_64bits_update(m_pState, bytes, length);
    m_uLength += length;
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        // The buffer is filled only up to its capacity, so the sink gets pieces of exactly 1 MiB
        // and then whatever Finish leaves.
        const size_t n = std::min(length, kWriteBuffer - m_vBuffer.size());
        m_vBuffer.insert(m_vBuffer.end(), p, p + n);
        p += n;
        length -= n;
        if (m_vBuffer.size() == kWriteBuffer) Flush();
    }
}

void CPayloadWriter::U32(uint32_t v) {
    uint8_t b[4];
    bytes::PutU32(b, v);
    Put(b, sizeof b);
}

void CPayloadWriter::U64(uint64_t v) {
    uint8_t b[8];
    bytes::PutU64(b, v);
    Put(b, sizeof b);
}

void CPayloadWriter::Flush() {
    if (m_bOk && !m_vBuffer.empty()) m_bOk = m_sink(m_vBuffer.data(), m_vBuffer.size());
    m_vBuffer.clear();
}

bool CPayloadWriter::Finish() {
    Flush();
    return m_bOk;
}

void CPayloadWriter::Align() {
    static constexpr uint8_t kZeros[kPayloadAlignment] = {};
    // At a length of 13 this puts 3 zeros; at 16 it puts none.
    Put(kZeros, (kPayloadAlignment - m_uLength % kPayloadAlignment) % kPayloadAlignment);
}

const uint8_t* CPayloadReader::Take(size_t length) {
    if (!m_bOk || length > Remaining()) {
        Fail();
        return nullptr;
    }
    const uint8_t* p = m_pBytes + m_uRead;
    m_uRead += length;
    return p;
}

uint32_t CPayloadReader::U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? bytes::GetU32(p) : 0;
}

uint64_t CPayloadReader::U64() {
    const uint8_t* p = Take(8);
    return p != nullptr ? bytes::GetU64(p) : 0;
}

void CPayloadReader::Align() {
    Take((kPayloadAlignment - m_uRead % kPayloadAlignment) % kPayloadAlignment);
}

const uint8_t* CPayloadReader::Elements(size_t width, size_t& count) {
    const uint64_t n = U64();
    // Dividing instead of multiplying keeps a huge count from overflowing: with width 8 and 20
    // bytes left, at most 2 elements fit.
    if (!m_bOk || n > Remaining() / width) {
        Fail();
        return nullptr;
    }
    count = static_cast<size_t>(n);
    return Take(count * width);
}

}  // namespace qv::engine
