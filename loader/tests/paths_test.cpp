/*
 * Checks how the loader builds paths: UpdateProgramPath puts exactly one separator between the
 * install folder and "_updates_", whether or not the folder ends in one, and both JoinPath and
 * UpdateProgramPath refuse any result longer than kPathChars − 1 characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "loader/loader.h"

namespace {

using qv::loader::JoinPath;
using qv::loader::kPathChars;
using qv::loader::UpdateProgramPath;

TEST(LoaderPaths, UpdateProgramHasOneSeparatorBeforeTheUpdateFolder) {
    struct Case {
        std::u16string install, exec, expected;
    } cases[] = {
        {u"\\Program Files\\QV", u"upd.exe", u"\\Program Files\\QV\\_updates_\\upd.exe"},
        {u"\\Program Files\\QV\\", u"upd.exe", u"\\Program Files\\QV\\_updates_\\upd.exe"},
        {u"\\", u"u.exe", u"\\_updates_\\u.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(UpdateProgramPath(c.install, c.exec), c.expected);
}

TEST(LoaderPaths, APathThatDoesNotFitItsBufferIsRefused) {
    const std::u16string name = u"\\QVGuard.exe";
    const std::u16string fits(kPathChars - 1 - name.size(), u'a');
    EXPECT_EQ(JoinPath(fits, name)->size(), kPathChars - 1);
    EXPECT_FALSE(JoinPath(fits + u"a", name));

    const std::u16string folder = u"\\_updates_\\";
    // Leaves exactly five characters after "\_updates_\" for the program name, so "u.exe" fits and
    // "uu.exe" is one over.
    const std::u16string install(kPathChars - 1 - folder.size() - 5, u'b');
    EXPECT_TRUE(UpdateProgramPath(install, u"u.exe"));
    EXPECT_FALSE(UpdateProgramPath(install, u"uu.exe"));
    EXPECT_FALSE(UpdateProgramPath(std::u16string(kPathChars, u'c'), u""));
}

}  // namespace
