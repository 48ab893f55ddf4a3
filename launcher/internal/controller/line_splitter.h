#pragma once

// Splits a byte stream into text lines ("\n" ends a line, a "\r" before it is
// dropped). A line longer than the limit is cut: its first `max_line` bytes
// are delivered and the rest up to the next line end is skipped, so a reader
// never has to stop draining its source.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestru::controller {

class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view line)>;

  LineSplitter(std::size_t max_line, Emit emit);

  void Feed(std::string_view data);
  // Delivers a last line that has no line end.
  void Finish();

 private:
  void Deliver();

  std::size_t maxLine_;
  Emit emit_;
  std::string partial_;
  bool skipping_ = false;  // the current line was cut and delivered already
};

}  // namespace kestru::controller
