// The guard's runtime in this process: scans with the real engine and database, the infected
// list, the popup menu's commands, the settings dialog's actions and how the guard ends.
#include "guard/app.h"
#include "guard/device_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"
#include "qvtest/device.h"
#include "qvtest/system.h"
#include "qvtest/undeletable.h"

using namespace qv;
using namespace qv::guard;

namespace {

constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char16_t kInstall[] = u"\\Program Files\\QV";

std::string U8(std::u16string_view s) {
    return text::Utf16ToUtf8(s);
}

void SetSettings(uint32_t value) {
    for (size_t i = 0; i < kGuardSettingCount; ++i)
        ASSERT_TRUE(registry::SetDword(registry::Hive::CurrentUser, kGuardSettingsKey,
                                       CGuardSettings::Name(static_cast<GuardSetting>(i)), value)
                        .ok());
}

class GuardAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the process time zone before any app is built, so text holding local times does
        // not depend on the host running the tests.
        setenv("TZ", "QVT-03", 1);
        tzset();
        // Every read of the pacing value returns 0 for the whole test.
        time::SetPacingReader([] { return std::optional<uint32_t>(0); });
        // LoadDatabase needs the database on the device, so it is copied from the test binaries
        // into the install folder first.
        std::filesystem::create_directories(dev.Host("\\Program Files\\QV"));
        std::filesystem::copy_file(qvtest::BinDir() / "QVVirusDB.dat",
                                   dev.Host("\\Program Files\\QV\\QVVirusDB.dat"));
        Answers("");
        app = std::make_unique<CGuardApp>();
        app->SetInstallFolder(kInstall);
    }

    // Message box answers for what follows.
    void Answers(const char* list) {
        // The variable is set before the headless UI is made and installed again, so the new list
        // takes effect; the message boxes that follow take the answers in order.
        setenv("QV_UI_ANSWERS", list, 1);
        ui::Install(ui::MakeHeadless());
    }
    // Journal lines of one kind, in the order they were written; tests compare counts taken before
    // and after an action.
    std::vector<nlohmann::json> Lines(const char* kind) {
        std::vector<nlohmann::json> out;
        for (auto& line : dev.JournalLines())
            if (line["kind"] == kind) out.push_back(line);
        return out;
    }
    // Rebuilds the app's snapshot of the whole device; sorting after the walk fixes the record
    // numbers that Fetched, the infected list and Deleted marks refer to.
    void Snapshot() {
        app->Snapshot().ResetSnapshot();
        app->Snapshot().WalkFolder(u"\\", true);
        app->Snapshot().SortSnapshot();
    }
    // Linear search by exact path; the index is the record number. A missing path fails the test
    // but returns an empty FetchedFile so the test can go on.
    FetchedFile Fetched(std::u16string_view path) {
        for (int32_t i = 0; i < app->Snapshot().RecordCount(); ++i)
            if (app->Snapshot().Record(i).PathView() == path) return {app->Snapshot().Record(i), i};
        ADD_FAILURE() << "no record " << U8(path);
        return {};
    }

    qvtest::TempDevice dev;
    std::unique_ptr<CGuardApp> app;
};

// A file is listed in the infected list once per path and virus, but notified and shown again only
// when its content changes.
TEST_F(GuardAppTest, EveryHitIsListedOnceAndReportedOncePerVersion) {
    dev.WriteFile("\\My Documents\\eicar.com", kEicar);
    dev.WriteFile("\\clean.txt", "nothing to see");
    Snapshot();
    ASSERT_TRUE(app->LoadDatabase(u"\\Program Files\\QV\\QVVirusDB.dat"));
    app->Settings().Set(GuardSetting::NotifyWhenVirusDetected, 1);
    app->Settings().Set(GuardSetting::ShowQVGuardWhenVirusFound, 1);

    // A clean file lists nothing and leaves the show event unsignaled; Wait(0) only polls.
    app->ScanAndReport(Fetched(u"\\clean.txt"));
    EXPECT_EQ(app->Infected().GuardInfectedCount(), 0);
    EXPECT_FALSE(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled);

    const FetchedFile eicar = Fetched(u"\\My Documents\\eicar.com");
    app->ScanAndReport(eicar);
    app->ScanAndReport(eicar);  // the same version: listed, not reported again
    ASSERT_EQ(app->Infected().GuardInfectedCount(), 1);
    const auto entry = app->Infected().GetGuardInfectedEntry(0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(U8(entry->VirusName), "EICAR-Test-File");
    EXPECT_EQ(U8(entry->Path), "\\My Documents\\eicar.com");
    EXPECT_EQ(entry->RecordNumber, eicar.recordNumber);
    // The first poll finds the event signaled and consumes it, so the next poll sees it
    // unsignaled.
    EXPECT_TRUE(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled);
    EXPECT_FALSE(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled);  // automatic reset
    ASSERT_EQ(Lines("notification").size(), 1u);

    // Changed, it is a new version: reported again, still listed once.
    dev.WriteFile("\\My Documents\\eicar.com", std::string(kEicar) + "\n");
    app->ScanAndReport(eicar);
    EXPECT_EQ(app->Infected().GuardInfectedCount(), 1);
    EXPECT_TRUE(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled);

    const auto bubbles = Lines("notification");
    ASSERT_EQ(bubbles.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Bubble ids count up from 12300, one per bubble shown: 12300 for the first version, 12301
        // for the changed one.
        EXPECT_EQ(bubbles[i]["id"], 12300 + i);
        EXPECT_EQ(bubbles[i]["title"], "SentryWatch Virus Notification");
        EXPECT_EQ(bubbles[i]["duration"], 60);
        EXPECT_EQ(bubbles[i]["flags"], 2);
        EXPECT_EQ(
            bubbles[i]["html"],
            "<HTML><BODY>\r\nVirus <font color=\"#FF0000\"><b>EICAR-Test-File</b></font> is "
            "infecting:\r\n<p align=left>\r\n\\My Documents\\eicar.com</p><p "
            "align=right><input type=button name='cmd:10' value='Close'>&nbsp;</BODY></HTML>");
    }
    // Showing the second bubble withdrew the first, so one removal with the first id.
    const auto removed = Lines("notification-removed");
    ASSERT_EQ(removed.size(), 1u);  // one bubble at a time
    EXPECT_EQ(removed[0]["id"], 12300);

    // With both settings off the hit is still listed, silently.
    app->Settings().Set(GuardSetting::NotifyWhenVirusDetected, 0);
    app->Settings().Set(GuardSetting::ShowQVGuardWhenVirusFound, 0);
    // Emptying the list first shows the new version is listed again even though nothing is
    // notified or shown.
    app->Infected().Reset();
    dev.WriteFile("\\My Documents\\eicar.com", std::string(kEicar) + "\n\n");  // a new version
    app->ScanAndReport(eicar);
    EXPECT_EQ(app->Infected().GuardInfectedCount(), 1);
    EXPECT_EQ(Lines("notification").size(), 2u);
    EXPECT_FALSE(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled);
}

// What makes a listed infected file a new version, to be reported again, and what does not.
TEST_F(GuardAppTest, InfectedFileIsReportedAgainOnlyAsANewVersion) {
    const std::u16string path = u"\\virus.com";
    const std::string host = dev.Host("\\virus.com").string();
    dev.WriteFile("\\virus.com", kEicar);
    dev.WriteFile("\\other.com", std::string(kEicar) + " other");
    Snapshot();
    ASSERT_TRUE(app->LoadDatabase(u"\\Program Files\\QV\\QVVirusDB.dat"));
    app->Settings().Set(GuardSetting::NotifyWhenVirusDetected, 1);
    app->Settings().Set(GuardSetting::ShowQVGuardWhenVirusFound, 1);
    const FetchedFile file = Fetched(path);
    // The cases run in order against the same file, each starting from the state the one before
    // left, so reordering them changes what is expected.
    struct Case {
        const char* what;
        std::function<void()> act;
        bool reported;
    } cases[] = {
        {"first seen", [] {}, true},
        {"unchanged", [] {}, false},
        {"unchanged, a round later", [] {}, false},
        {"its time set back", [&] { ASSERT_TRUE(files::SetFileTime(path, 125911584000000000)); },
         true},
        {"another file renamed over it",
         [&] { std::filesystem::rename(dev.Host("\\other.com"), host); }, true},
        {"gone, then back as it was",
         [&] {
             const std::string bytes = dev.ReadFile("\\virus.com");
             std::filesystem::remove(host);
             // Telling the notifier the file is gone makes the guard drop what it knew of it, so
             // the same bytes coming back count as a new version.
             app->Notifier().FileGone(path);
             dev.WriteFile("\\virus.com", bytes);
         },
         true},
        {"cleaned", [&] { dev.WriteFile("\\virus.com", "clean now"); }, false},
        {"infected again", [&] { dev.WriteFile("\\virus.com", kEicar); }, true},
    };
    // Each case counts the notifications one scan adds; the show event must be signaled exactly
    // when one was added.
    for (const Case& c : cases) {
        const size_t before = Lines("notification").size();
        c.act();
        app->ScanAndReport(file);
        EXPECT_EQ(Lines("notification").size() - before, c.reported ? 1u : 0u) << c.what;
        EXPECT_EQ(app->ShowEvent().Wait(0) == qv::objects::WaitResult::Signaled, c.reported)
            << c.what;
    }
}

// A file whose clean verdict still holds is not read again; the identity of the file and the
// loaded database decide whether it holds.
TEST_F(GuardAppTest, CleanVerdictSparesTheReadUntilTheFileOrTheDatabaseChanges) {
    const std::u16string db = u"\\Program Files\\QV\\QVVirusDB.dat";
    dev.WriteFile("\\a.txt", "plain text");
    dev.WriteFile("\\b.txt", "more plain text");
    Snapshot();
    ASSERT_TRUE(app->LoadDatabase(db));
    // These files changed just now: trusted at once, unless a case says otherwise.
    files::SetChangeWindow(0);
    // The destructor restores the wide window even when an ASSERT leaves the test early, so later
    // tests do not trust fresh files at once.
    struct RestoreWindow {
        ~RestoreWindow() { files::SetChangeWindow(2'000'000'000); }
    } restore;
    const FetchedFile a = Fetched(u"\\a.txt");
    const FetchedFile b = Fetched(u"\\b.txt");
    // Runs the case's action, zeroes the read-open counter, scans a then b, and returns how many
    // opens for reading the two scans took: 0, 1 or 2.
    const auto reads = [&](const std::function<void()>& act) {
        act();
        faults::ResetReadOpens();
        app->ScanAndReport(a);
        app->ScanAndReport(b);
        return faults::ReadOpensTaken();
    };
    // The database bytes are kept so a later case can write a database that differs from the
    // loaded one.
    const std::string original = dev.ReadFile("\\Program Files\\QV\\QVVirusDB.dat");
    struct Case {
        const char* what;
        std::function<void()> act;
        int64_t reads;
    } cases[] = {
        {"the first round reads both", [] {}, 2},
        {"a round over unchanged files reads none", [] {}, 0},
        {"one file rewritten alike", [&] { dev.WriteFile("\\a.txt", "plain text"); }, 1},
        {"nothing changed", [] {}, 0},
        {"one file renamed over by a copy of itself",
         [&] {
             // The copy has b.txt's exact bytes, yet renaming it over b.txt changes the file's
             // identity, so b is read again.
             dev.WriteFile("\\copy", "more plain text");
             std::filesystem::rename(dev.Host("\\copy"), dev.Host("\\b.txt"));
         },
         1},
        // Changed within the file system's time granularity of the read: a change right after
        // could leave the same times, so the verdict is not kept.
        {"a file changed lately",
         [&] {
             // A window this wide puts a.txt's new write inside it. Its clean verdict is not kept,
             // so it is read this round and the next. Once the window is set back to 0, that
             // read's verdict sticks and the following round reads nothing.
             files::SetChangeWindow(3600'000'000'000);
             dev.WriteFile("\\a.txt", "plain text again");
         },
         1},
        {"is read again the next round", [] {}, 1},
        {"until it is older than the span", [] { files::SetChangeWindow(0); }, 1},
        {"and then trusted", [] {}, 0},
        {"the same database loaded again", [&] { ASSERT_TRUE(app->LoadDatabase(db)); }, 0},
        {"another database loaded",
         [&] {
             // Four zero bytes appended make the database differ. Reloading it drops both clean
             // verdicts, so both files are read again.
             dev.WriteFile("\\Program Files\\QV\\QVVirusDB.dat", original + std::string(4, '\0'));
             ASSERT_TRUE(app->LoadDatabase(db));
         },
         2},
        {"then nothing changed", [] {}, 0},
    };
    // Each read opens the file once: the first bytes read for its signatures tell that it is no
    // archive to look into.
    for (const Case& c : cases) EXPECT_EQ(reads(c.act), c.reads) << c.what;
}

// A listed file gone from outside leaves the list when the guard sees it gone; Delete of a file
// already gone takes its entry off and says so, and a row that moved meanwhile is not hit.
TEST_F(GuardAppTest, GoneFilesLeaveTheInfectedList) {
    dev.WriteFile("\\a.com", kEicar);
    dev.WriteFile("\\b.com", kEicar);
    dev.WriteFile("\\c.com", kEicar);
    Snapshot();
    ASSERT_TRUE(app->LoadDatabase(u"\\Program Files\\QV\\QVVirusDB.dat"));
    // The three files are listed in path order, so a.com is at row 0, b.com at 1 and c.com at 2.
    for (const char16_t* p : {u"\\a.com", u"\\b.com", u"\\c.com"}) app->ScanAndReport(Fetched(p));
    ASSERT_EQ(app->Infected().GuardInfectedCount(), 3);

    // Deleted from outside: the deletion pass sees it gone.
    std::filesystem::remove(dev.Host("\\a.com"));
    // The deletion pass finds a.com gone and drops its entry; b.com moves up to row 0, c.com to
    // row 1.
    app->Snapshot().CheckDeletedFiles();
    ASSERT_EQ(app->Infected().GuardInfectedCount(), 2);
    EXPECT_EQ(U8(app->Infected().GetGuardInfectedEntry(0)->Path), "\\b.com");

    // The dialog still shows c.com in row 2, where it was; it has gone meanwhile too.
    std::filesystem::remove(dev.Host("\\c.com"));
    // The first answer confirms the delete, the second closes the information box.
    Answers("yes,ok");
    // Row 2 is stale, since c.com now sits at row 1. The entry is matched by its path, so b.com
    // stays listed.
    app->OnDeleteInfectedFile(2, u"\\c.com");
    ASSERT_EQ(app->Infected().GuardInfectedCount(), 1);
    EXPECT_EQ(U8(app->Infected().GetGuardInfectedEntry(0)->Path), "\\b.com");
    const auto boxes = Lines("messagebox");
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back()["text"], "\\c.com was already deleted.\nIt is taken off the list.");
    EXPECT_EQ(boxes.back()["icon"], "information");
    // Taking the entry off also marks c.com's snapshot record deleted.
    EXPECT_EQ(app->Snapshot().Record(Fetched(u"\\c.com").recordNumber).Deleted, 1);

    // A file that cannot be deleted stays, with the message it always had.
    Answers("yes,ok");
    qvtest::Undeletable keep(dev.Host("\\b.com"));
    // Where the host cannot make the file undeletable, the rest of the test does not run.
    if (!keep.Valid()) return;
    app->OnDeleteInfectedFile(0, u"\\b.com");
    EXPECT_EQ(app->Infected().GuardInfectedCount(), 1);
    EXPECT_EQ(Lines("messagebox").back()["text"], "Could not delete \\b.com !");
}

// The icon follows the infected list's count, however entries come and go: its tooltip says how
// many, its look is the alert one while any is listed.
TEST_F(GuardAppTest, TrayIconFollowsTheInfectedList) {
    dev.WriteFile("\\a.com", kEicar);
    dev.WriteFile("\\b.com", kEicar);
    Snapshot();
    // Before SetReady there is no tray icon, so listing a file writes no tray line.
    app->Infected().AddGuardInfectedEntry(u"\\a.com", u"EICAR-Test-File", 0);
    EXPECT_TRUE(Lines("trayicon").empty());  // no icon yet: nothing to change
    app->SetReady();
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* tip;  // how it ends
        bool alert;
    } steps[] = {
        {"a second file listed",
         [&] { app->Infected().AddGuardInfectedEntry(u"\\b.com", u"EICAR-Test-File", 1); },
         ", 2 infected", true},
        {"one removed", [&] { app->Infected().RemoveGuardInfectedEntry(0); }, ", 1 infected", true},
        {"the last removed", [&] { app->Infected().RemoveGuardInfectedEntry(0); }, ", 0 infected",
         false},
        {"listed again", [&] { app->Infected().AddGuardInfectedEntry(u"\\a.com", u"X", 0); },
         ", 1 infected", true},
        {"the list emptied at a new start", [&] { app->Infected().Reset(); }, ", 0 infected",
         false},
    };
    // Each step must end with a modify line whose tip starts with the product prefix and ends with
    // the count, with the alert look while any entry is listed.
    for (const Step& step : steps) {
        step.act();
        const auto icons = Lines("trayicon");
        ASSERT_FALSE(icons.empty()) << step.what;
        EXPECT_EQ(icons.back()["action"], "modify") << step.what;
        const std::string tip = icons.back()["tip"];
        EXPECT_EQ(tip.rfind("SentryWatch \u2014 watching ", 0), 0u) << tip;
        EXPECT_TRUE(tip.ends_with(step.tip)) << step.what << ": " << tip;
        EXPECT_EQ(icons.back()["alert"], step.alert) << step.what;
    }
    // A full list or a repeated entry changes nothing: no new line.
    const size_t before = Lines("trayicon").size();
    // After the reset the list is empty, so this add lists a.com and writes one line; the
    // identical add after it is refused and writes none.
    app->Infected().AddGuardInfectedEntry(u"\\a.com", u"X", 0);
    EXPECT_EQ(Lines("trayicon").size(), before + 1);  // the entry was listed after the reset
    app->Infected().AddGuardInfectedEntry(u"\\a.com", u"X", 0);
    EXPECT_EQ(Lines("trayicon").size(), before + 1);
}

// A bubble about a file is withdrawn when the file goes; one about another file stays.
TEST_F(GuardAppTest, BubbleAboutAFileThatGoesIsWithdrawn) {
    dev.WriteFile("\\My Documents\\eicar.com", kEicar);
    Snapshot();
    ASSERT_TRUE(app->LoadDatabase(u"\\Program Files\\QV\\QVVirusDB.dat"));
    app->Settings().Set(GuardSetting::NotifyWhenVirusDetected, 1);
    app->ScanAndReport(Fetched(u"\\My Documents\\eicar.com"));
    ASSERT_EQ(Lines("notification").size(), 1u);
    app->Notifier().FileGone(u"\\My Documents\\other.com");
    // Paths are compared exactly, so a name differing only in case withdraws nothing.
    app->Notifier().FileGone(u"\\my documents\\eicar.com");  // another file on this host
    EXPECT_TRUE(Lines("notification-removed").empty());
    app->Notifier().FileGone(u"\\My Documents\\eicar.com");
    const auto removed = Lines("notification-removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["id"], 12300);
    // The bubble was already withdrawn, so a second FileGone removes nothing more.
    app->Notifier().FileGone(u"\\My Documents\\eicar.com");  // nothing left on show
    EXPECT_EQ(Lines("notification-removed").size(), 1u);

    // Deleting it from the main dialog withdraws its bubble at once.
    app->ScanAndReport(Fetched(u"\\My Documents\\eicar.com"));
    Answers("yes");
    app->OnDeleteInfectedFile(0, u"\\My Documents\\eicar.com");
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\My Documents\\eicar.com")));
    const auto after = Lines("notification-removed");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["id"], 12301);
}

TEST_F(GuardAppTest, DatabaseThatCannotBeOpenedFailsTheLoad) {
    EXPECT_FALSE(app->LoadDatabase(u"\\Program Files\\QV\\Missing.dat"));
    EXPECT_TRUE(app->LoadDatabase(u"\\Program Files\\QV\\QVVirusDB.dat"));
}

// The list refuses an exact duplicate of path and virus and holds at most 16 entries. Removing an
// entry marks the record it names as deleted and shifts later entries down.
TEST_F(GuardAppTest, InfectedListHoldsSixteenAndRemovingMarksTheRecordDeleted) {
    for (int i = 0; i < 3; ++i) dev.WriteFile("\\f" + std::to_string(i), "x");
    Snapshot();
    CGuardInfectedList& list = app->Infected();
    EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\f0", u"A", 0));
    EXPECT_FALSE(list.AddGuardInfectedEntry(u"\\f0", u"A", 0));  // same path, same virus
    // A different virus on the same path is a separate entry: (\f0,A) at 0 and (\f0,B) at 1.
    EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\f0", u"B", 0));
    EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\f1", u"A", 1));
    EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\F1", u"A", 1));  // exact comparison
    // Entries 4 to 15 on \f2 bring the count to 16, with (\f1,A) at 2 and (\F1,A) at 3.
    for (int i = 4; i < 16; ++i)
        EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\f2", text::Format("V%d", i), 2));
    // The 17th add is refused because the list is full.
    EXPECT_FALSE(list.AddGuardInfectedEntry(u"\\f2", u"V16", 2));
    EXPECT_EQ(list.GuardInfectedCount(), 16);
    EXPECT_FALSE(list.GetGuardInfectedEntry(16));

    // Entry 2 is (\f1,A) with record 1, so record 1 is marked deleted. \F1 moves down to 2 and V15
    // from 15 to 14.
    ASSERT_TRUE(list.RemoveGuardInfectedEntry(2));
    EXPECT_EQ(app->Snapshot().Record(1).Deleted, 1);
    EXPECT_EQ(app->Snapshot().Record(0).Deleted, 0);
    EXPECT_EQ(list.GuardInfectedCount(), 15);
    EXPECT_EQ(U8(list.GetGuardInfectedEntry(2)->Path), "\\F1");
    EXPECT_EQ(U8(list.GetGuardInfectedEntry(14)->VirusName), "V15");
    EXPECT_FALSE(list.GetGuardInfectedEntry(15));
    EXPECT_FALSE(list.RemoveGuardInfectedEntry(15));
    EXPECT_FALSE(list.RemoveGuardInfectedEntry(-1));
    EXPECT_TRUE(list.AddGuardInfectedEntry(u"\\f2", u"V16", 2));  // room again
}

TEST_F(GuardAppTest, MenuOpensDialogsAndTheSuite) {
    // A test child program is installed where the loader is expected.
    dev.InstallProgram("qvtest_child", "\\Program Files\\QV\\QVLoader.exe");
    EXPECT_EQ(U8(app->LoaderPath()), "\\Program Files\\QV\\QVLoader.exe");
    for (uint32_t c :
         {kCmdOpenSuite, kCmdOpenSentryWatch, kCmdDeviceInformation, kCmdSettings, kCmdExit})
        EXPECT_TRUE(app->CommandEnabled(c));
    app->OnCommand(kCmdOpenSentryWatch);
    app->OnCommand(kCmdDeviceInformation);
    app->OnCommand(kCmdSettings);
    const auto dialogs = Lines("dialog");
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0]["name"], "SentryWatch");
    EXPECT_EQ(dialogs[1]["name"], "Device Information");
    EXPECT_EQ(dialogs[2]["name"], "SentryWatch Settings");

    app->OnCommand(kCmdOpenSuite);
    // The suite is started asynchronously, so the test polls for the file the child writes; argc=1
    // shows it got no arguments besides its own name.
    EXPECT_TRUE(
        qvtest::WaitFor([&] { return std::filesystem::exists(dev.Fs() / "child.txt"); }, 10000));
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return dev.ReadFile("\\child.txt").find("argc=1\n") != std::string::npos; }, 10000));
}

TEST_F(GuardAppTest, ExitAsksFirstAndEndsWithStatusThree) {
    Answers("no");
    // The question box is shown and No keeps the guard running; the second Exit below gets Yes.
    app->OnCommand(kCmdExit);  // answered No: the guard runs on
    auto boxes = Lines("messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], "Are you sure you want to exit SentryWatch ?");
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[0]["icon"], "question");
    EXPECT_EQ(boxes[0]["buttons"], "yesno");
    EXPECT_EQ(boxes[0]["owner"], 0);

    Answers("yes");
    // EXPECT_EXIT runs the call in a child process. The journal it leaves on the device is read
    // here afterwards, showing the tray icon was removed before the exit with status 3.
    EXPECT_EXIT(app->OnCommand(kCmdExit), ::testing::ExitedWithCode(3), "");
    const auto icons = Lines("trayicon");
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0]["action"], "remove");
    EXPECT_EQ(icons[0]["id"], 10572);
}

TEST_F(GuardAppTest, FaultInAThreadEndsTheGuardAfterNamingIt) {
    // RunGuarded runs the function; on an exception it shows the given text in a box, removes the
    // tray icon and exits with status 3. That leaves two journal lines, in that order.
    EXPECT_EXIT(app->RunGuarded(u"Exception in QVGuardScanThrd ! Aborting ...",
                                [] { throw std::runtime_error("broken"); }),
                ::testing::ExitedWithCode(3), "");
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "messagebox");
    EXPECT_EQ(lines[0]["text"], "Exception in QVGuardScanThrd ! Aborting ...");
    EXPECT_EQ(lines[0]["caption"], "QVGuard");
    EXPECT_EQ(lines[0]["icon"], "none");
    EXPECT_EQ(lines[1]["kind"], "trayicon");
    EXPECT_EQ(lines[1]["action"], "remove");
}

TEST_F(GuardAppTest, SettingsDialogOkWritesTheSettingsAndKeepsTheShortcutInStep) {
    SetSettings(0);
    // Six dialog values in one call. The stored settings read back as 1, 0 and 1, and the 7 is
    // checked in as 1, the only values a check box takes.
    app->ApplySettings({1, 0, 1, 0, 1, 7});
    CGuardSettings stored;
    ASSERT_TRUE(ReadGuardSettings(stored));
    EXPECT_EQ(stored.Get(GuardSetting::ShowQVGuardWhenVirusFound), 1u);
    EXPECT_EQ(stored.Get(GuardSetting::BackgroundScanning), 0u);
    EXPECT_EQ(stored.Get(GuardSetting::LogIOOperations), 1u);  // a check box is 0 or 1
    // The shortcut holds a marker and the quoted path of the guard executable in the install
    // folder.
    EXPECT_EQ(dev.ReadFile("\\Windows\\StartUp\\QVGuard.lnk"),
              "32#\"\\Program Files\\QV\\\\QVGuard.exe\"");

    // Across the three calls the startup shortcut exists when the fifth value is 1 and is gone
    // when it is 0.
    app->ApplySettings({1, 0, 1, 0, 0, 1});
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Windows\\StartUp\\QVGuard.lnk")));

    // Without the key nothing is stored, but the settings hold in memory.
    ASSERT_TRUE(
        registry::DeleteKey(registry::Key::Root(registry::Hive::CurrentUser), kGuardSettingsKey)
            .ok());
    // With the key deleted nothing can be stored, so ReadGuardSettings fails. The settings still
    // change in memory and the shortcut is still written.
    app->ApplySettings({0, 1, 0, 1, 1, 0});
    EXPECT_FALSE(ReadGuardSettings(stored));
    EXPECT_TRUE(app->Settings().On(GuardSetting::BackgroundScanning));
    EXPECT_TRUE(std::filesystem::exists(dev.Host("\\Windows\\StartUp\\QVGuard.lnk")));
}

TEST_F(GuardAppTest, ExportAndZeroButtonsAskFirst) {
    std::filesystem::create_directories(dev.Host("\\Temp"));
    // The I/O log is opened in the install folder; the export goes to the Temp folder made just
    // above.
    ASSERT_TRUE(app->IoLog().OpenIoLog(kInstall));
    Answers("");
    app->OnExportButton();
    auto boxes = Lines("messagebox");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["text"], "Log I/O File is empty.\nit can not be exported.");
    EXPECT_EQ(boxes[0]["caption"], " SentryWatch ");
    EXPECT_EQ(boxes[0]["icon"], "exclamation");
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Temp\\SWFileIOLog.txt")));

    files::FindData entry;
    entry.name = u"a.txt";
    // Two records are logged, so the export question below says 2 and a refused zero leaves the
    // count at 2.
    ASSERT_TRUE(app->IoLog().LogFileCreated(entry, u"\\"));
    ASSERT_TRUE(app->IoLog().LogFileCreated(entry, u"\\"));
    // First export: No, no file. Second export: Yes, then OK on its result box. First zero: No,
    // count stays 2. Second zero: Yes, count drops to 0.
    Answers("no,yes,ok,no,yes");
    app->OnExportButton();
    EXPECT_FALSE(std::filesystem::exists(dev.Host("\\Temp\\SWFileIOLog.txt")));
    app->OnExportButton();
    EXPECT_TRUE(std::filesystem::exists(dev.Host("\\Temp\\SWFileIOLog.txt")));
    app->OnZeroButton();
    EXPECT_EQ(app->IoLog().IoLogRecordCount(), 2u);
    app->OnZeroButton();
    EXPECT_EQ(app->IoLog().IoLogRecordCount(), 0u);

    boxes = Lines("messagebox");
    // Six boxes in order: the empty-log warning, two export questions, the export result, two zero
    // questions.
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[1]["text"], "Export 2 record(s) from I/O Log File to text file format ?");
    EXPECT_EQ(boxes[1]["icon"], "question");
    EXPECT_EQ(boxes[1]["buttons"], "yesno");
    EXPECT_EQ(boxes[3]["icon"], "information");  // the export's own result
    EXPECT_EQ(boxes[4]["text"], "Are you sure you want to zero I/O Log File ?");
    EXPECT_EQ(boxes[5]["answer"], "yes");
}

}  // namespace

// The device information rows take their memory, storage and battery figures from the platform's
// system queries.
TEST_F(GuardAppTest, DeviceInformationRowsReadTheSystemQueries) {
    // MakeDeviceQueries reads the fake system, so each row shows figures the test controls.
    qvtest::FakeSystem system;
    // The rows show the difference of two figures over the total: 512 MB less 128 MB gives
    // "384.00MB/512.00MB", and 2048 MB less 1536 MB gives "512.00MB/2048.00MB".
    system.memory = system::MemoryStatus{75, 512ull << 20, 128ull << 20};
    system.store = system::StoreInfo{2048ull << 20, 1536ull << 20};
    system.power.batteryLifePercent = 63;
    const auto queries = MakeDeviceQueries(system);
    Snapshot();
    auto values = DeviceInfoValues(app->Snapshot(), *queries);
    EXPECT_EQ(U8(values[5]), "384.00MB/512.00MB");
    EXPECT_EQ(U8(values[6]), "512.00MB/2048.00MB");
    EXPECT_EQ(U8(values[7]), "63%");
    // With no memory status the memory row is empty, and the unknown battery percent is shown as
    // "Unknown".
    system.memory.reset();
    system.power.batteryLifePercent = system::kUnknownPercent;
    values = DeviceInfoValues(app->Snapshot(), *queries);
    EXPECT_EQ(U8(values[5]), "");
    EXPECT_EQ(U8(values[7]), "Unknown");
}
