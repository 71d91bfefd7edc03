#include "installation/install_folder.h"

#include <cstring>
#include <optional>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace qv::installation {

namespace {

namespace reg = qv::registry;

// Buffers of the application-key search; a value that does not fit is passed over. Key names
// (at most 255 characters) always fit the search's 1024.
constexpr size_t kValueNameChars = 256;
constexpr size_t kValueDataBytes = 4096;

std::optional<std::u16string> FromCurrentUser() {
    reg::Key key;
    if (!reg::OpenKey(reg::Key::Root(reg::Hive::CurrentUser), kProductKey, key).ok())
        return std::nullopt;
    uint8_t data[kUserInstallDirBytes] = {};
    uint32_t size = sizeof data;
    uint32_t type = 0;  // any type is read as text, as the installer may have written it
    if (!reg::QueryValue(key, kInstallDirValue, &type, data, &size).ok() || size == 0)
        return std::nullopt;
    std::u16string text = reg::StringFromData(data, size);
    // An empty text names no folder (the working folders would land in the root); a text that
    // fills the buffer without its terminator is too long.
    if (text.empty() || text.size() >= kUserInstallDirBytes / 2) return std::nullopt;
    return text;
}

bool IsSuiteApplication(const std::u16string& lowerName) {
    return lowerName.find(u"quorvantis") != std::u16string::npos &&
           (lowerName.find(u"antivirus") != std::u16string::npos ||
            lowerName.find(u"anti-virus") != std::u16string::npos);
}

// The name of the first matching application key, lower-cased.
std::optional<std::u16string> FindApplicationKey(const reg::Key& apps) {
    std::u16string name;
    for (uint32_t index = 0; reg::EnumKey(apps, index, name).ok(); ++index) {
        std::u16string lower = qv::text::LowerUtf16(name);
        if (IsSuiteApplication(lower)) return lower;
    }
    return std::nullopt;
}

std::optional<std::u16string> FromApplicationKeys() {
    reg::Key apps;
    if (!reg::OpenKey(reg::Key::Root(reg::Hive::LocalMachine), kApplicationsKey, apps).ok())
        return std::nullopt;
    const std::optional<std::u16string> name = FindApplicationKey(apps);
    if (!name) return std::nullopt;
    reg::Key application;
    const std::u16string path = std::u16string(kApplicationsKey) + u"\\" + *name;
    if (!reg::OpenKey(reg::Key::Root(reg::Hive::LocalMachine), path, application).ok())
        return std::nullopt;
    std::u16string valueName;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    for (uint32_t index = 0; reg::EnumValue(application, index, valueName, &type, &data).ok();
         ++index) {
        if (valueName.size() >= kValueNameChars || data.size() > kValueDataBytes) continue;
        if (type != reg::REG_SZ || valueName != kInstallDirValue) continue;
        // The data need not end in a terminator: read it from a zeroed buffer one unit longer.
        std::vector<uint8_t> terminated(data.size() + 2, 0);
        std::memcpy(terminated.data(), data.data(), data.size());
        std::u16string text = reg::StringFromData(terminated.data(), terminated.size());
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::u16string LookupInstallFolder() {
    if (std::optional<std::u16string> path = FromCurrentUser()) return *path;
    if (std::optional<std::u16string> path = FromApplicationKeys()) return *path;
    return std::u16string(kDefaultInstallFolder);
}

}  // namespace qv::installation
