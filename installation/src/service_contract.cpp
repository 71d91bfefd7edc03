/*
 * Builds the scanner service's command line and parses it back into StartOptions. It forms the
 * per-port names of the stop event, the announcement block and the ready event, packs and unpacks
 * the pid and port of that block, and joins a root folder to the database name. The builder's
 * format is what the parser looks for: the root is bracketed so it can hold blanks, and the
 * quarantine comes last because the parser takes everything after its switch.
 */
#include "installation/service_contract.h"

#include "platform/bytes.h"
#include "platform/text.h"

namespace qv::scanner {

namespace {

constexpr std::u16string_view kPortSwitch = u"-port=";
constexpr std::u16string_view kRootSwitch = u"-root=[";
constexpr std::u16string_view kQuarantineSwitch = u"-quarantine=";
constexpr size_t kPortDigits = 4;

}  // namespace

// For example, port 3333, root \A and quarantine \Q give "-kt6271 -port=3333 -root=[\A]
// -quarantine=\Q".
std::u16string BuildCommandLine(int32_t port, std::u16string_view root,
                                std::u16string_view quarantine) {
    // Put together in UTF-16, so every path reaches the service as the client holds it.
    std::u16string line(kStartSwitch);
    line += u' ';
    line += kPortSwitch;
    line += text::Format("%ld", static_cast<long>(port));
    line += u' ';
    line += kRootSwitch;
    line += root;
    line += u"] ";
    line += kQuarantineSwitch;
    line += quarantine;
    return line;
}

StartOptions ParseCommandLine(std::u16string_view line) {
    StartOptions o;
    o.hasStartSwitch = line.find(kStartSwitch) != std::u16string_view::npos;
    if (size_t p = line.find(kPortSwitch); p != std::u16string_view::npos) {
        // At most four characters, read as a decimal number up to the first non-digit.
        const std::u16string_view digits = line.substr(p + kPortSwitch.size(), kPortDigits);
        int32_t port = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') break;
            port = port * 10 + (c - u'0');
        }
        o.port = port;
    }
    if (size_t p = line.find(kRootSwitch); p != std::u16string_view::npos) {
        const size_t start = p + kRootSwitch.size();
        // Without a closing bracket the root runs to the end of the line.
        const size_t end = line.find(u']', start);
        o.root = std::u16string(line.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    }
    if (size_t p = line.find(kQuarantineSwitch); p != std::u16string_view::npos)
        o.quarantine = std::u16string(line.substr(p + kQuarantineSwitch.size()));
    return o;
}

std::u16string StopEventName(int32_t port) {
    // Each port gets its own name, so services on different ports are stopped independently.
    return text::Format("QVFS_%d", static_cast<int>(port));
}

std::u16string ServiceBlockName(int32_t port) {
    return text::Format("QVFSInfo_%d", static_cast<int>(port));
}

std::u16string ReadyEventName(int32_t port) {
    return text::Format("QVFSReady_%d", static_cast<int>(port));
}

std::array<uint8_t, service_block::kSize> EncodeServiceInfo(const ServiceInfo& info) {
    std::array<uint8_t, service_block::kSize> out{};
    // The pid and port are stored as their 32-bit two's-complement patterns, and DecodeServiceInfo
    // casts them back.
    bytes::PutU32(out.data() + service_block::kPid, static_cast<uint32_t>(info.pid));
    bytes::PutU32(out.data() + service_block::kPort, static_cast<uint32_t>(info.port));
    return out;
}

ServiceInfo DecodeServiceInfo(const uint8_t* block) {
    return {static_cast<int32_t>(bytes::GetU32(block + service_block::kPid)),
            static_cast<int32_t>(bytes::GetU32(block + service_block::kPort))};
}

std::u16string DatabasePath(std::u16string_view root) {
    if (root.empty()) return {};
    std::u16string path(root);
    if (path.back() != u'\\') path.push_back(u'\\');
    return path + kDatabaseName;
}

}  // namespace qv::scanner
