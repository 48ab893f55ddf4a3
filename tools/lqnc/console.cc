#include "tools/lqnc/console.h"

#include <cstdio>

namespace kestru::lqnc {

std::string PrintedLine(const Print& print, int n) {
  std::string line;
  const std::string number = std::to_string(n);
  std::string_view text = print.text;
  for (std::size_t at; (at = text.find("${n}")) != std::string_view::npos;) {
    line.append(text.substr(0, at)).append(number);
    text.remove_prefix(at + 4);
  }
  line.append(text);
  if (print.length > 0) line.resize(print.length, 'x');
  return line;
}

void Console::Line(Stream stream, std::string_view line) {
  FILE* out = stream == Stream::kStdout ? stdout : stderr;
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void Console::Run(const Print& print) {
  for (int n = 1; n <= print.repeat; ++n) Line(print.stream, PrintedLine(print, n));
}

}  // namespace kestru::lqnc
