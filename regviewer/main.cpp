// QVRegViewer, the registry viewer: started by the utility object with "-gxiw0599", controlled
// through its channel, with windows on a desktop and without them headless.
#include "installation/regviewer.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "regviewer/channel.h"
#include "regviewer/desktop.h"
#include "regviewer/viewer.h"

int main(int argc, char** argv) {
    namespace ui = qv::ui;
    ui::SetProgramName("QVRegViewer");
    ui::EnableDesktop(&ui::MakeDesktop);
    if (!qv::regviewer::HasStartSwitch(qv::process::CommandLine(argc, argv))) {
        ui::MessageBox(0, qv::regviewer::kInvalidStartUp, qv::regviewer::kCaption,
                       ui::MB_OK | ui::MB_ICONSTOP);
        return qv::regviewer::kInvalidStartUpExitCode;
    }
    // Started again while one runs: that one comes forward, and this start ends.
    if (const auto running = qv::regviewer::RunningViewerWindow()) {
        ui::Get().ActivateWindow(*running);
        ui::Install(nullptr);
        return 0;
    }
    if (ui::Get().Headless()) return qv::regviewer::RunHeadless();
    const int code = qv::regviewer::RunDesktop();
    // The application object goes while the program still runs, not among the exit handlers.
    ui::Install(nullptr);
    return code;
}
