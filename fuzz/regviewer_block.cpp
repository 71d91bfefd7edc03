// The registry viewer's shared block and command line, as another process hands them over: the
// block decodes within its eight bytes and encodes back to the same bytes, the 16-bit status the
// starter reads is the low half of the decoded one, and any command line is checked for the start
// switch without reading past its end.
#include <cstring>
#include <string>

#include "fuzz_device.h"
#include "installation/regviewer.h"

namespace rv = qv::regviewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= rv::kBlockSize) {
        const rv::Block block = rv::DecodeBlock(data);
        const auto bytes = rv::EncodeBlock(block);
        QVFUZZ_CHECK(std::memcmp(bytes.data(), data, rv::kBlockSize) == 0);
        QVFUZZ_CHECK(rv::StatusOf(data) == static_cast<uint16_t>(block.status));
    }
    std::u16string line(size / 2, u'\0');
    std::memcpy(line.data(), data, line.size() * 2);
    (void)rv::HasStartSwitch(line);
    return 0;
}
