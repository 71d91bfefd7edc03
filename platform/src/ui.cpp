/*
 * Holds the process-wide user-interface back end and supplies a headless one. Get builds the back
 * end once: the desktop factory from EnableDesktop when WantDesktop agrees, otherwise
 * HeadlessUserInterface. The headless back end answers message boxes and folder dialogs from the
 * comma-separated QV_UI_ANSWERS list. It reports every call as a readable stderr line and, when
 * QV_UI_JOURNAL names a file, as a JSON line there. Named events built by ActivationEventName and
 * ButtonEventName carry window requests, and IUserInterface's default methods use xdg-open and
 * desktop window calls or report nothing.
 */
#include "platform/ui.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/objects.h"
#include "platform/text.h"
#include "platform/windows.h"

extern char** environ;

namespace qv::ui {

namespace {

std::mutex g_mutex;
std::unique_ptr<IUserInterface> g_backEnd;
BackEndFactory g_desktopFactory = nullptr;
std::string g_programName;

const char* IconName(uint32_t type) {
    // Only the icon bits of the type are read; an icon outside these four is reported as "none".
    switch (type & MB_ICONMASK) {
        case MB_ICONSTOP:
            return "stop";
        case MB_ICONQUESTION:
            return "question";
        case MB_ICONEXCLAMATION:
            return "exclamation";
        case MB_ICONINFORMATION:
            return "information";
        default:
            return "none";
    }
}

struct ButtonSet {
    const char* name;
    std::vector<int> answers;  // the first is the default
};

ButtonSet Buttons(uint32_t type) {
    // Any button type outside these three is treated as a single OK button.
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {"okcancel", {IDOK, IDCANCEL}};
        case MB_YESNOCANCEL:
            return {"yesnocancel", {IDYES, IDNO, IDCANCEL}};
        case MB_YESNO:
            return {"yesno", {IDYES, IDNO}};
        default:
            return {"ok", {IDOK}};
    }
}

const char* AnswerName(int answer) {
    switch (answer) {
        case IDOK:
            return "ok";
        case IDCANCEL:
            return "cancel";
        case IDYES:
            return "yes";
        case IDNO:
            return "no";
        default:
            return "?";
    }
}

int AnswerFromName(const std::string& name) {
    if (name == "ok") return IDOK;
    if (name == "cancel") return IDCANCEL;
    if (name == "yes") return IDYES;
    if (name == "no") return IDNO;
    // An unknown name gives 0, which matches no button, so the default answer stays.
    return 0;
}

std::string U8(std::u16string_view s) {
    return text::Utf16ToUtf8(s);
}

class HeadlessUserInterface final : public IUserInterface {
public:
    HeadlessUserInterface() {
        if (const char* answers = std::getenv("QV_UI_ANSWERS")) {
            std::stringstream in(answers);
            std::string item;
            // Items are trimmed of spaces and tabs; "yes, no ,,ok" gives yes, no, an empty item
            // and ok, and the empty item still uses up a turn.
            while (std::getline(in, item, ',')) {
                const size_t b = item.find_first_not_of(" \t");
                const size_t e = item.find_last_not_of(" \t");
                answers_.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
            }
        }
        if (const char* journal = std::getenv("QV_UI_JOURNAL")) journal_ = journal;
    }

    int MessageBox(WindowHandle owner, std::u16string_view text, std::u16string_view caption,
                   uint32_t type) override {
        const ButtonSet buttons = Buttons(type);
        int answer = buttons.answers.front();
        {
            std::lock_guard lock(mutex_);
            // The scripted answer is used up even when rejected. It counts only when it is one of
            // this box's buttons, so "cancel" on a yes/no box leaves the default, yes.
            if (nextAnswer_ < answers_.size()) {
                const int scripted = AnswerFromName(answers_[nextAnswer_++]);
                for (int a : buttons.answers)
                    if (a == scripted) answer = scripted;
            }
        }
        Journal({{"kind", "messagebox"},
                 {"owner", owner},
                 {"caption", U8(caption)},
                 {"text", U8(text)},
                 {"icon", IconName(type)},
                 {"buttons", buttons.name},
                 {"answer", AnswerName(answer)}},
                "message box \"" + text::Escaped(U8(caption)) + "\": " + text::Escaped(U8(text)) +
                    " -> " + AnswerName(answer));
        return answer;
    }

    void ShowNotification(const Notification& n) override {
        // The journal keeps the raw HTML; only the stderr line is flattened to words.
        Journal({{"kind", "notification"},
                 {"id", n.id},
                 {"title", U8(n.title)},
                 {"html", U8(n.html)},
                 {"duration", n.durationSeconds},
                 {"flags", n.flags}},
                // The log line carries what the bubble says (the file and the virus), escaped.
                "notification " + std::to_string(n.id) + " \"" + text::Escaped(U8(n.title)) +
                    "\": " + text::Escaped(text::HtmlWords(U8(n.html))));
    }

    void RemoveNotification(uint32_t id) override {
        Journal({{"kind", "notification-removed"}, {"id", id}},
                "notification " + std::to_string(id) + " removed");
    }

    void TrayIcon(TrayAction action, uint32_t id, std::u16string_view tip) override {
        TrayIconState(action, id, tip, false);
    }

    void TrayIconState(TrayAction action, uint32_t id, std::u16string_view tip,
                       bool alert) override {
        // Any action other than Add or Modify is reported as a removal.
        const char* name = action == TrayAction::Add      ? "add"
                           : action == TrayAction::Modify ? "modify"
                                                          : "remove";
        Journal({{"kind", "trayicon"},
                 {"action", name},
                 {"id", id},
                 {"tip", U8(tip)},
                 {"alert", alert}},
                std::string("notification-area icon ") + name + " " + std::to_string(id));
    }

    void WaitCursor(bool show) override {
        Journal({{"kind", "cursor"}, {"wait", show}},
                std::string("wait cursor ") + (show ? "on" : "off"));
    }

    void OpenDialog(std::u16string_view name) override {
        Journal({{"kind", "dialog"}, {"name", U8(name)}}, "dialog " + U8(name));
    }

    // Handles come from an atomic counter, so each call on this back end gets a new one without
    // taking mutex_.
    WindowHandle CreateWindowHandle() override { return nextWindow_++; }
    ScreenSize Screen() override { return {}; }
    bool Headless() const override { return true; }

    void ActivateWindow(WindowHandle window) override {
        Journal({{"kind", "window"}, {"action", "foreground"}, {"window", window}},
                "window " + std::to_string(window) + " to the foreground");
        // The base class's desktop fallback is not tried here; only the named event is signalled.
        RequestActivation(window);
    }

    // Answered like a message box, from the next scripted answer: a device path ("\A\B") is
    // walked down the tree item by item as a user would click, then OK; "ok" presses OK on the
    // root item; anything else, no answer, or a path that is not in the tree closes it without OK.
    std::optional<std::vector<std::u16string>> ChooseFolder(WindowHandle owner,
                                                            const FolderDialog& dialog) override {
        std::string answer;
        {
            std::lock_guard lock(mutex_);
            // The answer is taken under the lock before the tree is walked, so the children
            // callback runs unlocked.
            if (nextAnswer_ < answers_.size()) answer = answers_[nextAnswer_++];
        }
        std::optional<std::vector<std::u16string>> chosen;
        std::vector<std::u16string> chain{dialog.rootText};
        std::vector<std::u16string> children =
            dialog.children ? dialog.children(chain) : std::vector<std::u16string>{};
        if (answer == "ok") {
            chosen = chain;
        } else if (!answer.empty() && answer[0] == '\\') {
            bool found = true;
            std::stringstream parts(answer.substr(1));
            std::string part;
            while (found && std::getline(parts, part, '\\')) {
                // Empty parts are skipped, so a doubled backslash walks the same as a single one.
                if (part.empty()) continue;
                const std::u16string name = text::Utf8ToUtf16(part);
                found = false;
                for (const auto& c : children) found = found || c == name;
                if (!found) break;
                chain.push_back(name);
                // This is reached only after a match, and a match needs a non-empty list, so a
                // dialog without a children callback never gets here.
                children = dialog.children(chain);
            }
            if (found) chosen = chain;
        }
        std::string folder;
        if (chosen)
            for (size_t i = 0; i < chosen->size(); ++i)
                folder += (i > 1 ? "\\" : "") + U8((*chosen)[i]);
        Journal({{"kind", "dialog"},
                 {"name", U8(dialog.title)},
                 {"owner", owner},
                 {"answer", chosen ? "ok" : "cancel"},
                 {"folder", folder}},
                "dialog \"" + U8(dialog.title) + "\" -> " + (chosen ? folder : "cancel"));
        return chosen;
    }

    bool OpenAddress(std::u16string_view address) override {
        Journal({{"kind", "browser"}, {"address", U8(address)}}, "browser " + U8(address));
        return true;
    }

private:
    void Journal(nlohmann::json line, const std::string& readable) {
        line["program"] = ProgramName();
        line["pid"] = static_cast<int>(getpid());
        // Invalid UTF-8 in any field is replaced instead of throwing, so raw bytes carried through
        // U8 cannot stop the report.
        const std::string text =
            line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // The lock keeps the stderr line and the file line of one call together against other
        // threads of this process.
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "[%s] %s\n", ProgramName().c_str(), readable.c_str());
        if (journal_.empty()) return;
        // One write of a whole line to an O_APPEND file: lines of several processes never mix.
        const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
            // Interrupted writes are retried and partial ones resumed; a failure or a zero-byte
            // write stops with the line cut short.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    }

    std::mutex mutex_;
    std::vector<std::string> answers_;
    // Index of the next unused entry of answers_, guarded by mutex_.
    size_t nextAnswer_ = 0;
    std::string journal_;
    std::atomic<WindowHandle> nextWindow_{0x00010001};
};

bool NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

void EnableDesktop(BackEndFactory factory) {
    std::lock_guard lock(g_mutex);
    g_desktopFactory = factory;
}

bool WantDesktop() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_desktopFactory) return false;
    }
    const char* ui = std::getenv("QV_UI");
    // QV_UI=headless overrides any display; otherwise any one of the three display variables, set
    // and non-empty, is enough.
    if (ui && std::string(ui) == "headless") return false;
    return NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY") ||
           NonEmptyEnv("QT_QPA_PLATFORM");
}

std::u16string ActivationEventName(WindowHandle window) {
    // Window 0x10001 gives "QVUI_Activate_00010001"; ButtonEventName adds the id the same way,
    // giving "QVUI_Button_00010001_2" for id 2.
    return text::Format("QVUI_Activate_%08X", window);
}

std::u16string ButtonEventName(WindowHandle window, int id) {
    return text::Format("QVUI_Button_%08X_%d", window, id);
}

bool RequestActivation(WindowHandle window) {
    if (window == 0) return false;
    const Result<objects::Event> event = objects::Event::Open(ActivationEventName(window));
    // False when no event of that name can be opened or setting it fails; handle 0 is refused at
    // once.
    return event && event->Set();
}

void IUserInterface::ActivateWindow(WindowHandle window) {
    if (RequestActivation(window)) return;
    // The window is brought forward through the desktop only when no activation event answers.
    if (auto desktop = windows::Desktop::Open()) desktop->BringToForeground(window);
}

std::optional<std::vector<std::u16string>> IUserInterface::ChooseFolder(WindowHandle,
                                                                        const FolderDialog&) {
    // By default no dialog is shown, which reads as cancelled.
    return std::nullopt;
}

bool IUserInterface::OpenAddress(std::u16string_view address) {
    if (address.empty()) return false;
    const std::string arg = U8(address);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    // xdg-open is looked up on PATH and run with the caller's environment; the call blocks until
    // it exits.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a normal exit with status 0 counts as success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<WindowHandle> IUserInterface::ChildWindows(WindowHandle) {
    return {};
}
std::u16string IUserInterface::WindowClassName(WindowHandle) {
    return {};
}
std::optional<uint32_t> IUserInterface::ListViewExtendedStyle(WindowHandle) {
    return std::nullopt;
}
bool IUserInterface::SetListViewExtendedStyle(WindowHandle, uint32_t) {
    return false;
}

std::unique_ptr<IUserInterface> MakeHeadless() {
    return std::make_unique<HeadlessUserInterface>();
}

IUserInterface& Get() {
    {
        std::lock_guard lock(g_mutex);
        // Once a back end exists, it is returned without touching making.
        if (g_backEnd) return *g_backEnd;
    }
    // A back end is made outside g_mutex: making one asks for the program's name.
    static std::mutex making;
    // making lets only one thread build a back end; the second check under g_mutex sees one made
    // while this thread waited.
    std::lock_guard made(making);
    BackEndFactory factory = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (g_backEnd) return *g_backEnd;
        factory = g_desktopFactory;
    }
    std::unique_ptr<IUserInterface> backEnd;
    if (factory && WantDesktop()) backEnd = factory();
    // When the factory returns nothing, or no desktop is wanted, the headless back end is used.
    if (!backEnd) backEnd = MakeHeadless();
    std::lock_guard lock(g_mutex);
    g_backEnd = std::move(backEnd);
    return *g_backEnd;
}

void Install(std::unique_ptr<IUserInterface> backEnd) {
    std::lock_guard lock(g_mutex);
    // Replacing the back end destroys the old one, so references from earlier Get calls must not
    // be used after this.
    g_backEnd = std::move(backEnd);
}

void SetProgramName(std::string name) {
    std::lock_guard lock(g_mutex);
    g_programName = std::move(name);
}

const std::string& ProgramName() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(g_mutex);
        // The invocation name is filled in only on the first call, and only when SetProgramName
        // has not set a name by then; a later SetProgramName still replaces it.
        if (g_programName.empty()) g_programName = program_invocation_short_name;
    });
    return g_programName;
}

}  // namespace qv::ui
