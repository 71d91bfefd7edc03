// The registry's value decoding from any stored bytes (another process, or a damaged database,
// may have written them): strings, numbers and multi-strings decode, and what decodes encodes to
// data that decodes the same.
#include <string>

#include "fuzz_device.h"
#include "platform/registry.h"

namespace registry = qv::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string s = registry::StringFromData(data, size);
    QVFUZZ_CHECK(s.size() <= size / 2 + 1);
    QVFUZZ_CHECK(s.find(u'\0') == std::u16string::npos);
    const std::vector<uint8_t> sd = registry::StringData(s);
    QVFUZZ_CHECK(registry::StringFromData(sd.data(), sd.size()) == s);

    const uint32_t n = registry::DwordFromData(data, size);
    const std::vector<uint8_t> nd = registry::DwordData(n);
    QVFUZZ_CHECK(registry::DwordFromData(nd.data(), nd.size()) == n);

    const std::vector<std::u16string> strings = registry::MultiStringFromData(data, size);
    for (const auto& one : strings) {
        QVFUZZ_CHECK(!one.empty());
        QVFUZZ_CHECK(one.find(u'\0') == std::u16string::npos);
    }
    const std::optional<std::vector<uint8_t>> md = registry::MultiStringData(strings);
    QVFUZZ_CHECK(md.has_value());
    QVFUZZ_CHECK(registry::MultiStringFromData(md->data(), md->size()) == strings);

    const std::u16string name(reinterpret_cast<const char16_t*>(data), size / 2);
    (void)registry::HiveFromName(name);
    return 0;
}
