// The update information file as the server sends it: parsing any bytes stays within its bounds,
// and an EXEC name the updater would act on never leads out of the download folder.
#include <string>

#include "fuzz_device.h"
#include "platform/text.h"
#include "update_info.h"

namespace commander = qv::commander;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const commander::UpdateInfo info = commander::ParseUpdateInfo(text);
    for (const auto* field : {&info.id, &info.exec}) {
        if (!*field) continue;
        QVFUZZ_CHECK((*field)->size() <= commander::kInfoMaxLineLength);
        QVFUZZ_CHECK((*field)->find('\0') == std::string::npos);
        QVFUZZ_CHECK((*field)->find('\n') == std::string::npos);
    }
    if (info.id) (void)commander::OffersUpdate(*info.id);
    if (info.exec) {
        const std::u16string name = qv::text::Utf8ToUtf16(*info.exec);
        if (commander::IsPlainFileName(name)) {
            QVFUZZ_CHECK(name.find(u'\\') == std::u16string::npos);
            QVFUZZ_CHECK(name.find(u'/') == std::u16string::npos);
            QVFUZZ_CHECK(name != u".." && name != u".");
        }
    }
    return 0;
}
