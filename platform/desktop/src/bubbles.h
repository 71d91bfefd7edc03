// Notification bubbles of the desktop back end: one at a time, through the desktop's notification
// service when one runs, else in a small always-on-top window of our own.
#pragma once

#include <QFrame>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/ui.h"

namespace qv::ui {

class CBubbles final : public QObject {
    Q_OBJECT
public:
    CBubbles();
    void Show(const Notification& notification, const QIcon& icon);
    void Remove(uint32_t id);
    QWidget* Window() const { return window_; }
    bool ServiceUsed() const { return serviceId_.has_value(); }

private slots:
    void OnActionInvoked(uint serviceId, const QString& key);
    void OnClosed(uint serviceId, uint reason);

private:
    bool ServiceRuns() const;
    bool ShowThroughService(const Notification& notification);
    void ShowWindow(const Notification& notification, const QIcon& icon);
    void CloseService(uint serviceId);

    bool listening_ = false;
    std::optional<uint32_t> id_;     // our identifier of the bubble on show
    std::optional<uint> serviceId_;  // the service's, when it shows the bubble
    QPointer<QFrame> window_;        // ours, when no service runs
};

}  // namespace qv::ui
