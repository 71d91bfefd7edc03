// The data of a scan job as the service's engine holds it and as the scanner protocol carries it:
// the request, the counters and one entry of the infected list. The protocol encodes and decodes
// exactly these, so every width is named here once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::engine {

// Widths in UTF-16 code units, the terminator included.
constexpr size_t kPathChars = 260;         // 259 characters and a terminator
constexpr size_t kScanRootChars = 64;      // 63 and a terminator
constexpr size_t kScanMaskChars = 32;      // 31 and a terminator
constexpr size_t kEntryTextChars = 128;    // 127 and a terminator
constexpr size_t kVirusNameChars = 64;     // 63 and a terminator
constexpr size_t kMaxPatternLength = 256;  // bytes
constexpr size_t kInfectedListSize = 1024;

// Bytes of each record on the wire and in the service's list.
constexpr size_t kInt32Bytes = 4;
constexpr size_t kInt16Bytes = 2;
constexpr size_t kScanRootBytes = 2 * kScanRootChars;
constexpr size_t kScanMaskBytes = 2 * kScanMaskChars;
constexpr size_t kPathBytes = 2 * kPathChars;
constexpr size_t kEntryTextBytes = 2 * kEntryTextChars;
constexpr size_t kVirusNameBytes = 2 * kVirusNameChars;

// Root, mask and sub-folders flag: the virus scan request.
constexpr size_t kScanRequestBytes = kScanRootBytes + kScanMaskBytes + kInt32Bytes;
// Then the pattern, its length, the bytes flag, ignore case, text type and a 16-bit pad.
constexpr size_t kSearchRequestBytes =
    kScanRequestBytes + kMaxPatternLength + 3 * kInt32Bytes + 2 * kInt16Bytes;
// Three counters, ScanInProgress and FileBeingScanned.
constexpr size_t kScanCountersBytes = 4 * kInt32Bytes + kPathBytes;
// Index, Path, FileName, Matches, VirusName, VirusId.
constexpr size_t kInfectedEntryBytes =
    kInt32Bytes + 2 * kEntryTextBytes + kInt32Bytes + kVirusNameBytes + kInt32Bytes;

static_assert(kScanRequestBytes == 196);
static_assert(kSearchRequestBytes == 468);
static_assert(kScanCountersBytes == 536);
static_assert(kInfectedEntryBytes == 652);

// A scan request: a virus scan when patternLength is 0, a search scan for 1 to 256.
struct ScanParameters {
    std::u16string root;  // cut to 63 characters
    std::u16string mask;  // cut to 31 characters
    int32_t subFolders = 0;
    std::array<uint8_t, kMaxPatternLength> pattern{};
    int32_t patternLength = 0;
    int32_t bytesFlag = 0;  // the pattern was given as hexadecimal bytes; informational
    int32_t ignoreCase = 0;
    int16_t textType = 0;  // 1: 8-bit text; anything else: UTF-16
    // Hits the job counts but leaves out of its list before listing any: a client whose files
    // did not all fit the list scans again for the rest.
    int32_t firstListed = 0;
};

struct InfectedEntry {
    int32_t Index = 0;
    std::array<char16_t, kEntryTextChars> Path{};  // the folder holding the file
    std::array<char16_t, kEntryTextChars> FileName{};
    int32_t Matches = 0;  // search scan: the pattern count
    std::array<char16_t, kVirusNameChars> VirusName{};
    int32_t VirusId = 0;  // -1 for a search scan

    bool operator==(const InfectedEntry&) const = default;
};

struct ScanCounters {
    int32_t TotalFilesScanned = 0;
    int32_t TotalFoldersScanned = 0;
    int32_t TotalFilesInfected = 0;
    int32_t ScanInProgress = 0;
    std::array<char16_t, kPathChars> FileBeingScanned{};
};

static_assert(sizeof(InfectedEntry{}.Path) == kEntryTextBytes);
static_assert(sizeof(InfectedEntry{}.VirusName) == kVirusNameBytes);
static_assert(sizeof(ScanCounters{}.FileBeingScanned) == kPathBytes);

// The text of a zero-terminated field.
template <size_t N>
std::u16string FieldText(const std::array<char16_t, N>& field) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::u16string(field.data(), n);
}

// Copies text into a field, cut so the terminator always fits.
template <size_t N>
void SetField(std::array<char16_t, N>& field, std::u16string_view text) {
    field.fill(0);
    const size_t n = text.size() < N ? text.size() : N - 1;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
}

}  // namespace qv::engine
