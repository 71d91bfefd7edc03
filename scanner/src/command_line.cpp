/*
 * Reads the service's switches by finding their text anywhere in the command line; any switch that
 * is absent keeps the StartOptions default, such as port 3333.
 */
#include "command_line.h"

namespace qv::scanner {

StartOptions ParseCommandLine(std::u16string_view line) {
    StartOptions o;
    o.hasStartSwitch = line.find(u"-kt6271") != std::u16string_view::npos;
    // Example: "-port=80 -root" reads "80 -" and stops at the space, giving 80; "-port=65535"
    // reads only "6553"; "-port=" with no digit after it gives 0.
    if (size_t p = line.find(u"-port="); p != std::u16string_view::npos) {
        // At most four characters, read as a decimal number up to the first non-digit.
        const std::u16string_view digits = line.substr(p + 6, 4);
        int32_t port = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') break;
            port = port * 10 + (c - u'0');
        }
        o.port = port;
    }
    if (size_t p = line.find(u"-root=["); p != std::u16string_view::npos) {
        const size_t start = p + 7;
        // Without a closing bracket the root runs to the end of the line.
        const size_t end = line.find(u']', start);
        o.root = std::u16string(line.substr(
            start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    }
    // The quarantine folder is everything after the switch to the end of the line, spaces
    // included.
    if (size_t p = line.find(u"-quarantine="); p != std::u16string_view::npos)
        o.quarantine = std::u16string(line.substr(p + 12));
    return o;
}

}  // namespace qv::scanner
