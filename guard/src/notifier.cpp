/*
 * Turns guard events into HTML notification bubbles shown through the platform UI, with at most
 * one bubble of its own on screen, because each show first removes the previous one. Names from
 * the file system are escaped before they enter the markup. A bubble may be tied to a file path.
 * When FileGone learns that path vanished, it removes the bubble by its id and marks it withdrawn,
 * so a later show or remove does not remove it a second time. m_mutex orders shows and removals,
 * while m_aboutLock guards the tied path, id and withdrawn mark, which FileGone reads without
 * m_mutex.
 */
#include "guard/notifier.h"

#include "guard/guardtime.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/ui.h"

namespace qv::guard {

namespace {

constexpr char16_t kIoTitle[] = u"SentryWatch I/O Notification";
constexpr uint32_t kIoSeconds = 60;
constexpr uint32_t kAlreadyRunningSeconds = 5;

// Names are data, never markup: a file named "<b>" must not restyle or forge a bubble.
std::string Html(std::u16string_view s) {
    // Escapes byte by byte after conversion to UTF-8. Multi-byte UTF-8 sequences hold no ASCII
    // bytes, so only the four markup characters change; "a<b" becomes "a&lt;b".
    std::string out;
    for (const char c : text::Utf16ToUtf8(s)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Sizes in KB are computed in single precision, as the bubbles always showed them.
double Kb(uint32_t size) {
    // Example: 1536 bytes gives 1.5f, printed as 1.50 KB. The float is widened only to pass it to
    // the %.2f format.
    return static_cast<double>(static_cast<float>(size) * (1.0f / 1024.0f));
}

std::string LocalTimeText(uint64_t utcFileTime) {
    // File times arrive in UTC and are shown in local time.
    return GuardTimeTextA(time::UtcToLocal(utcFileTime));
}

}  // namespace

void CGuardNotifier::ShowNotification(std::u16string_view title, std::u16string_view html,
                                      uint32_t seconds, uint32_t flags, std::u16string_view about) {
    std::lock_guard lock(m_mutex);
    // A bubble that FileGone has already taken down is not removed again.
    if (m_shownId && !Withdrawn(*m_shownId)) ui::Get().RemoveNotification(*m_shownId);
    ui::Notification n;
    // Each show takes a fresh id, so the id FileGone holds names only this bubble.
    n.id = m_dwNextId++;
    n.title = title;
    n.html = html;
    n.durationSeconds = seconds;
    n.flags = flags;
    m_shownId = n.id;
    {
        // Taken inside m_mutex. FileGone takes only m_aboutLock, so it sees the new bubble's path
        // and id together or neither.
        std::lock_guard held(m_aboutLock);
        m_dwAboutId = n.id;
        m_strShownAbout = about;
        // The new bubble has not been withdrawn, whatever happened to the previous one.
        m_withdrawnId.reset();
    }
    // Shown only after the bookkeeping, so a FileGone that arrives at once already finds this
    // bubble's id.
    ui::Get().ShowNotification(n);
}

void CGuardNotifier::RemoveNotification() {
    std::lock_guard lock(m_mutex);
    RemoveShown();
}

// Caller holds m_mutex. Clearing the tied path stops a later FileGone from removing a bubble that
// is no longer shown.
void CGuardNotifier::RemoveShown() {
    if (m_shownId && !Withdrawn(*m_shownId)) ui::Get().RemoveNotification(*m_shownId);
    m_shownId.reset();
    std::lock_guard held(m_aboutLock);
    m_strShownAbout.clear();
}

// True only for the id that FileGone last withdrew; ShowNotification clears the mark.
bool CGuardNotifier::Withdrawn(uint32_t id) {
    std::lock_guard held(m_aboutLock);
    return m_withdrawnId == id;
}

void CGuardNotifier::FileGone(std::u16string_view path) {
    std::optional<uint32_t> id;
    {
        std::lock_guard held(m_aboutLock);
        // An empty tied path, as used for bubbles about no file, never matches any path.
        if (!m_strShownAbout.empty() && m_strShownAbout == path) {
            id = m_dwAboutId;
            m_strShownAbout.clear();
            m_withdrawnId = id;
        }
    }
    // Removing by its number: a bubble shown meanwhile has another one, and stays.
    if (id) ui::Get().RemoveNotification(*id);
    // The callback runs for every vanished path, whether or not a bubble was about it.
    if (m_onGone) m_onGone(path);
}

void CGuardNotifier::NotifyAlreadyRunning() {
    // Tied to no file, and shown for five seconds.
    ShowNotification(
        u"SentryWatch Notification",
        u"<HTML><BODY>\r\nQuorvantis <font color=\"#0000FF\"><b>SentryWatch</b></font> "
        u"is already running.\r\n<p align=right><input type=button "
        u"name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
        kAlreadyRunningSeconds, 0);
}

void CGuardNotifier::NotifyProtecting() {
    ShowNotification(
        u"SentryWatch Notification",
        u"<HTML><BODY>\r\nQuorvantis <font color=\"#0000FF\"><b>SentryWatch</b></font> "
        u"is protecting your device.\r\n<p align=right><input type=button "
        u"name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
        10, 0);
}

void CGuardNotifier::NotifyVirus(std::u16string_view virusName, std::u16string_view path) {
    // Marked critical and tied to the infected path, so the bubble goes away once that file is
    // deleted.
    ShowNotification(
        u"SentryWatch Virus Notification",
        text::Format("<HTML><BODY>\r\nVirus <font color=\"#FF0000\"><b>%s</b></font> is "
                     "infecting:\r\n<p align=left>\r\n%s</p><p align=right><input type=button "
                     "name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
                     Html(virusName).c_str(), Html(path).c_str()),
        60, kNotificationCritical, path);
}

void CGuardNotifier::ShowIo(const std::u16string& html, std::u16string_view about) {
    // Every I/O bubble shares one title and a 60-second duration.
    ShowNotification(kIoTitle, html, kIoSeconds, 0, about);
}

void CGuardNotifier::NotifyFileCreated(const files::FindData& entry, std::u16string_view folder) {
    std::u16string path(folder);
    // The folder may come with or without a trailing backslash; the root "\" already has one.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += entry.name;
    // The guard's own I/O log is never reported as a new file.
    if (text::EqualsNoCase(path, m_snapshot.IoLogPath())) return;
    // The format puts a backslash between folder and name, so the root is shown as empty. Folder
    // "\" with "a.txt" shows "\a.txt"; folder "\Docs" shows "\Docs\a.txt".
    const std::u16string_view shownFolder = folder == u"\\" ? std::u16string_view() : folder;
    ShowIo(text::Format(
               "<HTML><BODY>\r\nNew file <b>CREATED</b>:<p align=left>\r\n<b>%s\\%s</b></p><p "
               "align=left>\r\nFile Size: <b>%.2f KB</b></p><p align=left>\r\nFile Time: "
               "<b>%s</b></p><p align=right><input type=button name='cmd:10' "
               "value='Close'>&nbsp;</BODY></HTML>",
               Html(shownFolder).c_str(), Html(entry.name).c_str(),
               Kb(static_cast<uint32_t>(entry.size)), LocalTimeText(entry.fileTime).c_str()),
           path);
}

void CGuardNotifier::NotifyFileDeleted(std::u16string_view path) {
    if (text::EqualsNoCase(path, m_snapshot.IoLogPath())) return;
    // Tied to no path: the file is already gone, so FileGone has nothing to withdraw.
    ShowIo(text::Format("<HTML><BODY>\r\nFile <b>DELETED:</b></font><p align=left>\r\n<b>%s</b>"
                        "</p><p align=right><input type=button name='cmd:10' "
                        "value='Close'>&nbsp;</BODY></HTML>",
                        Html(path).c_str()),
           {});
}

void CGuardNotifier::NotifySizeChanged(int32_t record, uint32_t newSize, uint64_t newTime) {
    // CompareEntry calls this before it stores the new values, so the record still holds the old
    // size.
    const FileRecord& r = m_snapshot.Record(record);
    ShowIo(text::Format(
               "<HTML><BODY>\r\nFile Size <b>CHANGED</b>:<p align=left>\r\n<b>%s</b></p><p "
               "align=left>\r\n New Size: <b>%.2f KB</b></p><p align=left>\r\n Old Size: <b>%.2f "
               "KB</b></p><p align=left>\r\nFile Time: <b>%s</b></p><p align=right><input "
               "type=button name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
               Html(r.PathView()).c_str(), Kb(newSize), Kb(r.FileSize),
               LocalTimeText(newTime).c_str()),
           r.PathView());
}

void CGuardNotifier::NotifyTimeChanged(int32_t record, uint64_t newTime) {
    const FileRecord& r = m_snapshot.Record(record);
    // The new time arrives in UTC and is converted. The record's time is already local, so it is
    // printed directly.
    ShowIo(
        text::Format(
            "<HTML><BODY>\r\nFile Time <b>CHANGED</b>:<p align=left>\r\n<b>%s</b></p><p "
            "align=left>\r\n New Time: <b>%s</b></p><p align=left>\r\n Old Time: <b>%s</b></p><p "
            "align=right><input type=button name='cmd:10' value='Close'>&nbsp;</BODY></HTML>",
            Html(r.PathView()).c_str(), LocalTimeText(newTime).c_str(),
            GuardTimeTextA(r.FileTime).c_str()),
        r.PathView());
}

}  // namespace qv::guard
