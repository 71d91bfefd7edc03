// Little-endian fields of the suite's byte layouts (files, frames, shared blocks), written and
// read one byte at a time so that the layout never depends on the host.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::bytes {

template <class T>
void PutLe(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class T>
T GetLe(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return v;
}

inline void PutU16(uint8_t* p, uint16_t v) {
    PutLe(p, v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    PutLe(p, v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
    PutLe(p, v);
}
inline uint16_t GetU16(const uint8_t* p) {
    return GetLe<uint16_t>(p);
}
inline uint32_t GetU32(const uint8_t* p) {
    return GetLe<uint32_t>(p);
}
inline uint64_t GetU64(const uint8_t* p) {
    return GetLe<uint64_t>(p);
}

// n UTF-16 code units as they stand, whatever follows a terminator.
inline void PutUnits(uint8_t* p, const char16_t* units, size_t n) {
    for (size_t i = 0; i < n; ++i) PutU16(p + 2 * i, units[i]);
}
inline void GetUnits(const uint8_t* p, char16_t* units, size_t n) {
    for (size_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(GetU16(p + 2 * i));
}

// Text in a field of `chars` code units: cut so that its terminator fits, the rest zero.
inline void PutText(uint8_t* p, size_t chars, std::u16string_view text) {
    const size_t n = std::min(text.size(), chars - 1);
    PutUnits(p, text.data(), n);
    std::memset(p + 2 * n, 0, 2 * (chars - n));
}
// The text of a field up to its terminator (or the whole field when it has none).
inline std::u16string GetText(const uint8_t* p, size_t chars) {
    std::u16string out;
    for (size_t i = 0; i < chars; ++i) {
        const char16_t c = static_cast<char16_t>(GetU16(p + 2 * i));
        if (c == u'\0') break;
        out.push_back(c);
    }
    return out;
}

}  // namespace qv::bytes
