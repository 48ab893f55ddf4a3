#include "launcher/internal/json/writer.h"

#include "launcher/internal/text/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kestru::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of plain copying: quote, backslash, controls, the
// HTML-sensitive characters, and every non-ASCII byte (validated separately).
constexpr std::array<bool, 256> MakeSpecialTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = true;
  table[0x7f] = false;
  return table;
}
constexpr auto kSpecial = MakeSpecialTable();

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf],
                 kHex[(code >> 4) & 0xf], kHex[code & 0xf]};
  out.append(buf, 6);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + run_start, i - run_start); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t code = 0;
      const std::size_t len = text::DecodeUtf8(text, i, &code);
      if (len != 0 && code != 0x2028 && code != 0x2029) {
        i += len;
        continue;
      }
      flush();
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        AppendUnicodeEscape(out, code);
        i += len;
      }
      run_start = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: AppendUnicodeEscape(out, c); break;
    }
    ++i;
    run_start = i;
  }
  flush();
  out.push_back('"');
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double magnitude = std::fabs(value);
  // Plain notation for everyday magnitudes, exponent notation for the very
  // small and very large, as JavaScript readers expect.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::size_t n = static_cast<std::size_t>(end - buf);
  // "1e-07" -> "1e-7": a negative two-digit exponent loses its leading zero.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string UnsupportedNumber(double value) {
  if (std::isnan(value)) return "json: unsupported value: NaN";
  if (std::isinf(value))
    return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
  return {};
}

void AppendInt(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void AppendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_.push_back(',');
    needComma_.back() = true;
  }
}

void Writer::Null() { BeforeValue(), out_.append("null"); }
void Writer::Bool(bool value) { BeforeValue(), out_.append(value ? "true" : "false"); }
void Writer::Int(std::int64_t value) { BeforeValue(), AppendInt(out_, value); }
void Writer::Uint(std::uint64_t value) { BeforeValue(), AppendUint(out_, value); }
void Writer::Double(double value) {
  if (error_.empty() && !std::isfinite(value)) error_ = UnsupportedNumber(value);
  BeforeValue(), AppendDouble(out_, value);
}
void Writer::String(std::string_view value) { BeforeValue(), AppendString(out_, value); }
void Writer::Raw(std::string_view json) { BeforeValue(), out_.append(json); }

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  needComma_.push_back(false);
}

void Writer::Key(std::string_view key) {
  if (needComma_.back()) out_.push_back(',');
  needComma_.back() = true;
  AppendString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::EndObject() {
  needComma_.pop_back();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  needComma_.push_back(false);
}

void Writer::EndArray() {
  needComma_.pop_back();
  out_.push_back(']');
}

}  // namespace kestru::json
