// Device paths and host names from any text: a device path never maps outside the device's file
// system, normalising is idempotent, every host name (any bytes) maps to a device name that leads
// back to it, and a file found by name on the device is the file of that name.
#include <string>

#include "fuzz_device.h"
#include "platform/device.h"
#include "platform/files.h"
#include "platform/text.h"

namespace text = qv::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path& root = qvfuzz::Device();
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The lossless name mapping, both ways.
    const std::u16string wide = text::Utf8ToUtf16(bytes);
    QVFUZZ_CHECK(text::Utf16ToUtf8(wide) == bytes);
    const std::u16string units(reinterpret_cast<const char16_t*>(data), size / 2);
    const std::string narrow = text::Utf16ToUtf8(units);
    QVFUZZ_CHECK(text::Utf16ToUtf8(text::Utf8ToUtf16(narrow)) == narrow);

    // Lexical mapping: clamped at the root, stable.
    for (const std::u16string& path : {wide, units}) {
        const std::u16string norm = qv::device::NormalizePath(path);
        QVFUZZ_CHECK(!norm.empty() && norm[0] == u'\\');
        QVFUZZ_CHECK(qv::device::NormalizePath(norm) == norm);
        QVFUZZ_CHECK(norm.find(u"\\..\\") == std::u16string::npos);
        QVFUZZ_CHECK(norm.size() < 3 || norm.substr(norm.size() - 3) != u"\\..");
        const std::filesystem::path host = qv::device::ToHostPath(path);
        const std::string h = host.lexically_normal().string();
        const std::string fs = (root / "fs").lexically_normal().string();
        QVFUZZ_CHECK(h.compare(0, fs.size(), fs) == 0);
    }

    // A name without separators is one entry of the device: made, found, read, removed.
    if (!bytes.empty() && bytes.size() < 200 && bytes.find('/') == std::string::npos &&
        bytes.find('\0') == std::string::npos && bytes != "." && bytes != "..") {
        const std::u16string name = text::Utf8ToUtf16(bytes);
        if (name.find(u'\\') == std::u16string::npos) {
            const std::u16string path = u"\\" + name;
            QVFUZZ_CHECK(qv::files::WriteAll(path, bytes));
            qv::files::FindData found;
            auto finder = qv::files::Finder::First(u"\\*", found);
            QVFUZZ_CHECK(finder.ok());
            // Listed under its device name: reserved characters travel as private-use ones.
            QVFUZZ_CHECK(found.name == text::HostNameToDevice(bytes));
            QVFUZZ_CHECK(qv::files::ReadAll(path) == bytes);
            QVFUZZ_CHECK(qv::files::DeleteFile(path));
        }
    }

    // A mask matches as the device's searches do, and never throws on any text.
    const size_t half = wide.size() / 2;
    (void)qv::files::MatchMask(wide.substr(0, half), wide.substr(half));
    return 0;
}
