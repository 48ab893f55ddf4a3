#pragma once

// Starting a process that outlives the launcher (the relaunch).

#include <expected>
#include <string>
#include <vector>

namespace kestru::app {

// Starts `exe` with `args` in `dir` as an orphan (so it is never our
// zombie) without waiting for it. Fails when the program cannot be run or
// the folder cannot be entered, with the reason.
std::expected<void, std::string> StartDetached(const std::string& exe,
                                               const std::vector<std::string>& args,
                                               const std::string& dir);

}  // namespace kestru::app
