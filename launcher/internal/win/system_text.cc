#include "launcher/internal/win/system_text.h"

namespace kestru::win {
namespace {

// Length in bytes of the UTF-8 sequence starting with `lead`; invalid lead
// bytes count as one byte (they become one replacement unit).
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string SystemText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return {};
  return std::string(text);
}

std::string CutToBuffer(std::string_view text, std::size_t bufferUnits) {
  if (bufferUnits == 0) return {};
  const std::size_t limit = bufferUnits - 1;
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t len = SequenceLength(static_cast<unsigned char>(text[at]));
    if (at + len > text.size()) len = text.size() - at;
    const std::size_t need = len == 4 ? 2 : 1;  // surrogate pair beyond the BMP
    if (units + need > limit) break;
    units += need;
    at += len;
  }
  return std::string(text.substr(0, at));
}

}  // namespace kestru::win
