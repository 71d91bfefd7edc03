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

CPayloadReader::CPayloadReader(Source source, uint64_t length)
    : m_source(std::move(source)), m_pState(XXH3_createState()), m_uLength(length) {
    XXH3_64bits_reset(m_pState);
}

CPayloadReader::~CPayloadReader() {
    XXH3_freeState(m_pState);
}

bool CPayloadReader::Get(void* bytes, size_t length) {
    if (!m_bOk || length > Remaining()) return Fail();
    auto* p = static_cast<uint8_t*>(bytes);
    for (size_t done = 0; done < length;) {
        const int64_t r = m_source(p + done, length - done);
        if (r <= 0) return Fail();
        done += static_cast<size_t>(r);
    }
    XXH3_64bits_update(m_pState, p, length);
    m_uRead += length;
    return true;
}

uint32_t CPayloadReader::U32() {
    uint8_t b[4] = {};
    Get(b, sizeof b);
    return bytes::GetU32(b);
}

uint64_t CPayloadReader::U64() {
    uint8_t b[8] = {};
    Get(b, sizeof b);
    return bytes::GetU64(b);
}

bool CPayloadReader::Finish(uint64_t hash) {
    return m_bOk && m_uRead == m_uLength && XXH3_64bits_digest(m_pState) == hash;
}

}  // namespace qv::engine
