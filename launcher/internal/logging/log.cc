#include "launcher/internal/logging/log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/logging/sink.h"

namespace kestru::logging {
namespace {

// Creates `dir` and its missing parents with mode 0755; folders that exist
// keep their mode.
std::expected<void, std::string> MakeDirs(const std::string& dir) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return std::unexpected(fdio::ErrnoText("mkdir " + partial.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("mkdir {}: not a directory", dir));
  }
  return {};
}

}  // namespace

Log::Log(std::shared_ptr<FileSink> sink, Level level)
    : sink_(sink), logger_(std::move(sink), level) {}

Log::~Log() { (void)Close(); }

std::string Log::Path() const { return sink_->Path(); }

std::expected<void, std::string> Log::Close() {
  sink_->Close();
  return {};
}

std::expected<std::unique_ptr<Log>, std::string> New(LogSetup options) {
  if (auto made = MakeDirs(options.dir); !made) return std::unexpected(made.error());
  const Level level = options.level;
  auto sink = FileSink::Open(std::move(options));
  if (!sink) return std::unexpected(sink.error());
  (*sink)->StartFlushing();
  return std::unique_ptr<Log>(new Log(std::move(*sink), level));
}

}  // namespace kestru::logging
