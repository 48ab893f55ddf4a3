// Reads an arbitrary JSON array text as bridge call arguments and applies
// every reader to every index, plus typed decoding into the shapes services
// take. A reader may fall back; it must not crash or throw.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/internal/bridge/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = kestru::bridge::Args::Parse(text);
  if (!args) return 0;
  for (std::size_t i = 0; i <= args->size(); ++i) {
    (void)args->OptString(i);
    (void)args->String(i);
    (void)args->Bool(i, true);
    (void)args->Int(i, 7);
    (void)args->Strings(i);
    std::map<std::string, std::string> dictionary;
    (void)args->Decode(i, dictionary);
    std::vector<int> numbers;
    (void)args->Decode(i, numbers);
    double real = 0;
    (void)args->Decode(i, real);
    bool flag = false;
    (void)args->Decode(i, flag);
  }
  return 0;
}
