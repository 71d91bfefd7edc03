// The payload of a compiled-matcher cache, written and read piece by piece and hashed as it goes,
// so that neither side ever holds a second copy of a large table. Fields are little-endian.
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
    void Bytes(const std::vector<uint8_t>& bytes) {
        U64(bytes.size());
        Put(bytes.data(), bytes.size());
    }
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

class CPayloadReader {
public:
    // Reads up to `length` bytes; fewer only at the end, negative on failure.
    using Source = std::function<int64_t(uint8_t* bytes, size_t length)>;
    CPayloadReader(Source source, uint64_t length);
    ~CPayloadReader();
    CPayloadReader(const CPayloadReader&) = delete;
    CPayloadReader& operator=(const CPayloadReader&) = delete;

    // False (and every later call false) once the payload runs short or the source fails.
    bool Get(void* bytes, size_t length);
    uint32_t U32();
    uint64_t U64();
    // A count of at most what the rest of the payload can hold, then the elements.
    template <class T, class A, class Decode>
    bool Array(std::vector<T, A>& items, size_t width, Decode decode) {
        const uint64_t count = U64();
        if (!m_bOk || count > Remaining() / width) return Fail();
        items.resize(count);
        if constexpr (std::is_trivially_copyable_v<T>) {
            // Elements as wide as their encoding are read straight into place, then decoded
            // where they lie: a large table is read with one call and never copied.
            if (width == sizeof(T)) {
                auto* raw = reinterpret_cast<uint8_t*>(items.data());
                if (!Get(raw, count * width)) return false;
                for (size_t k = 0; k < count; ++k) items[k] = decode(raw + k * width);
                return true;
            }
        }
        uint8_t chunk[4096];
        const size_t perChunk = sizeof chunk / width;
        for (size_t at = 0; at < count;) {
            const size_t n = std::min<size_t>(perChunk, count - at);
            if (!Get(chunk, n * width)) return false;
            for (size_t k = 0; k < n; ++k) items[at + k] = decode(chunk + k * width);
            at += n;
        }
        return true;
    }
    bool Bytes(std::vector<uint8_t>& bytes) {
        const uint64_t count = U64();
        if (!m_bOk || count > Remaining()) return Fail();
        bytes.resize(count);
        return Get(bytes.data(), count);
    }
    bool Ok() const { return m_bOk; }
    uint64_t Remaining() const { return m_uLength - m_uRead; }
    // True when the whole payload was read and its hash is `hash`.
    bool Finish(uint64_t hash);

private:
    bool Fail() {
        m_bOk = false;
        return false;
    }

    Source m_source;
    XXH3_state_t* m_pState;
    uint64_t m_uLength;
    uint64_t m_uRead = 0;
    bool m_bOk = true;
};

}  // namespace qv::engine
