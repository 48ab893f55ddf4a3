#pragma once

// The structured logging front end: records with a time, a level, a message
// and ordered key/value attributes. Derived loggers carry bound attributes
// (such as svc) or a group name. Handles are cheap to copy; a
// default-constructed Logger discards everything.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestru::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Trimmed, lower-cased: trace/verbose/debug, warn/warning, error/fatal/critical;
// anything else is Info.
Level ParseLevel(std::string_view text);

// Go-style duration text ("1.5s", "250ms", "2m0s").
std::string FormatDuration(std::chrono::nanoseconds d);

// A value that computes its own log value (like a LogValuer): the attribute
// holds the text of what LogValue() returns.
template <typename T>
concept LogValuer = requires(const T& v) {
  v.LogValue();
};

// One attribute; the value is held as its default text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  // Shortest text that reads back exactly, exponent form below 1e-4 and
  // from 1e+06 on ("1.5", "1e+06", "NaN", "+Inf").
  Attr(std::string_view k, double v);
  Attr(std::string_view k, const std::error_code& ec) : key(k), value(ec.message()) {}
  template <LogValuer T>
  Attr(std::string_view k, const T& v) : Attr(k, v.LogValue()) {}
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  // Bound attributes first, then the record's own; every key carries the
  // logger's current group path ("net.probe.key"), bound ones included.
  std::vector<Attr> attrs;
};

// Where formatted records go. Implementations serialise their own writes.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Write(const Record& record) = 0;
};

class Logger {
 public:
  Logger() = default;
  // A root logger over `sink` with the given minimum level.
  Logger(std::shared_ptr<RecordSink> sink, Level level);

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kDebug, m, a);
  }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kInfo, m, a);
  }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kWarn, m, a);
  }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const {
    Log(Level::kError, m, a);
  }

  bool Enabled(Level level) const;
  // Replaces the minimum level of the whole logger tree.
  void SetLevel(Level level) const;

  // Bound attributes take the group path in force when a record is logged.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger WithGroup(std::string_view name) const;

 private:
  void emit(Level level, std::string_view message, std::span<const Attr> attrs) const;

  struct Shared {
    std::shared_ptr<RecordSink> sink;
    std::atomic<int> level;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> bound_;
  std::string group_;
};

// Collects records in memory, for tests.
class MemorySink : public RecordSink {
 public:
  void Write(const Record& record) override;
  std::vector<Record> Records() const;
  // Records whose message equals `message`.
  std::vector<Record> Find(std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// The value of attribute `key` in `record`, or nullptr.
const std::string* AttrValue(const Record& record, std::string_view key);

}  // namespace kestru::logging
