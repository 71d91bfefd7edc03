#include "regviewer/desktop.h"
namespace qv::regviewer { int RunDesktop() { return 0; } }
