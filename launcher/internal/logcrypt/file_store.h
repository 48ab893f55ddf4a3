#pragma once

// Where encrypted files are written: abstract so tests can make writes fail.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kestru::logcrypt {

class FileStore {
 public:
  virtual ~FileStore() = default;
  // Makes the concatenated `parts` the whole content of `path` (permission
  // 0644). Readers find either the previous content or the new one, never a
  // partial file.
  virtual std::expected<void, std::string> Replace(
      const std::string& path, std::span<const std::span<const std::uint8_t>> parts) = 0;
};

// Writes `<path>.tmp` beside the file, syncs it and renames it over `path`.
std::shared_ptr<FileStore> SystemFileStore();

}  // namespace kestru::logcrypt
