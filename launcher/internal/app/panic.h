#pragma once

// An unrecoverable crash (uncaught exception, fatal signal) appends its
// report to a file before the process dies.

#include <string>

namespace kestru::app {

void InstallPanicLog(const std::string& path);

}  // namespace kestru::app
