#pragma once

// What the RPC client tells about game sessions; the overlay service is
// told. The interface belongs to the client.

#include "launcher/internal/grpcclient/host.h"

namespace kestru::overlay {

using SessionObserver = grpcclient::SessionObserver;

}  // namespace kestru::overlay
