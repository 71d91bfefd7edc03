/*
 * Exercises the headless user interface, which needs no screen and records message boxes,
 * notifications, tray icon, cursor, dialog and window actions as journal lines of the temporary
 * device. Message boxes take their answers in order from QV_UI_ANSWERS, or otherwise the first
 * button the box offers. Activating a window also signals a named event once the window's owner
 * has created one. The last test covers WantDesktop, which weighs an enabled desktop factory
 * against the QV_UI, DISPLAY and QT_QPA_PLATFORM variables.
 */
#include "platform/ui.h"

#include <gtest/gtest.h>

#include "platform/objects.h"
#include "qvtest/device.h"

using namespace qv::ui;

class HeadlessUiTest : public ::testing::Test {
protected:
    // The name set here is what the journal records as the program field.
    void SetUp() override { SetProgramName("QVTest"); }
    qvtest::TempDevice dev;
};

TEST_F(HeadlessUiTest, MessageBoxIsJournalledWithItsFirstButtonByDefault) {
    auto ui = MakeHeadless();
    // With no scripted answers the box returns its first button: OK for MB_OK and Yes for
    // MB_YESNO.
    EXPECT_EQ(ui->MessageBox(0, u"Invalid start up !", u"QVFileScanner", MB_OK | MB_ICONSTOP),
              IDOK);
    EXPECT_EQ(ui->MessageBox(7, u"Exit?", u" SentryWatch ", MB_YESNO | MB_ICONQUESTION), IDYES);
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "messagebox");
    EXPECT_EQ(lines[0]["program"], "QVTest");
    EXPECT_EQ(lines[0]["caption"], "QVFileScanner");
    EXPECT_EQ(lines[0]["text"], "Invalid start up !");
    EXPECT_EQ(lines[0]["icon"], "stop");
    EXPECT_EQ(lines[0]["buttons"], "ok");
    EXPECT_EQ(lines[0]["answer"], "ok");
    EXPECT_EQ(lines[1]["icon"], "question");
    EXPECT_EQ(lines[1]["buttons"], "yesno");
    // The owner handle passed as the first argument is recorded as a number.
    EXPECT_EQ(lines[1]["owner"], 7);
    EXPECT_EQ(lines[1]["answer"], "yes");
}

TEST_F(HeadlessUiTest, ScriptedAnswersAreTakenInOrder) {
    // Answers are split at commas, and the space before "yes" does not stop it from matching.
    setenv("QV_UI_ANSWERS", "no, yes,cancel,ok", 1);
    auto ui = MakeHeadless();
    EXPECT_EQ(ui->MessageBox(0, u"1", u"c", MB_YESNO), IDNO);
    EXPECT_EQ(ui->MessageBox(0, u"2", u"c", MB_YESNO), IDYES);
    EXPECT_EQ(ui->MessageBox(0, u"3", u"c", MB_YESNOCANCEL | MB_ICONEXCLAMATION), IDCANCEL);
    EXPECT_EQ(ui->MessageBox(0, u"4", u"c", MB_OKCANCEL | MB_ICONINFORMATION), IDOK);
    // Once the four scripted answers are used up, the box falls back to its first button.
    EXPECT_EQ(ui->MessageBox(0, u"5", u"c", MB_YESNO), IDYES);  // answers used up
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 5u);
    const char* expected[] = {"no", "yes", "cancel", "ok", "yes"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i]["answer"], expected[i]);
    EXPECT_EQ(lines[2]["icon"], "exclamation");
    EXPECT_EQ(lines[3]["icon"], "information");
}

TEST_F(HeadlessUiTest, AnswerThatTheBoxDoesNotOfferFallsBackToItsFirstButton) {
    setenv("QV_UI_ANSWERS", "no", 1);
    auto ui = MakeHeadless();
    // "no" is not a button of an OK box, so the answer becomes OK.
    EXPECT_EQ(ui->MessageBox(0, u"t", u"c", MB_OK), IDOK);
    EXPECT_EQ(dev.JournalLines().at(0)["answer"], "ok");
}

TEST_F(HeadlessUiTest, NotificationsIconCursorAndDialogs) {
    auto ui = MakeHeadless();
    ui->ShowNotification({12300, u"SentryWatch", u"<html><b>New</b> ä</html>", 10, 1});
    ui->RemoveNotification(12300);
    ui->TrayIcon(TrayAction::Add, 10572, u"");
    ui->TrayIconState(TrayAction::Modify, 10572, u"SentryWatch \u2014 1 infected", true);
    ui->TrayIcon(TrayAction::Remove, 10572, u"");
    ui->WaitCursor(true);
    ui->OpenDialog(u"main");
    const auto lines = dev.JournalLines();
    // Seven calls give seven lines in call order, and the HTML is stored as given, tags included.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["kind"], "notification");
    EXPECT_EQ(lines[0]["id"], 12300);
    EXPECT_EQ(lines[0]["title"], "SentryWatch");
    EXPECT_EQ(lines[0]["html"], "<html><b>New</b> ä</html>");
    EXPECT_EQ(lines[0]["duration"], 10);
    EXPECT_EQ(lines[0]["flags"], 1);
    EXPECT_EQ(lines[1]["kind"], "notification-removed");
    EXPECT_EQ(lines[1]["id"], 12300);
    const char* actions[] = {"add", "modify", "remove"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[2 + i]["kind"], "trayicon");
        EXPECT_EQ(lines[2 + i]["action"], actions[i]);
        EXPECT_EQ(lines[2 + i]["id"], 10572);
        // Only the Modify call passed true, so only the middle tray line has its alert set.
        EXPECT_EQ(lines[2 + i]["alert"], i == 1);
    }
    EXPECT_EQ(lines[3]["tip"], "SentryWatch \u2014 1 infected");
    EXPECT_EQ(lines[5]["kind"], "cursor");
    EXPECT_EQ(lines[5]["wait"], true);
    EXPECT_EQ(lines[6]["kind"], "dialog");
    EXPECT_EQ(lines[6]["name"], "main");
}

TEST_F(HeadlessUiTest, GetChoosesHeadlessWithoutADisplay) {
    EXPECT_TRUE(Get().Headless());
    // Each call makes a new nonzero handle.
    const auto a = Get().CreateWindowHandle();
    const auto b = Get().CreateWindowHandle();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
}

TEST_F(HeadlessUiTest, WindowActivationIsJournalledAndThereIsNoScreen) {
    auto ui = MakeHeadless();
    ui->ActivateWindow(0x00010002);
    const auto lines = dev.JournalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "window");
    EXPECT_EQ(lines[0]["action"], "foreground");
    EXPECT_EQ(lines[0]["window"], 0x00010002);
    // Without a display the screen is 0 by 0, and asking for it writes no journal line.
    EXPECT_EQ(ui->Screen().width, 0);
    EXPECT_EQ(ui->Screen().height, 0);
}

TEST_F(HeadlessUiTest, ActivatingAWindowAsksItsOwnerWhenItListens) {
    auto ui = MakeHeadless();
    // The names carry the handle as eight uppercase hex digits.
    EXPECT_EQ(ActivationEventName(0x0001002A), u"QVUI_Activate_0001002A");
    EXPECT_EQ(ButtonEventName(0x0001002A, 1), u"QVUI_Button_0001002A_1");
    // No event exists for this window yet, so there is no owner to ask and the request fails.
    EXPECT_FALSE(RequestActivation(0x0001002A));
    const auto owner = qv::objects::Event::Create(ActivationEventName(0x0001002A), false, false);
    ASSERT_TRUE(owner);
    ui->ActivateWindow(0x0001002B);
    // Activating a different window leaves this owner's event unsignaled.
    EXPECT_EQ(owner->Wait(0), qv::objects::WaitResult::TimedOut);
    ui->ActivateWindow(0x0001002A);
    EXPECT_EQ(owner->Wait(0), qv::objects::WaitResult::Signaled);
    // Both activations are journalled, whether or not an owner was listening.
    EXPECT_EQ(dev.JournalLines().size(), 2u);
    EXPECT_FALSE(RequestActivation(0));
}

namespace {
// Factory handed to EnableDesktop so that a desktop back end counts as enabled; it builds a
// headless interface.
std::unique_ptr<IUserInterface> FakeDesktop() {
    return MakeHeadless();
}
}  // namespace

// The desktop back end is taken only when a program enabled it, a display is there and QV_UI does
// not ask for the journal.
TEST_F(HeadlessUiTest, DesktopIsWantedOnlyWhenEnabledWithADisplay) {
    struct Case {
        bool enabled;
        const char* ui;
        const char* display;
        const char* qpa;
        bool want;
    } cases[] = {
        {false, nullptr, ":1", nullptr, false},   {true, nullptr, ":1", nullptr, true},
        {true, "headless", ":1", nullptr, false}, {true, nullptr, nullptr, nullptr, false},
        {true, nullptr, "", nullptr, false},      {true, nullptr, nullptr, "offscreen", true},
        {true, "desktop", ":1", nullptr, true},
    };
    for (const Case& c : cases) {
        EnableDesktop(c.enabled ? &FakeDesktop : nullptr);
        c.ui ? setenv("QV_UI", c.ui, 1) : unsetenv("QV_UI");
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        // WAYLAND_DISPLAY is cleared in every case, so only DISPLAY and QT_QPA_PLATFORM decide
        // whether a display is there. An empty DISPLAY counts as none, while the offscreen
        // platform counts as one.
        unsetenv("WAYLAND_DISPLAY");
        c.qpa ? setenv("QT_QPA_PLATFORM", c.qpa, 1) : unsetenv("QT_QPA_PLATFORM");
        EXPECT_EQ(WantDesktop(), c.want)
            << c.enabled << " " << (c.ui ? c.ui : "-") << " " << (c.display ? c.display : "-");
    }
    // Disables the desktop again and sets QV_UI to headless, so later tests get the journal back
    // end.
    EnableDesktop(nullptr);
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    setenv("QV_UI", "headless", 1);
}
