#pragma once

// Maps request paths onto the files of one folder, for the demo page's
// static server. Nothing here touches the network.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestru::frontend {

enum class LookupError {
  kNotFound,   // no regular file there
  kForbidden,  // the path would leave the root, or is not a plain path
};

// The file that serves `request_path` (already percent-decoded, as the HTTP
// server hands it over; decoding it again would let "%252e%252e" through).
// "/" and folders serve their index.html. Any ".." segment, a NUL or a
// backslash is refused, and so is a symbolic link that leads out of `root`.
std::expected<std::filesystem::path, LookupError> ResolveRequestPath(
    const std::filesystem::path& root, std::string_view request_path);

// The Content-Type for a file, from its extension (case-insensitive).
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace kestru::frontend
