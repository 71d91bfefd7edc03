// The guard's I/O log records and their text export from any bytes: a damaged record (any type,
// any date fields, any file times, a path without its terminator) exports without overflow, and a
// record encodes back to the bytes it came from. Input: a zone byte (the export converts times to
// local time, so zones far east and west of UTC are tried), then one record.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz_device.h"
#include "guard/iolog.h"

namespace guard = qv::guard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const kZones[] = {"UTC0", "<+14>-14", "<-12>12", "<+0545>-5:45"};
    static int zone = -1;
    if (const int want = data[0] % 4; want != zone) {
        zone = want;
        setenv("TZ", kZones[zone], 1);
        tzset();
    }
    ++data;
    --size;

    const guard::IoLogRecord r = guard::IoLogRecord::Decode(data, size);
    QVFUZZ_CHECK(r.Path[guard::kPathField - 1] == u'\0');
    const auto bytes = r.Encode();
    // Byte for byte, but for the path's last unit, which the reader always terminates.
    uint8_t expected[guard::kIoLogRecordSize] = {};
    std::memcpy(expected, data, std::min(size, guard::kIoLogRecordSize));
    constexpr size_t kLastPathUnit = guard::iolog_record::kPath + 2 * (guard::kPathField - 1);
    expected[kLastPathUnit] = expected[kLastPathUnit + 1] = 0;
    QVFUZZ_CHECK(std::memcmp(bytes.data(), expected, sizeof expected) == 0);

    const std::string block = guard::ExportBlock(r);
    const bool known = r.Type == guard::kIoFileCreated || r.Type == guard::kIoFileDeleted ||
                       r.Type == guard::kIoFileSizeChanged || r.Type == guard::kIoFileTimeChanged;
    QVFUZZ_CHECK(block.empty() != known);
    // The export is one text file: a path cannot end the listing or add a NUL before its end.
    QVFUZZ_CHECK(block.find('\0') == std::string::npos);
    return 0;
}
