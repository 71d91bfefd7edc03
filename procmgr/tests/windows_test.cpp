// The windows part of a refresh on a virtual display: a child's window is found with its title
// cut to 31 characters (or its owner window's title when it has none), SwitchTo brings it
// forward; headless there are no windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "identifiers.h"
#include "platform/process.h"
#include "platform/text.h"
#include "processes.h"
#include "qvtest/device.h"
#include "qvtest/display.h"

namespace {

using namespace qv::com;
using namespace qv::procmgr;

class SavedVariable {
public:
    explicit SavedVariable(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_value = v;
    }
    ~SavedVariable() {
        if (m_value)
            ::setenv(m_name, m_value->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_value;
};

class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.Started()) GTEST_SKIP() << "Xvfb could not start";
        ::setenv("DISPLAY", display.Name().c_str(), 1);
        ::unsetenv("QV_UI");
        list = MakeObject<CProcesses>();
        ASSERT_TRUE(list && list->Complete());
    }
    void TearDown() override {
        for (auto& child : children) {
            (void)child->Kill();  // one that ended by itself has nothing left to end
            child->Wait(qv::process::kInfinite);
        }
    }

    qv::process::Process& Start(const char* program, std::u16string_view line) {
        children.push_back(
            qvtest::StartHostProgram((qvtest::TestProgramDir() / program).string(), line));
        EXPECT_TRUE(children.back());
        return *children.back();
    }
    CRef<IProcess> Find(int pid) {
        LONG result = -1;
        EXPECT_EQ(list->Refresh(&result), S_OK);
        EXPECT_EQ(result, 1);
        LONG count = 0;
        list->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            CVariant v;
            list->Process(i, &v);
            CRef<IProcess> p;
            v.pdispVal->QueryInterface(IID_IProcess, p.ReceiveVoid());
            LONG id = 0;
            p->get_PID(&id);
            if (id == pid) return p;
        }
        return {};
    }
    // Refreshes until the process shows a window.
    CRef<IProcess> WaitWindow(int pid) {
        CRef<IProcess> found;
        qvtest::WaitFor(
            [&] {
                found = Find(pid);
                LONG shown = 0;
                return found && found->get_IsWindow(&shown) == S_OK && shown == 1;
            },
            10000);
        return found;
    }
    static std::u16string Title(IProcess* p) {
        CBstr title;
        EXPECT_EQ(p->get_WindowTitle(title.Receive()), S_OK);
        return std::u16string(title.View());
    }
    static LONG SwitchTo(IProcess* p) {
        LONG result = -1;
        EXPECT_EQ(p->SwitchTo(&result), S_OK);
        return result;
    }

    SavedVariable savedDisplay{"DISPLAY"};
    SavedVariable savedUi{"QV_UI"};
    qvtest::VirtualDisplay display;
    CRef<CProcesses> list;
    std::vector<std::unique_ptr<qv::process::Process>> children;
};

TEST_F(Windows, FindsAChildsWindowWithItsTitle) {
    struct Case {
        std::u16string title;
        std::u16string shown;
    };
    const Case cases[] = {
        {u"Short title", u"Short title"},
        {u"Exactly thirty-one characters!!", u"Exactly thirty-one characters!!"},
        {u"Überwachung der Dateien – ein langer Titel", u"Überwachung der Dateien – ein l"},
        // A character outside the basic plane is never cut in half.
        {u"Thirty characters ahead of it:\U0001F600 and more", u"Thirty characters ahead of it:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qv::text::Utf16ToUtf8(c.title));
        auto& child = Start("qvtest_window", c.title);
        CRef<IProcess> p = WaitWindow(child.Pid());
        ASSERT_TRUE(p) << "no window found for " << child.Pid();
        EXPECT_EQ(Title(p.Get()), c.shown);
        EXPECT_EQ(SwitchTo(p.Get()), 1);
        EXPECT_TRUE(child.Kill());
        child.Wait(qv::process::kInfinite);
    }
}

TEST_F(Windows, AWindowWithoutTitleShowsItsOwnersAndIsTheOneKept) {
    // Two windows: the titled main window, then a dialog without a title that belongs to it.
    auto& child = Start("qvtest_window", u"dialog|The main window of a program with a long title");
    CRef<IProcess> p = WaitWindow(child.Pid());
    ASSERT_TRUE(p);
    EXPECT_EQ(Title(p.Get()), u"The main window of a program wi");
    EXPECT_EQ(SwitchTo(p.Get()), 1);
}

// Without a window manager the root's children come bottom of the stack first; the first window,
// raised last, is the later one.
TEST_F(Windows, WithoutAWindowManagerTheTopmostWindowIsKept) {
    auto& child = Start("qvtest_window", u"two|First window");
    CRef<IProcess> p = WaitWindow(child.Pid());
    ASSERT_TRUE(p);
    EXPECT_EQ(Title(p.Get()), u"First window");
    EXPECT_EQ(SwitchTo(p.Get()), 1);
}

// A window manager lists its windows in the order they were mapped: the second is the later one,
// and SwitchTo asks the manager to activate it.
TEST_F(Windows, AWindowManagersListIsFollowed) {
    auto& wm = Start("qvtest_window", u"wm");
    CRef<IProcess> manager = WaitWindow(wm.Pid());
    ASSERT_TRUE(manager);
    EXPECT_EQ(Title(manager.Get()), u"Window manager");
    auto& child = Start("qvtest_window", u"two|First window");
    CRef<IProcess> p;
    ASSERT_TRUE(qvtest::WaitFor(
        [&] {
            p = WaitWindow(child.Pid());
            return p && Title(p.Get()) == u"Second window";
        },
        10000));
    EXPECT_EQ(SwitchTo(p.Get()), 1);
}

TEST_F(Windows, AProcessWithoutWindowHasNone) {
    auto& child = Start("qvtest_threads", u"1");
    CRef<IProcess> p;
    ASSERT_TRUE(qvtest::WaitFor([&] { return bool(p = Find(child.Pid())); }, 10000));
    LONG shown = -1;
    EXPECT_EQ(p->get_IsWindow(&shown), S_OK);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(SwitchTo(p.Get()), 0);
}

TEST_F(Windows, HeadlessThereAreNoWindows) {
    auto& child = Start("qvtest_window", u"Seen only on a desktop");
    ASSERT_TRUE(WaitWindow(child.Pid()));
    ::setenv("QV_UI", "headless", 1);
    CRef<IProcess> p = Find(child.Pid());
    ASSERT_TRUE(p);
    LONG shown = -1;
    EXPECT_EQ(p->get_IsWindow(&shown), S_OK);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(SwitchTo(p.Get()), 0);
}

}  // namespace
