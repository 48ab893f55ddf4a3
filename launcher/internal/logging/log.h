#pragma once

// The launcher's log: one file per run in the log folder, plain (.log) or
// encrypted (.mlg), rolled over past a size limit and flushed every two
// seconds while encrypted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/internal/logcrypt/writer.h"
#include "launcher/internal/logging/logger.h"

namespace kestru::logging {

class FileSink;

// Where the log goes and how its files are written.
struct LogSetup {
  std::string dir;
  std::string brand;  // its white-space-free form starts every file name
  Level level = Level::kInfo;
  bool encrypt = true;
  std::int64_t maxBytes = 0;  // 0 or less: never roll over
  // Receives every line as well, when set.
  std::function<void(std::string_view line)> console;

  // The RSA public key (XML) for encrypted files; empty means the one built in.
  std::string publicKeyXml;
  std::chrono::milliseconds flushInterval = std::chrono::seconds(2);
  logcrypt::WriterEnv cryptEnv;  // where encrypted files go; tests replace it
};

class Log {
 public:
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Closes the log.
  ~Log();

  // The root logger; derive service loggers with With({{"svc", "grpc"}}).
  // Loggers stay safe to use after Close: their lines are dropped.
  const Logger& logger() const { return logger_; }
  // The current file's full path.
  std::string Path() const;
  void SetLevel(Level level) const { logger_.SetLevel(level); }
  // Stops the flush task and closes the file, writing an encrypted file's
  // last state. Closing again does nothing. Always succeeds.
  std::expected<void, std::string> Close();

 private:
  friend std::expected<std::unique_ptr<Log>, std::string> New(LogSetup options);
  explicit Log(std::shared_ptr<FileSink> sink, Level level);

  std::shared_ptr<FileSink> sink_;
  Logger logger_;
};

// Creates the folder (0755, with parents), opens the first file and starts
// the flush task. Errors name what failed.
std::expected<std::unique_ptr<Log>, std::string> New(LogSetup options);

}  // namespace kestru::logging
