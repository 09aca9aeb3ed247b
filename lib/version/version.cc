#include "lib/version/version.h"

// Only this file sees the compile definition, so a new version rebuilds one file.
#ifndef TP_VERSION
#error "TP_VERSION must be defined by lib/version/CMakeLists.txt"
#endif

namespace tp::version {

std::string_view Version() { return TP_VERSION; }

}  // namespace tp::version
