/*
 * Shows one notification bubble at a time and takes it down again. Show first removes the bubble
 * on show. It then sends the new one to the session bus's notification service when that service
 * is registered and answers, else builds a frameless always-on-top window. id_ holds our
 * identifier of the bubble on show, and serviceId_ or window_ tells which way it went; Remove and
 * the service's ActionInvoked and NotificationClosed signals clear them. The text passes through
 * NotificationBody or BubbleWindowHtml, then ElideLongWords.
 */
#include "bubbles.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/controls.h"
#include "platform/desktop.h"
#include "platform/text.h"

namespace qv::ui {

namespace {

// The well-known bus name, object path and interface of desktop notifications on the session bus.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The bubbles' close button; its command goes nowhere else.
constexpr char kCloseAction[] = "cmd:10";
// The notification flag bit that marks a critical bubble.
constexpr uint32_t kCritical = 2;
// Bounds of the window's width in pixels.
constexpr int kWindowWidth = 240;
constexpr int kMaxWindowWidth = 480;
// What a scaled screen's rounding may add to a title's measured width.
constexpr int kTitleSlack = 8;
constexpr int kScreenMargin = 8;
// A notification service that does not answer soon is taken as absent: the window thread waits.
constexpr int kServiceTimeoutMs = 2000;

}  // namespace

CBubbles::CBubbles() = default;

// False without a session bus connection; otherwise whether the service name is registered, asked
// synchronously.
bool CBubbles::ServiceRuns() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(kService).value();
}

void CBubbles::Show(const Notification& n, const QIcon& icon) {
    // Only one bubble at a time: the one on show goes first, whichever way it was shown.
    if (id_) Remove(*id_);
    // Set before either way is tried, so that Remove, the close button and the timer find it.
    id_ = n.id;
    if (ServiceRuns() && ShowThroughService(n)) return;
    ShowWindow(n, icon);
}

bool CBubbles::ShowThroughService(const Notification& n) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The service's signals are connected once, on the first bubble sent to it, and serve every
    // later one.
    if (!listening_) {
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                    SLOT(OnActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                    SLOT(OnClosed(uint, uint)));
        listening_ = true;
    }
    QDBusInterface service(kService, kPath, kInterface, bus);
    service.setTimeout(kServiceTimeoutMs);
    QVariantMap hints;
    // Urgency as the notification specification defines it: 2 is critical, 1 normal.
    hints["urgency"] = QVariant::fromValue<uchar>((n.flags & kCritical) ? 2 : 1);
    // Notify's arguments in order: application name, 0 so no earlier notification is replaced,
    // icon name, summary, body, actions as key/label pairs, hints and the timeout in milliseconds;
    // the specification reads a timeout of 0 as never expiring.
    const QDBusReply<uint> reply = service.call(
        "Notify", QString::fromStdString(ProgramName()), 0u,
        QString((n.flags & kCritical) ? "dialog-warning" : ""), Q(n.title),
        QString::fromStdString(
            ElideLongWords(NotificationBody(text::Utf16ToUtf8(n.html)), kBubbleWordChars)),
        QStringList{kCloseAction, "Close"}, hints, static_cast<int>(n.durationSeconds * 1000));
    // No answer within the timeout, or an error reply, sends the bubble to a window of our own
    // instead.
    if (!reply.isValid()) return false;
    serviceId_ = reply.value();
    return true;
}

void CBubbles::ShowWindow(const Notification& n, const QIcon& icon) {
    auto* frame =
        new QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    frame->setObjectName(QString("notification-%1").arg(n.id));
    // close() then deletes the frame, and window_, a QPointer, reads null afterwards.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setAttribute(Qt::WA_ShowWithoutActivating);
    frame->setWindowTitle(Q(n.title));
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    // The selector names this frame alone, so its labels and button do not get the border.
    frame->setStyleSheet("QFrame#" + frame->objectName() +
                         " { background: rgb(255, 255, 225); border: 1px solid black; }");
    auto* layout = new QVBoxLayout(frame);
    auto* title = new QLabel(frame);
    title->setObjectName("title");
    // The title shows as written, markup characters included.
    title->setTextFormat(Qt::PlainText);
    title->setText(Q(n.title));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    if (!icon.isNull()) {
        auto* row = new QHBoxLayout;
        auto* picture = new QLabel(frame);
        picture->setPixmap(icon.pixmap(16, 16));
        row->addWidget(picture);
        row->addWidget(title, 1);
        layout->addLayout(row);
    } else {
        layout->addWidget(title);
    }
    auto* body = new QLabel(frame);
    body->setObjectName("html");
    body->setTextFormat(Qt::RichText);
    body->setWordWrap(true);
    const std::string html = BubbleWindowHtml(text::Utf16ToUtf8(n.html));
    body->setText(QString::fromStdString(ElideLongWords(html, kBubbleWordChars)));
    // What the elision left out: the whole text on a hover.
    body->setToolTip(QTextDocumentFragment::fromHtml(QString::fromStdString(html)).toPlainText());
    layout->addWidget(body);
    auto* close = new QPushButton("Close", frame);
    close->setObjectName(kCloseAction);
    layout->addWidget(close, 0, Qt::AlignRight);
    const uint32_t id = n.id;
    QObject::connect(close, &QPushButton::clicked, this, [this, id] { Remove(id); });
    // With the frame as context the timer dies with it; a zero duration leaves the window up until
    // closed.
    if (n.durationSeconds > 0)
        QTimer::singleShot(static_cast<int>(n.durationSeconds * 1000), frame,
                           [this, id] { Remove(id); });
    // At least the handheld's width, and wide enough for the whole title.
    frame->ensurePolished();
    // For a title 300 pixels wide, margins of 9 on each side and an icon with spacing 6: 300 + 18
    // + 22 + 8 = 348, the width unless the layout needs more; a short title still gets 240, a long
    // one stops at 480.
    const int titleWidth = title->fontMetrics().horizontalAdvance(title->text()) +
                           layout->contentsMargins().left() + layout->contentsMargins().right() +
                           (icon.isNull() ? 0 : 16 + layout->spacing()) + kTitleSlack;
    frame->setFixedWidth(std::clamp(std::max(layout->minimumSize().width(), titleWidth),
                                    kWindowWidth, kMaxWindowWidth));
    frame->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Top right of the screen's available area, 8 pixels in from both edges.
        frame->move(area.right() - frame->width() - kScreenMargin, area.top() + kScreenMargin);
    }
    frame->show();
    window_ = frame;
}

// Any id but the one on show is ignored, so a late close click or timer of an earlier bubble does
// nothing.
void CBubbles::Remove(uint32_t id) {
    if (id_ != id) return;
    id_.reset();
    if (serviceId_) {
        CloseService(*serviceId_);
        serviceId_.reset();
    }
    if (window_) window_->close();
    window_ = nullptr;
}

void CBubbles::CloseService(uint serviceId) {
    QDBusInterface service(kService, kPath, kInterface, QDBusConnection::sessionBus());
    // Sent without waiting for the service's reply.
    service.call(QDBus::NoBlock, "CloseNotification", serviceId);
}

void CBubbles::OnActionInvoked(uint serviceId, const QString& key) {
    // Only our own close action on the bubble on show takes it down.
    if (key == kCloseAction && serviceId_ == serviceId && id_) Remove(*id_);
}

// The service closed the bubble itself, for instance on expiry or dismissal: it is only forgotten,
// and nothing is sent back.
void CBubbles::OnClosed(uint serviceId, uint) {
    if (serviceId_ == serviceId) {
        serviceId_.reset();
        id_.reset();
    }
}

}  // namespace qv::ui
