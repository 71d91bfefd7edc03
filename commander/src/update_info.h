// The pure pieces of the online updater: the update information file, the update file's name,
// the progress figures and the texts the script reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.h"

namespace qv::commander {

// The information file: one read of at most this many bytes, of which at most kInfoMaxLines lines
// of at most kInfoMaxLineLength characters count.
constexpr size_t kInfoFileMaxBytes = 2048;
constexpr size_t kInfoMaxLines = 25;
constexpr size_t kInfoMaxLineLength = 127;

// Paths on the update server, after its address.
constexpr char kInfoFilePath[] = "/downloads/av/updv27/qvmupdi.dat";
constexpr char kUpdateFolderPath[] = "/downloads/av/updv27/";
// An identifier that does not hold this offers no update.
constexpr char kUpdateIdMark[] = "QVUPD-2.7";

// The download reads the update file in blocks of this size.
constexpr size_t kBlockSize = 2048;

struct UpdateInfo {
    size_t lines = 0;  // lines the text was split into, ignored ones included
    std::optional<std::string> id;
    std::optional<std::string> exec;
};

// The text ends at its first zero byte, as a read into a zeroed buffer does.
UpdateInfo ParseUpdateInfo(std::string_view text);

// Whether the identifier names a real update ("NONE" and any without the mark do not).
bool OffersUpdate(std::string_view id);

// An update file name that stays inside the download folder: no separator, no drive, not "." or
// "..", no control character, not empty.
bool IsPlainFileName(std::u16string_view name);

// The estimate after block k (k >= 1) whose first block took blockMs: blockMs × (total ÷ block
// size − k), never below 0; 0 when no length was announced.
int32_t TimeLeft(uint32_t blockMs, int32_t totalSize, int64_t k);
// bytes × 100 ÷ total; 0 when no length was announced.
int16_t PercentOf(int32_t bytes, int32_t totalSize);

// "%02ldh:%02ldm:%02lds"; "00h:00m:00s" up to 1000 ms.
std::u16string LeftTimeText(int32_t milliseconds);
// "%.2f KB" of bytes ÷ 1024.
std::u16string KilobyteText(int32_t bytes);
// "%.2f" of bytes ÷ 1024.
std::u16string KilobyteNumber(uint32_t bytes);
// "Mar 7, 2003 - 14h:05m".
std::u16string UpdateTimeText(const qv::time::SystemTime& local);

// A string value of exactly `bytes` bytes: the text cut to fit, the rest zero.
std::vector<uint8_t> FixedStringData(std::u16string_view text, size_t bytes);

}  // namespace qv::commander
