#include "launcher/internal/logging/sink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/logcrypt/builtin_key.h"
#include "launcher/internal/logging/files.h"
#include "launcher/internal/logging/line.h"

namespace kestru::logging {
namespace {

constexpr std::string_view kClosed = "file already closed";

}  // namespace

std::expected<std::shared_ptr<FileSink>, std::string> FileSink::Open(LogSetup options) {
  logcrypt::PublicKey key;
  if (options.encrypt) {
    auto parsed = logcrypt::ParsePublicKeyXML(
        options.publicKeyXml.empty() ? logcrypt::BuiltinPublicKeyXML() : options.publicKeyXml);
    if (!parsed) return std::unexpected(parsed.error());
    key = std::move(*parsed);
  }
  std::shared_ptr<FileSink> sink(new FileSink(std::move(options), std::move(key)));
  std::lock_guard lock(sink->mu_);
  if (auto opened = sink->openLocked(""); !opened) return std::unexpected(opened.error());
  return sink;
}

FileSink::FileSink(LogSetup options, logcrypt::PublicKey key)
    : options_(std::move(options)), key_(std::move(key)) {}

FileSink::~FileSink() { Close(); }

std::expected<void, std::string> FileSink::openLocked(const std::string& suffix) {
  if (base_.empty()) base_ = FileStem(options_.brand, std::chrono::system_clock::now());
  path_ = (std::filesystem::path(options_.dir) /
           (base_ + suffix + (options_.encrypt ? ".mlg" : ".log")))
              .string();
  written_ = 0;
  if (options_.encrypt) {
    auto writer = logcrypt::Writer::Create(path_, key_, options_.cryptEnv);
    if (!writer) return std::unexpected(writer.error());
    writer_ = std::move(*writer);
    return {};
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return std::unexpected(fdio::ErrnoText("open " + path_, errno));
  return {};
}

void FileSink::closeOutputLocked() {
  if (writer_) {
    (void)writer_->Close();  // a close cannot be retried; its error is dropped
    writer_.reset();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, std::string> FileSink::writeOutputLocked(std::string_view line) {
  if (writer_) {
    auto written = writer_->Write(line);
    if (!written) return std::unexpected(written.error());
    return {};
  }
  if (fd_ < 0) return std::unexpected(std::string(kClosed));
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fdio::ErrnoText("write " + path_, errno));
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> FileSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(std::string(kClosed));
  const auto length = static_cast<std::int64_t>(line.size());
  // Checked before writing, so a file ends just short of the limit and a
  // line longer than the limit gets a file of its own.
  if (options_.maxBytes > 0 && written_ + length > options_.maxBytes) {
    closeOutputLocked();
    ++roll_;
    if (auto opened = openLocked(fmt::format("_{:03d}", roll_)); !opened) return opened;
  }
  written_ += length;
  return writeOutputLocked(line);
}

void FileSink::Write(const Record& record) {
  const std::string line = FormatLine(record);
  std::lock_guard lock(handlerMu_);
  if (options_.console) options_.console(line);
  (void)WriteLine(line);
}

std::expected<void, std::string> FileSink::Flush() {
  std::shared_ptr<logcrypt::Writer> writer;
  {
    std::lock_guard lock(mu_);
    writer = writer_;
  }
  // The writer serialises its own flushes; lines keep flowing meanwhile.
  if (!writer) return {};
  return writer->Flush();
}

void FileSink::StartFlushing() {
  if (!options_.encrypt) return;  // plain files are not buffered
  const ctx::Context ctx = flushScope_.context();
  flushTask_.Go([this, ctx] {
    while (ctx::Sleep(ctx, options_.flushInterval)) (void)Flush();
  });
}

std::string FileSink::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void FileSink::Close() {
  std::call_once(closeOnce_, [this] {
    flushScope_.Cancel();
    flushTask_.Wait();
    std::lock_guard lock(mu_);
    closed_ = true;
    closeOutputLocked();
  });
}

}  // namespace kestru::logging
