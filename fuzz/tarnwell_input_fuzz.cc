// What the driver tool reads from outside: its command line (searched with
// either path separator) and the version record at the end of a driver file.
// Neither may crash, and what they find must agree with the rules: a command
// word only counts after the last separator, and a value read from a record
// lies within the block it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Tarnwell/command_line.h"
#include "Tarnwell/version_record.h"

namespace {

using namespace kestru::tarnwell;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CommandLine(std::string_view text, char separator) {
  const CommandWords words = ParseCommandLine(text, separator);
  const auto last = text.rfind(separator);
  const std::string_view tail = last == text.npos ? text : text.substr(last + 1);
  // The same words are found in the tail alone: nothing before it counts.
  Check(ParseCommandLine(tail, separator) == words);
  if (words.command == Command::kNone) {
    Check(tail.find(" install") == tail.npos && tail.find(" uninstall") == tail.npos &&
          tail.find(" diagnose") == tail.npos);
  }
}

void Record(std::string_view file) {
  if (file.size() < kVersionTrailerSize) return;
  const auto size = VersionBlockSize(file.substr(file.size() - kVersionTrailerSize));
  if (!size || *size > file.size() - kVersionTrailerSize) return;
  const std::string_view block = file.substr(file.size() - kVersionTrailerSize - *size, *size);
  for (const std::string_view key : {kFileDescriptionKey, kFileVersionKey, std::string_view("k")}) {
    const auto value = QueryVersionValue(block, key);
    if (value) Check(value->size() <= block.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CommandLine(input, '\\');
  CommandLine(input, '/');
  Record(input);
  // Also as a record around arbitrary values.
  const std::string record =
      EncodeVersionRecord({{std::string(kFileDescriptionKey), std::string(input)}});
  Record(record);
  const auto block = std::string_view(record).substr(0, record.size() - kVersionTrailerSize);
  const auto value = QueryVersionValue(block, kFileDescriptionKey);
  Check(value && *value == input.substr(0, 0xFFFF));
  return 0;
}
