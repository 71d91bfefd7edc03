// QVLoader: the program the user starts. Started without arguments; the command line is not read.
#include "loader/loader.h"
#include "platform/ui.h"

int main() {
    qv::ui::SetProgramName("QVLoader.exe");
    return qv::loader::Run();
}
