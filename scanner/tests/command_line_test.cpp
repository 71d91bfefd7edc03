/*
 * Runs ParseCommandLine over a table of command lines and compares the start flag, port, root and
 * quarantine it returns with what each case expects.
 */
#include "../src/command_line.h"

#include <gtest/gtest.h>

#include "platform/text.h"

using qv::scanner::ParseCommandLine;

TEST(ScannerCommandLine, SwitchesAreFoundByTheirText) {
    // The table also fixes the defaults: without its switch the port is 3333 and root and
    // quarantine are empty; the port stops at its first non-digit, so 12x4 gives 12, the brackets
    // around the root are dropped, and the quarantine takes the rest of the line.
    struct Case {
        std::u16string line;
        bool start;
        int port;
        std::u16string root, quarantine;
    } cases[] = {
        {u"-kt6271 -port=4000 -root=[\\Suite] -quarantine=\\Suite\\_quarantine_", true, 4000,
         u"\\Suite", u"\\Suite\\_quarantine_"},
        {u"-port=33334 -kt6271", true, 3333, u"", u""},  // four characters at most
        {u"-kt6271 -port=80 -root=[\\x]", true, 80, u"\\x", u""},
        {u"-kt6271 -root=[\\Program Files\\QV Suite] -quarantine=\\Q q\\z", true, 3333,
         u"\\Program Files\\QV Suite", u"\\Q q\\z"},
        {u"-quarantine=\\a -kt6271", true, 3333, u"", u"\\a -kt6271"},  // must be the last switch
        {u"-port=4000", false, 4000, u"", u""},
        {u"", false, 3333, u"", u""},
        {u"-kt6271 -port=12x4", true, 12, u"", u""},
    };
    for (const auto& c : cases) {
        const auto o = ParseCommandLine(c.line);
        const std::string what = qv::text::Utf16ToUtf8(c.line);
        EXPECT_EQ(o.hasStartSwitch, c.start) << what;
        EXPECT_EQ(o.port, c.port) << what;
        EXPECT_EQ(o.root, c.root) << what;
        EXPECT_EQ(o.quarantine, c.quarantine) << what;
    }
}
