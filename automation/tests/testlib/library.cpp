// The four entry points of the tests' automation library.
#include "sample.h"

QV_AUTOMATION_ENTRY_POINTS(qvautotest::kLibrary)
