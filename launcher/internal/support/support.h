#pragma once

// Uploads for support: the newest log files as one ZIP archive, and the last
// lines a crashed controller printed. Credentials come from configuration
// and never reach a log line, nor travel unencrypted off this machine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/internal/config/config.h"
#include "launcher/internal/ctx/context.h"
#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::support {

class Service {
 public:
  // `ca_file`: a PEM file of the certificate authorities to trust for https
  // in place of the system's; empty means the system's.
  Service(logging::Logger log, config::SupportSection support, config::CrashSection crash,
          std::chrono::milliseconds request_limit = std::chrono::seconds(120),
          std::string ca_file = {});

  // Zips `files` (by base name, Deflate) and posts them with the device id.
  std::expected<void, std::string> SendLogs(const ctx::Context& ctx, const std::string& deviceID,
                                            const std::vector<std::string>& files) const;
  // Posts {"deviceID", "lines"} as JSON.
  std::expected<void, std::string> PostCrash(const ctx::Context& ctx, const std::string& deviceID,
                                             const std::vector<std::string>& lines) const;

 private:
  struct Request;
  std::expected<void, std::string> Do(const ctx::Context& ctx, const Request& request,
                                      std::string_view what) const;

  logging::Logger log_;
  config::SupportSection support_;
  config::CrashSection crash_;
  std::chrono::milliseconds requestLimit_;
  std::string caFile_;
};

// Largest log file that goes into an upload. A launcher log holds at most
// 20 MiB of text by default (its encrypted form adds 614 bytes); this leaves
// room for larger rotation settings and controller logs, while a runaway or
// planted file cannot make an upload of any size.
inline constexpr std::uint64_t kMaxUploadFileBytes = std::uint64_t{64} << 20;

// Why a file was left out of the archive (or, for a failed read, kept only
// in part); `size` is known when the file opened.
struct SkippedFile {
  std::string path;
  std::string error;
  std::optional<std::uint64_t> size;
};

// A finished archive in an unlinked temporary file, read from offset 0 on.
struct ArchiveFile {
  fdio::UniqueFd fd;
  std::uint64_t size = 0;
};

// Builds the ZIP archive of `files` in a private temporary folder, reading
// each file from disk as it is compressed. Files that cannot be opened or
// exceed `maxFileBytes` are left out, and a file whose reading fails keeps
// what was read; each such file is reported through `skipped`.
std::expected<ArchiveFile, std::string> BuildArchive(
    const std::vector<std::string>& files, const std::function<void(const SkippedFile&)>& skipped,
    std::uint64_t maxFileBytes = kMaxUploadFileBytes);

// Whether credentials may be sent to `url`: https anywhere, plain http only
// to this machine (a loopback address, "localhost" or a name under
// ".localhost", which are pinned to loopback). The error says why not.
std::expected<void, std::string> CheckUploadUrl(std::string_view url);

}  // namespace kestru::support
