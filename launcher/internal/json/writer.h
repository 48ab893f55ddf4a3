#pragma once

// JSON output with the launcher's rules: "<", ">", "&", U+2028 and U+2029 as
// \u escapes (so the text can stand inside a script), invalid UTF-8 replaced
// by U+FFFD, and numbers in the shortest form that reads back exactly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::json {

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);
// Appends the shortest decimal text that reads back as `value`; non-finite
// values have no JSON form and are written as null.
void AppendDouble(std::string& out, double value);
// Why `value` has no JSON form ("json: unsupported value: NaN", "+Inf" or
// "-Inf"); empty for a finite value.
std::string UnsupportedNumber(double value);
void AppendInt(std::string& out, std::int64_t value);
void AppendUint(std::string& out, std::uint64_t value);

// Streaming writer; the caller decides member order. Commas are inserted
// automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void String(std::string_view value);
  // Inserts text that is already valid JSON.
  void Raw(std::string_view json);

  // The first value written that has no JSON form (written as null), or
  // empty; callers that must not send such text check it at the end.
  const std::string& error() const { return error_; }

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

 private:
  void BeforeValue();

  std::string& out_;
  // One entry per open container: whether the next element needs a comma.
  std::vector<bool> needComma_;
  bool afterKey_ = false;
  std::string error_;
};

}  // namespace kestru::json
