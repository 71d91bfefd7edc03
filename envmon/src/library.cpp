// The QVEnvMon library: its class table and its four entry points.
#include "automation/server.h"
#include "config.h"
#include "identifiers.h"

namespace qv::envmon {
namespace {

const ClassDesc kClasses[] = {
    ClassOf<CQVConfig>(CLSID_QVConfig, u"QVConfig"),
};
const LibraryDesc kLibrary{LIBID_QVEnvMon, u"QVEnvMon", kClasses};

}  // namespace
}  // namespace qv::envmon

QV_AUTOMATION_ENTRY_POINTS(qv::envmon::kLibrary)
