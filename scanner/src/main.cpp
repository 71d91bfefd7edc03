/*
 * Builds the scanner service from the switches on the process's command line, then runs it until
 * Run returns.
 */
#include "installation/service_contract.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "service.h"

int main(int argc, char** argv) {
    qv::ui::SetProgramName("QVFileScanner");
    qv::scanner::CFileScannerService service(
        qv::scanner::ParseCommandLine(qv::process::CommandLine(argc, argv)));
    service.Run();
}
