/*
 * Checks the scanner service's command line from both sides, and the names derived from its port
 * and root. Hand-written lines pin how ParseCommandLine finds each switch: by its text anywhere in
 * the line, with the port cut at four digits or the first non-digit, the root between brackets,
 * and the quarantine running to the line's end. Lines from BuildCommandLine are then parsed back,
 * which requires every value to survive the round trip.
 */
#include "installation/service_contract.h"

#include <gtest/gtest.h>

#include "platform/text.h"

using qv::scanner::BuildCommandLine;
using qv::scanner::ParseCommandLine;

TEST(ScannerCommandLine, SwitchesAreFoundByTheirText) {
    // A switch that is absent leaves its default: port 3333 and an empty root and quarantine.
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
    // The start switch is found even inside the quarantine's text, as the case with "-kt6271"
    // after the quarantine shows.
    for (const auto& c : cases) {
        const auto o = ParseCommandLine(c.line);
        const std::string what = qv::text::Utf16ToUtf8(c.line);
        EXPECT_EQ(o.hasStartSwitch, c.start) << what;
        EXPECT_EQ(o.port, c.port) << what;
        EXPECT_EQ(o.root, c.root) << what;
        EXPECT_EQ(o.quarantine, c.quarantine) << what;
    }
}

TEST(ScannerCommandLine, WhatTheClientBuildsTheServiceReadsBack) {
    struct Case {
        int port;
        std::u16string root, quarantine;
    } cases[] = {
        {3333, u"\\Quorvantis", u"\\Quorvantis\\_quarantine_"},
        {80, u"\\Program Files\\QV Suite", u"\\Program Files\\QV Suite\\_quarantine_"},
        {9999, u"", u""},
        {4000, u"\\Storage Card\\Sw\u00e4p",
         u"\\q -port=1 x"},  // blanks and switches in the last one
        // Lone surrogates (host names that are not UTF-8) reach the service whole.
        {4001, std::u16string{u'\\', u'a', char16_t(0xDC80), u'b'},
         std::u16string{u'\\', char16_t(0xDCFF)}},
    };
    for (const auto& c : cases) {
        const std::u16string line = BuildCommandLine(c.port, c.root, c.quarantine);
        const auto o = ParseCommandLine(line);
        const std::string what = qv::text::Utf16ToUtf8(line);
        EXPECT_TRUE(o.hasStartSwitch) << what;
        EXPECT_EQ(o.port, c.port) << what;
        EXPECT_EQ(o.root, c.root) << what;
        EXPECT_EQ(o.quarantine, c.quarantine) << what;
    }
    // The exact layout puts the start switch first and the quarantine last, so the quarantine's
    // value may hold blanks and switch-like text.
    EXPECT_EQ(BuildCommandLine(3333, u"\\Suite", u"\\Q"),
              u"-kt6271 -port=3333 -root=[\\Suite] -quarantine=\\Q");
}

TEST(ScannerContract, StopEventAndDatabasePath) {
    EXPECT_EQ(qv::scanner::StopEventName(3333), u"QVFS_3333");
    EXPECT_EQ(qv::scanner::StopEventName(80), u"QVFS_80");
    EXPECT_EQ(qv::scanner::ReadyEventName(3333), u"QVFSReady_3333");
    EXPECT_EQ(qv::scanner::DatabasePath(u"\\Suite"), u"\\Suite\\QVVirusDB.dat");
    EXPECT_EQ(qv::scanner::DatabasePath(u"\\"), u"\\QVVirusDB.dat");
    // An empty root gives an empty path, and a root of a lone backslash gets no second separator.
    EXPECT_EQ(qv::scanner::DatabasePath(u""), u"");
}
