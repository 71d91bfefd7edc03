// The payload of a compiled-matcher cache, written piece by piece and hashed as it goes, so that
// the writer never holds a second copy of a large table, and read in place. Fields are
// little-endian.
#pragma once

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/bytes.h"

namespace qv::engine {

constexpr size_t kPayloadAlignment = 8;

class CPayloadWriter {
public:
    // Takes each full piece; false stops the writing.
    using Sink = std::function<bool(const uint8_t* bytes, size_t length)>;
    explicit CPayloadWriter(Sink sink);
    ~CPayloadWriter();
    CPayloadWriter(const CPayloadWriter&) = delete;
    CPayloadWriter& operator=(const CPayloadWriter&) = delete;

    void Put(const void* bytes, size_t length);
    void U32(uint32_t v);
    void U64(uint64_t v);
    // The count, then each element in `width` bytes.
    template <class T, class A, class Encode>
    void Array(const std::vector<T, A>& items, size_t width, Encode encode) {
        U64(items.size());
        uint8_t element[32];
        for (const T& item : items) {
            encode(element, item);
            Put(element, width);
        }
    }
    void Bytes(const std::vector<uint8_t>& bytes) { Bytes(bytes.data(), bytes.size()); }
    void Bytes(const uint8_t* bytes, size_t length) {
        U64(length);
        Put(bytes, length);
    }
    // Zero bytes up to the next multiple of kPayloadAlignment: a table read in place then lies
    // on its natural boundary.
    void Align();
    // Hands over what is left; false when any piece could not be written.
    bool Finish();
    uint64_t Length() const { return m_uLength; }
    uint64_t Hash() const { return XXH3_64bits_digest(m_pState); }

private:
    void Flush();

    Sink m_sink;
    std::vector<uint8_t> m_vBuffer;
    XXH3_state_t* m_pState;
    uint64_t m_uLength = 0;
    bool m_bOk = true;
};

// A payload held whole in memory (its hash already checked), read in place: large tables are
// handed out as where their bytes lie, never copied.
class CPayloadReader {
public:
    CPayloadReader(const uint8_t* bytes, size_t length) : m_pBytes(bytes), m_uLength(length) {}

    // nullptr (and every later call failing) once the payload runs short.
    const uint8_t* Take(size_t length);
    uint32_t U32();
    uint64_t U64();
    // Skips the padding CPayloadWriter::Align wrote.
    void Align();
    // A count of at most what the rest of the payload can hold, then where its `width`-byte
    // elements lie.
    const uint8_t* Elements(size_t width, size_t& count);
    // A small array decoded into `items`.
    template <class T, class A, class Decode>
    bool Array(std::vector<T, A>& items, size_t width, Decode decode) {
        size_t count = 0;
        const uint8_t* p = Elements(width, count);
        if (p == nullptr) return false;
        items.resize(count);
        for (size_t k = 0; k < count; ++k) items[k] = decode(p + k * width);
        return true;
    }
    bool Bytes(std::vector<uint8_t>& bytes) {
        size_t count = 0;
        const uint8_t* p = Elements(1, count);
        if (p == nullptr) return false;
        bytes.assign(p, p + count);
        return true;
    }
    bool Ok() const { return m_bOk; }
    uint64_t Remaining() const { return m_uLength - m_uRead; }

private:
    bool Fail() {
        m_bOk = false;
        return false;
    }

    const uint8_t* m_pBytes;
    uint64_t m_uLength;
    uint64_t m_uRead = 0;
    bool m_bOk = true;
};

}  // namespace qv::engine
