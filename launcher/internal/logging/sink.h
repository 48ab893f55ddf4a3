#pragma once

// The file end of the log: formats each record to its line and writes it to
// the current file, rolling over to a new file when the size limit would be
// passed. Encrypted files are flushed by a background task.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/ctx/tasks.h"
#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/writer.h"
#include "launcher/internal/logging/log.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::logging {

class FileSink : public RecordSink {
 public:
  // Opens the first file; the flush task starts with StartFlushing.
  static std::expected<std::shared_ptr<FileSink>, std::string> Open(LogSetup options);
  ~FileSink() override;

  // Formats and writes one record; failures drop the line.
  void Write(const Record& record) override;
  // Writes one formatted line; fails once closed or when a rollover cannot
  // open the next file.
  std::expected<void, std::string> WriteLine(std::string_view line);

  void StartFlushing();
  // Flushes an encrypted file now.
  std::expected<void, std::string> Flush();
  std::string Path() const;
  void Close();

 private:
  FileSink(LogSetup options, logcrypt::PublicKey key);

  std::expected<void, std::string> openLocked(const std::string& suffix);
  void closeOutputLocked();
  std::expected<void, std::string> writeOutputLocked(std::string_view line);

  const LogSetup options_;
  const logcrypt::PublicKey key_;  // empty for plain files

  // Keeps the lines of the whole logger tree in order, console included.
  std::mutex handlerMu_;

  mutable std::mutex mu_;
  std::string base_;
  std::string path_;
  int roll_ = 0;
  int fd_ = -1;                               // the plain file
  std::shared_ptr<logcrypt::Writer> writer_;  // or the encrypted one
  std::int64_t written_ = 0;
  bool closed_ = false;

  std::once_flag closeOnce_;
  ctx::Scope flushScope_{ctx::Context::Background()};
  ctx::TaskGroup flushTask_;
};

}  // namespace kestru::logging
