#pragma once

// Line output on stdout and stderr, one whole line per write so lines of
// concurrent calls never interleave.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kestru::lqnc {

enum class Stream { kStdout, kStderr };

// What to print: `text` repeated `repeat` times. In `text`, "${n}" stands
// for the 1-based number of the line. With `length` > 0 each line is cut or
// padded with "x" to exactly that many bytes (for very long lines).
struct Print {
  Stream stream = Stream::kStdout;
  std::string text;
  int repeat = 1;
  std::size_t length = 0;
};

class Console {
 public:
  void Line(Stream stream, std::string_view line);
  void Run(const Print& print);

 private:
  std::mutex mu_;
};

// The line number `n` of `print`, as printed.
std::string PrintedLine(const Print& print, int n);

}  // namespace kestru::lqnc
