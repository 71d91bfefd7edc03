// The QVCommander library: its class table and its four entry points. The quarantine and utility
// class and the updater join the table here.
#include "automation/server.h"
#include "commander.h"
#include "identifiers.h"
#include "platform/desktop.h"
#include "updater.h"
#include "utilpkg.h"

namespace qv::commander {
namespace {

const ClassDesc kClasses[] = {
    ClassOf<CCommander>(CLSID_Commander, u"Commander"),
    ClassOf<CQVUtilPkg>(CLSID_QVUtilPkg, u"QVUtilPkg"),
    ClassOf<CQVUpdater>(CLSID_QVUpdater, u"QVUpdater"),
};
const LibraryDesc kLibrary{LIBID_QVCommander, u"QVCommander", kClasses};

// The folder dialog, wait cursor and window tree are the desktop's when the script runs on one.
[[maybe_unused]] const bool kDesktopEnabled = (ui::EnableDesktop(&ui::MakeDesktop), true);

}  // namespace
}  // namespace qv::commander

QV_AUTOMATION_ENTRY_POINTS(qv::commander::kLibrary)
