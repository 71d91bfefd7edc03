// QVGuard, the real-time guard ("SentryWatch"): a resident program without a visible window.
#include "guard/app.h"
#include "platform/ui.h"

int main() {
    qv::ui::SetProgramName("QVGuard");
    qv::guard::CGuardApp app;
    return app.Run();
}
