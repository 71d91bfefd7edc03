// The QVSysInfo library: its class table and its four entry points.
#include "automation/server.h"
#include "identifiers.h"
#include "sysinfo.h"

namespace qv::sysinfo {
namespace {

const ClassDesc kClasses[] = {
    ClassOf<CPhysicalMemory>(CLSID_PhysicalMemory, u"PhysicalMemory"),
    ClassOf<CMemoryStorage>(CLSID_MemoryStorage, u"MemoryStorage"),
    ClassOf<CBattery>(CLSID_Battery, u"Battery"),
    ClassOf<CGeneral>(CLSID_General, u"General"),
};
const LibraryDesc kLibrary{LIBID_QVSysInfo, u"QVSysInfo", kClasses};

}  // namespace
}  // namespace qv::sysinfo

QV_AUTOMATION_ENTRY_POINTS(qv::sysinfo::kLibrary)
