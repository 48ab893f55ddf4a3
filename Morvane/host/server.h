#pragma once

// The control device of a simulated machine served on a Unix stream socket:
// one connection is one open handle, each request frame one control request.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "Morvane/sim/sim.h"
#include "launcher/internal/fdio/fdio.h"

namespace kestru::morvane::host {

using Fd = fdio::UniqueFd;

// Listens at `path`. The socket is bound under a temporary name with mode
// 0600, given `group` and mode 0660 when a group is named, and only then
// renamed to `path`, so the path never exists with wider access or before
// it accepts. A stale socket at `path` is replaced; a live one or any other
// file is an error.
std::expected<Fd, std::string> ListenAt(const std::string& path, std::optional<gid_t> group);

struct ServeOptions {
  uid_t hostUid;
  std::optional<gid_t> adminGroup;
};

// Serves until `stop_fd` becomes readable (a signal descriptor). Closes an
// open handle before it returns. With `feed_listener`, one connection at a
// time there submits classify calls to the simulated engine (feed.h).
void Serve(const Fd& listener, const Fd& stop_fd, sim::Machine& machine,
           const ServeOptions& options, const Fd* feed_listener = nullptr);

}  // namespace kestru::morvane::host
