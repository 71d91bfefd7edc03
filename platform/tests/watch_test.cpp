// The folder watcher: which device folders it names for which changes, on the device and on
// storage cards, its limit, its end, and the setting that turns it off.
#include "platform/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "qvtest/device.h"

using namespace qv;
using namespace qv::watch;
namespace fs = std::filesystem;

namespace {

// "\a" for a folder, "\a/" for a subtree: one text per change, for plain comparisons.
std::set<std::string> Texts(const std::vector<FolderChange>& changes) {
    // Duplicate names collapse in the set and order is lost, so a folder reported several times
    // counts once.
    std::set<std::string> out;
    for (const auto& c : changes) out.insert(text::Utf16ToUtf8(c.folder) + (c.subtree ? "/" : ""));
    return out;
}

// Everything the watcher says within a short while, gathered until it has been quiet.
struct Gathered {
    std::set<std::string> changes;
    // Set if any Wait answered Everything; it stays set while later waits go on.
    bool everything = false;
    // Set when a Wait answered Failed, which also ends the gathering at once.
    bool failed = false;
};
Gathered Gather(CFolderWatcher& w) {
    Gathered g;
    std::vector<FolderChange> changes;
    // The first wait gives the change 2000 ms to show up; after any answer the wait drops to 200
    // ms. Gathering thus ends after 200 ms of quiet, or after 2000 ms if nothing came at all.
    for (uint32_t wait = 2000;; wait = 200) {
        // The same vector goes to every Wait and is read only once, after the loop.
        const WaitResult r = w.Wait(wait, changes);
        if (r == WaitResult::TimedOut) break;
        if (r == WaitResult::Everything) g.everything = true;
        if (r == WaitResult::Failed) {
            g.failed = true;
            break;
        }
    }
    g.changes = Texts(changes);
    return g;
}

class WatchTest : public ::testing::Test {
protected:
    // Each test starts from \a holding \a\deep and \a\one.txt with "1", plus an empty \b.
    void SetUp() override {
        fs::create_directories(dev.Host("\\a\\deep"));
        fs::create_directories(dev.Host("\\b"));
        std::ofstream(dev.Host("\\a\\one.txt")) << "1";
    }
    // A failed start becomes a test failure carrying its status text, and nullptr lets the caller
    // stop with ASSERT_TRUE.
    std::unique_ptr<CFolderWatcher> Start(WatchOptions options = {}) {
        auto w = CFolderWatcher::Start(options);
        EXPECT_TRUE(w) << w.status().ToString();
        return w ? std::move(w.value()) : nullptr;
    }
    qvtest::TempDevice dev;
};

TEST_F(WatchTest, EachChangeNamesItsFolderAndFoldersThatComeOrGoTheirSubtree) {
    const struct {
        const char* name;
        std::function<void(qvtest::TempDevice&)> change;
        std::set<std::string> expected;
        // When set, the folders beneath it may add what the kernel told before the watcher
        // reached them: `expected` must be among the changes, and nothing outside it.
        const char* within = nullptr;
    } cases[] = {
        {"file created in the root",
         [](auto& d) { std::ofstream(d.Host("\\r.txt")) << "r"; },
         {"\\"}},
        {"file grown",
         [](auto& d) { std::ofstream(d.Host("\\a\\one.txt"), std::ios::app) << "+"; },
         {"\\a"}},
        {"file re-timed",
         [](auto& d) { fs::last_write_time(d.Host("\\a\\one.txt"), fs::file_time_type{}); },
         {"\\a"}},
        {"file deleted", [](auto& d) { fs::remove(d.Host("\\a\\one.txt")); }, {"\\a"}},
        {"file renamed across folders",
         [](auto& d) { fs::rename(d.Host("\\a\\one.txt"), d.Host("\\b\\one.txt")); },
         {"\\a", "\\b"}},
        {"folder tree made at once",
         [](auto& d) {
             fs::create_directories(d.Host("\\b\\new\\inner"));
             std::ofstream(d.Host("\\b\\new\\inner\\x.txt")) << "x";
         },
         {"\\b\\new/"},
         "\\b\\new"},
        {"folder removed",
         [](auto& d) { fs::remove_all(d.Host("\\a")); },
         {"\\a", "\\a\\deep/", "\\a/"}},
        {"folder renamed",
         [](auto& d) { fs::rename(d.Host("\\a"), d.Host("\\c")); },
         {"\\a/", "\\c/"}},
    };
    // Every case gets the SetUp layout again and its own watcher, started before the change, so
    // only that change is seen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // create_directories leaves existing folders alone and the ofstream rewrites one.txt, so
        // repeating SetUp on the first pass is harmless.
        SetUp();
        auto w = Start();
        ASSERT_TRUE(w);
        c.change(dev);
        const Gathered g = Gather(*w);
        // None of these changes should make the watcher give up on naming folders.
        EXPECT_FALSE(g.everything);
        if (!c.within) {
            EXPECT_EQ(g.changes, c.expected);
        } else {
            for (const auto& e : c.expected) EXPECT_TRUE(g.changes.count(e)) << e;
            // rfind(prefix, 0) == 0 holds only when the change begins with the prefix: with
            // "\b\new", "\b\new\inner" passes and "\b" fails.
            for (const auto& change : g.changes) EXPECT_EQ(change.rfind(c.within, 0), 0u) << change;
        }
        // Wiping and remaking the device folder lets the next case's SetUp start from the same
        // layout.
        fs::remove_all(dev.Fs());
        fs::create_directories(dev.Fs());
    }
}

// Folders made, renamed or moved in are watched from then on, under their new names; one moved
// out is not.
TEST_F(WatchTest, FoldersThatArriveAreWatchedUnderTheirNewNames) {
    auto w = Start();
    ASSERT_TRUE(w);
    fs::create_directories(dev.Host("\\n\\m"));
    // This Gather drains the report for making \n\m, so the next expectation sees only the file
    // write.
    Gather(*w);
    std::ofstream(dev.Host("\\n\\m\\f.txt")) << "f";
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\n\\m"}));

    fs::rename(dev.Host("\\n"), dev.Host("\\o"));
    // Drains the rename's own report; only the write under the new name is checked.
    Gather(*w);
    std::ofstream(dev.Host("\\o\\m\\g.txt")) << "g";
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\o\\m"}));

    fs::rename(dev.Host("\\o"), dev.Root() / "outside");
    // Moving \o out of the device is reported as the loss of its subtree.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\o/"}));
    std::ofstream(dev.Root() / "outside" / "m" / "h.txt") << "h";
    // A file beside the device folder, outside it, must not be reported either.
    std::ofstream(dev.Root() / "unrelated.txt") << "u";
    EXPECT_TRUE(Gather(*w).changes.empty());

    fs::rename(dev.Root() / "outside", dev.Host("\\b\\back"));
    // Moving the folder back in under a new name reports the arriving subtree, and its inner
    // folder is then watched under the new path.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\b\\back/"}));
    std::ofstream(dev.Host("\\b\\back\\m\\i.txt")) << "i";
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\b\\back\\m"}));
}

// A link to a folder is a file to the walk: it is not entered, so it is not watched either.
TEST_F(WatchTest, LinksToFoldersAreNotEntered) {
    const fs::path outside = dev.Root() / "elsewhere";
    fs::create_directories(outside);
    // The link in \b points at a folder outside the device and exists before the watcher starts.
    fs::create_directory_symlink(outside, dev.Host("\\b\\link"));
    auto w = Start();
    ASSERT_TRUE(w);
    // Comparing watch counts before and after shows no watch was added for the link target.
    const size_t count = w->WatchCount();
    std::ofstream(outside / "x.txt") << "x";
    EXPECT_TRUE(Gather(*w).changes.empty());
    EXPECT_EQ(w->WatchCount(), count);
}

TEST_F(WatchTest, CardsAreWatchedAndTheirRemovalAndReturnNameTheWholeCard) {
    const fs::path host = dev.Root() / "card";
    fs::create_directories(host / "sub");
    // The card hides the root's own folder of that name: changes there are not the device's.
    fs::create_directories(dev.Host("\\Storage Card"));
    // Registering the card maps the device folder \Storage Card onto the host folder.
    ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey,
                                    u"Storage Card", text::Utf8ToUtf16(host.string()))
                    .ok());
    auto w = Start();
    ASSERT_TRUE(w);
    std::ofstream(host / "sub" / "f.txt") << "f";
    // The write under the card's host folder is named by its device path beneath the card.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\Storage Card\\sub"}));
    std::ofstream(dev.Host("\\Storage Card\\hidden.txt")) << "h";
    // The root's own \Storage Card folder is hidden by the card, so this write goes unreported.
    EXPECT_TRUE(Gather(*w).changes.empty());

    fs::rename(host, dev.Root() / "card-away");
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\Storage Card/"}));
    std::ofstream(dev.Root() / "card-away" / "sub" / "g.txt") << "g";
    // Writes in the card's moved-away folder are no longer reported.
    EXPECT_TRUE(Gather(*w).changes.empty());

    fs::rename(dev.Root() / "card-away", host);
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\Storage Card/"}));
    std::ofstream(host / "sub" / "h.txt") << "h";
    // Once the card is back, its sub folder is watched again.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\Storage Card\\sub"}));

    // A card inserted while watching: the whole device is to be looked at, the new card watched.
    const fs::path second = dev.Root() / "second";
    fs::create_directories(second);
    ASSERT_TRUE(registry::SetString(registry::Hive::LocalMachine, files::kStorageCardsKey,
                                    u"Storage Card2", text::Utf8ToUtf16(second.string()))
                    .ok());
    // Only the flag is checked here; which folders came along with it is left open.
    EXPECT_TRUE(Gather(*w).everything);
    std::ofstream(second / "n.txt") << "n";
    // The new card's root is watched, so a file in it names \Storage Card2.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\Storage Card2"}));
}

TEST_F(WatchTest, BeyondTheWatchLimitItFailsAndSaysHowToRaiseIt) {
    // The root, the device folder holding the registry, \a, \a\deep and \b: five.
    auto refused = CFolderWatcher::Start({.maxWatches = 4});
    ASSERT_FALSE(refused);
    // The refusal carries ENOSPC, and its text mentions the limit.
    EXPECT_EQ(refused.status().code(), ENOSPC);
    EXPECT_NE(refused.status().ToString().find("limit"), std::string::npos);

    // Exactly five watches fit the starting layout, so this start succeeds, and the sixth folder
    // made afterwards goes over the limit.
    auto w = Start({.maxWatches = 5});
    ASSERT_TRUE(w);
    fs::create_directories(dev.Host("\\b\\sixth"));
    EXPECT_TRUE(Gather(*w).failed);
    EXPECT_NE(w->FailureText().find("limit"), std::string::npos);
    EXPECT_NE(w->FailureText().find("fs.inotify.max_user_watches"), std::string::npos);
    std::vector<FolderChange> changes;
    // The failure persists: even a zero wait answers Failed, and Rewatch cannot recover from it.
    EXPECT_EQ(w->Wait(0, changes), WaitResult::Failed);
    EXPECT_FALSE(w->Rewatch().ok());
}

TEST_F(WatchTest, RewatchPlacesTheWatchesAgainAndWatchesOn) {
    auto w = Start();
    ASSERT_TRUE(w);
    const size_t count = w->WatchCount();
    std::ofstream(dev.Host("\\b\\dropped.txt")) << "d";
    // The write before Rewatch is not reported after it, as the following Gather finds nothing.
    ASSERT_TRUE(w->Rewatch().ok());
    // Rewatch places as many watches as the start did.
    EXPECT_EQ(w->WatchCount(), count);
    EXPECT_TRUE(Gather(*w).changes.empty());
    std::ofstream(dev.Host("\\a\\deep\\kept.txt")) << "k";
    // Watches are back in place, so a write in \a\deep is named.
    EXPECT_EQ(Gather(*w).changes, (std::set<std::string>{"\\a\\deep"}));
}

TEST_F(WatchTest, QuietDeviceTimesOutAndWakeEndsTheWait) {
    auto w = Start();
    ASSERT_TRUE(w);
    std::vector<FolderChange> changes;
    // On a quiet device a 100 ms wait times out and leaves the changes empty.
    EXPECT_EQ(w->Wait(100, changes), WaitResult::TimedOut);
    EXPECT_TRUE(changes.empty());
    // Wake comes from another thread 50 ms in, while the main thread is blocked in Wait.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w->Wake();
    });
    // The 60 s wait ends with Woken long before its timeout.
    EXPECT_EQ(w->Wait(60000, changes), WaitResult::Woken);
    waker.join();
}

TEST(WatchSetting, ZeroTurnsNotificationsOffAnythingElseLeavesThemOn) {
    // A device of its own, made before the setting is read, because this test has no fixture.
    qvtest::TempDevice dev;
    // With the value not yet written, notifications are on.
    EXPECT_TRUE(NotificationsEnabled());
    // 0 turns notifications off, while 1 and 7 both leave them on.
    for (const auto& [value, on] : {std::pair{0u, false}, {1u, true}, {7u, true}}) {
        ASSERT_TRUE(
            registry::SetDword(registry::Hive::LocalMachine, kSettingKey, kSettingName, value)
                .ok());
        EXPECT_EQ(NotificationsEnabled(), on) << value;
    }
}

}  // namespace
