#pragma once

// Diagnostics use the shared owned descriptor under their own short name.

#include "launcher/internal/fdio/fdio.h"

namespace kestru::nettest {

using fdio::UniqueFd;

}  // namespace kestru::nettest
