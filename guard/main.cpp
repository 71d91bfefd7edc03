// QVGuard, the real-time guard ("SentryWatch"): a resident program without a visible window.
#include "guard/app.h"
#include "guard/desktop.h"
#include "guard/device_queries.h"
#include "platform/desktop.h"
#include "platform/ui.h"

int main() {
    qv::ui::SetProgramName("QVGuard");
    qv::ui::EnableDesktop(&qv::ui::MakeDesktop);
    std::unique_ptr<qv::guard::IGuardInterface> windows;
    if (!qv::ui::Get().Headless())
        windows = qv::guard::MakeDesktopGuardInterface(
            qv::guard::MakeDeviceQueries(qv::system::HostQueries()));
    qv::guard::CGuardApp app(std::move(windows));
    return app.Run();
}
