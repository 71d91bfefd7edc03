// Bubbles through the desktop's notification service: a stand-in service on a private session bus
// (the test runs under dbus-run-session) receives what a notification daemon would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>
#include <QThread>
#include <mutex>

#include "platform/desktop.h"

using namespace qv::ui;

// Stands in for a notification daemon by exporting its slots and its signal on the bus under the
// interface named in its class info. Its slots run on whichever thread owns it, so the vectors are
// guarded by a mutex the test's thread also takes when it reads them.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One recorded Notify call; urgency starts at -1 but Notify always overwrites it, and a
    // missing "urgency" hint reads as 0 through QVariant::toInt.
    struct Shown {
        QString app, summary, body;
        QStringList actions;
        int urgency = -1;
        int timeout = 0;
    };
    // Returns a copy taken under the lock, so each call is a fresh snapshot; the test calls it
    // again after every step instead of keeping one.
    std::vector<Shown> Seen() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    std::vector<uint> Closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

public slots:
    // The two unnamed parameters are the replaced id and the icon of the standard Notify call,
    // which this fake ignores. Ids are 100 plus the count after the push, so the first call
    // answers 101, the second 102 and the third 103, and the Closed() checks in the test rely on
    // that numbering.
    uint Notify(const QString& app, uint, const QString&, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout) {
        std::lock_guard lock(mutex_);
        shown_.push_back({app, summary, body, actions, hints.value("urgency").toInt(), timeout});
        return static_cast<uint>(100 + shown_.size());
    }
    // Only records the id; the fake never emits a closed signal back.
    void CloseNotification(uint id) {
        std::lock_guard lock(mutex_);
        closed_.push_back(id);
    }

signals:
    // Exported through ExportAllSignals; the test emits it itself to act as a press on a bubble's
    // button.
    void ActionInvoked(uint id, const QString& key);

private:
    std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<uint> closed_;
};

namespace {

// A second, named connection to the session bus, apart from the desktop's own, so the desktop's
// calls travel over the bus to reach the service. Asking for the same name again returns the
// connection already open.
QDBusConnection ServiceBus() {
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-service");
}

}  // namespace

TEST(DesktopBusTest, BubblesGoToTheServiceOneAtATimeAndCloseOnTheirAction) {
    // Without a session bus there is nothing to register on, so the test skips instead of failing.
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no session bus";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The name set here is what the service must receive as the app name.
    SetProgramName("QVTest");
    CDesktop d;
    // The service answers from a thread of its own, as a daemon would from its own process.
    FakeNotificationService service;
    QThread serviceThread;
    // Moving the service makes its slots run on the service thread while the test thread waits in
    // the desktop's calls or in qWaitFor.
    service.moveToThread(&serviceThread);
    serviceThread.start();
    // Declared after the service and thread, so it is destroyed before them, also when an ASSERT
    // returns early. It unregisters on the service thread and blocks until done, moves the service
    // back to this thread so it is destroyed where it lives, then drops the named connection and
    // stops the thread.
    struct Stop {
        FakeNotificationService& service;
        QThread& t;
        ~Stop() {
            QThread* home = QThread::currentThread();
            QMetaObject::invokeMethod(
                &service,
                [this, home] {
                    QDBusConnection bus = ServiceBus();
                    bus.unregisterService("org.freedesktop.Notifications");
                    bus.unregisterObject("/org/freedesktop/Notifications");
                    service.moveToThread(home);
                },
                Qt::BlockingQueuedConnection);
            QDBusConnection::disconnectFromBus("fake-service");
            t.quit();
            t.wait();
        }
    } stop{service, serviceThread};
    bool registered = false;
    // Opens the connection and registers on the service thread; the blocking call returns only
    // after the lambda has set registered.
    QMetaObject::invokeMethod(
        &service,
        [&] {
            QDBusConnection bus = ServiceBus();
            registered = bus.isConnected() &&
                         bus.registerObject(
                             "/org/freedesktop/Notifications", &service,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
                         bus.registerService("org.freedesktop.Notifications");
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(registered);

    // A duration of 10 must arrive as a timeout of 10000 ms and a last field of 0 as urgency 1.
    // The body loses its outer HTML and BODY tags and the input, and the input's name and value
    // become the action pair.
    d.ShowNotification({12300, u"SentryWatch Notification",
                        u"<HTML><BODY>\r\nQuorvantis <b>SentryWatch</b> is protecting your "
                        u"device.\r\n<p align=right><input type=button name='cmd:10' "
                        u"value='Close'>&nbsp;</BODY></HTML>",
                        10, 0});
    ASSERT_TRUE(d.NotificationServiceUsed());
    // With a service in use no window of its own is made.
    EXPECT_EQ(d.BubbleWindow(), nullptr);
    // Checked without waiting, so ShowNotification returns only once the service has the call.
    ASSERT_EQ(service.Seen().size(), 1u);
    EXPECT_EQ(service.Seen()[0].app, "QVTest");
    EXPECT_EQ(service.Seen()[0].summary, "SentryWatch Notification");
    EXPECT_EQ(service.Seen()[0].body, "Quorvantis <b>SentryWatch</b> is protecting your device.");
    EXPECT_EQ(service.Seen()[0].actions, QStringList({"cmd:10", "Close"}));
    EXPECT_EQ(service.Seen()[0].timeout, 10000);
    EXPECT_EQ(service.Seen()[0].urgency, 1);

    // A second bubble removes the first.
    d.ShowNotification({12301, u"SentryWatch Virus Notification", u"<b>EICAR</b>", 60, 2});
    ASSERT_EQ(service.Seen().size(), 2u);
    EXPECT_EQ(service.Seen()[1].urgency, 2);
    // The close of the first bubble arrives on its own, so the test waits up to 2 s; 101 is the id
    // Notify gave the first bubble.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.Closed().size() == 1; }, 2000));
    EXPECT_EQ(service.Closed()[0], 101u);

    // Its close button: the service reports the action and the bubble is closed.
    QMetaObject::invokeMethod(&service, [&] { emit service.ActionInvoked(102, "cmd:10"); });
    // The desktop answers the action for bubble 102 by asking the service to close it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.Closed().size() == 2; }, 2000));
    EXPECT_EQ(service.Closed()[1], 102u);
    // The 50 ms wait gives any second close call time to arrive before the count is checked.
    d.RemoveNotification(12301);  // already gone
    QTest::qWait(50);
    EXPECT_EQ(service.Closed().size(), 2u);

    d.ShowNotification({12302, u"Third", u"x", 1, 0});
    d.RemoveNotification(12302);
    EXPECT_TRUE(QTest::qWaitFor([&] { return service.Closed().size() == 3; }, 2000));
    // The third Notify answered 103, which is the id its removal must close.
    EXPECT_EQ(service.Closed()[2], 103u);
}

#include "desktop_dbus_test.moc"
