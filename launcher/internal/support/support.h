#pragma once

// Uploads for support: the newest log files as one ZIP archive, and the last
// lines a crashed controller printed. Credentials come from configuration
// and never reach a log line.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "launcher/internal/config/config.h"
#include "launcher/internal/ctx/context.h"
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

// Builds the in-memory ZIP archive of `files`; unreadable files are skipped
// through `skipped(path, error)`.
std::expected<std::string, std::string> BuildArchive(
    const std::vector<std::string>& files,
    const std::function<void(const std::string&, const std::string&)>& skipped);

}  // namespace kestru::support
