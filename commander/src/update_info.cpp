/*
 * Parses the update information file and turns download figures, names and times into the texts
 * the script reads. ParseUpdateInfo cuts the text at its first zero byte or the byte limit, splits
 * it at line feeds and hands each line to TakeLine, which fills one shared UpdateInfo. The other
 * functions are independent conversions.
 */
#include "update_info.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/text.h"

namespace qv::commander {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Every line counts toward the limit, but lines past kInfoMaxLines, lines shorter than 3
// characters and lines starting with '#' set nothing. A key is found anywhere in the line, and a
// later line overwrites an earlier value, so " ID= abc \t" gives "abc".
void TakeLine(std::string_view line, UpdateInfo& info) {
    ++info.lines;
    if (info.lines > kInfoMaxLines) return;
    line = line.substr(0, kInfoMaxLineLength);
    if (line.size() < 3 || line[0] == '#') return;
    if (const size_t p = line.find("ID="); p != std::string_view::npos)
        info.id = std::string(Trim(line.substr(p + 3)));
    if (const size_t p = line.find("EXEC="); p != std::string_view::npos)
        info.exec = std::string(Trim(line.substr(p + 5)));
}

}  // namespace

UpdateInfo ParseUpdateInfo(std::string_view text) {
    text = text.substr(0, std::min(text.find('\0'), kInfoFileMaxBytes));
    UpdateInfo info;
    size_t start = 0;
    for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
        // The character before the line feed goes: the carriage return of a CR LF ending, and
        // the last character of a line that ends in a bare line feed.
        const size_t end = lf > start ? lf - 1 : lf;
        TakeLine(text.substr(start, end - start), info);
        start = lf + 1;
    }
    // A last line with no line feed is taken, and counted, only when it has more than 2
    // characters.
    if (text.size() - start > 2) TakeLine(text.substr(start), info);
    return info;
}

bool OffersUpdate(std::string_view id) {
    return id != "NONE" && id.find(kUpdateIdMark) != std::string_view::npos;
}

bool IsPlainFileName(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c == u'\\' || c == u'/' || c == u':' || c < 0x20 || c == 0x7F;
    });
}

int32_t TimeLeft(uint32_t blockMs, int32_t totalSize, int64_t k) {
    if (totalSize <= 0) return 0;
    // The blocks still to come are multiplied by the first block's time, and the division
    // truncates. With blockMs 40 and totalSize 10240 there are 5 blocks, so after k = 2 the
    // estimate is 40 × 3 = 120 ms.
    const int64_t left = static_cast<int64_t>(blockMs) * (totalSize / int64_t{kBlockSize} - k);
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

int16_t PercentOf(int32_t bytes, int32_t totalSize) {
    if (totalSize <= 0) return 0;
    // Widened first so bytes × 100 cannot overflow; 1024 of 4096 gives 25.
    return static_cast<int16_t>(static_cast<int64_t>(bytes) * 100 / totalSize);
}

std::u16string LeftTimeText(int32_t milliseconds) {
    if (milliseconds <= 1000) return u"00h:00m:00s";
    // 3725000 ms gives 3725 s, 62 min and 1 h, shown as 01h:02m:05s.
    const long seconds = milliseconds / 1000;
    const long minutes = seconds / 60;
    const long hours = minutes / 60;
    return text::Format("%02ldh:%02ldm:%02lds", hours, minutes % 60, seconds % 60);
}

std::u16string KilobyteText(int32_t bytes) {
    return text::Format("%.2f KB", bytes / 1024.0);
}

std::u16string KilobyteNumber(uint32_t bytes) {
    return text::Format("%.2f", bytes / 1024.0);
}

std::u16string UpdateTimeText(const qv::time::SystemTime& local) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // An out-of-range month is clamped, so 0 shows as Jan and 13 as Dec.
    const char* month = kMonths[std::clamp<int>(local.month, 1, 12) - 1];
    return text::Format("%s %d, %d - %02dh:%02dm", month, local.day, local.year, local.hour,
                        local.minute);
}

std::vector<uint8_t> FixedStringData(std::u16string_view text, size_t bytes) {
    std::vector<uint8_t> data(bytes, 0);
    // A text of the full width keeps no terminator; the value's size ends it.
    bytes::PutUnits(data.data(), text.data(), std::min(text.size(), bytes / 2));
    return data;
}

}  // namespace qv::commander
