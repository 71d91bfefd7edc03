// iexplore: the stand-in for the platform's web browser, "\Windows\iexplore.exe" on a device. Its
// command line is an address or a device file; it hands that to the desktop's opener, or, without
// a desktop, records it in the user-interface journal. Exit status 0 when it was handed over.
#include <string>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"

int main(int argc, char** argv) {
    qv::ui::SetProgramName("iexplore.exe");
    std::u16string address = qv::process::CommandLine(argc, argv);
    // A device file opens as the host file it is.
    if (!address.empty() && address[0] == u'\\')
        address = qv::text::Utf8ToUtf16(qv::device::ToHostPath(address).string());
    return qv::ui::Get().OpenAddress(address) ? 0 : 1;
}
