#include "launcher/internal/logging/line.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "launcher/internal/text/text.h"

namespace kestru::logging {
namespace {

// Characters that a reader could take as the end of a line or that would
// make the file invalid UTF-8: C0 and C1 controls (tab aside), DEL, the
// Unicode line and paragraph separators, and malformed bytes.
bool BreaksLine(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = text::DecodeUtf8(s, i, &cp);
    if (len == 0) return true;
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
      return true;
    }
    i += len;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (BreaksLine(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

void AppendValue(std::string& out, std::string_view s) {
  if (s.find_first_of(" \t\"") != std::string_view::npos || BreaksLine(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

}  // namespace

std::string_view LevelTag(Level level) {
  // Levels between the named ones take the tag of the one below them.
  if (level >= Level::kError) return "ERR";
  if (level >= Level::kWarn) return "WRN";
  if (level >= Level::kInfo) return "INF";
  return "DBG";
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {
    millis += 1000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const long offset = tm.tm_gmtoff / 60;
  const long abs_offset = offset < 0 ? -offset : offset;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}{:02d}:{:02d}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     millis, offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
}

bool IsSecretKey(std::string_view key) {
  const auto dot = key.rfind('.');
  std::string name;
  for (char c : key.substr(dot == std::string_view::npos ? 0 : dot + 1)) {
    if (c != '_' && c != '-' && c != ' ') name += c;
  }
  name = text::ToLower(name);
  static constexpr std::string_view kContained[] = {
      "password",   "passwd",        "passphrase", "secret", "token",
      "credential", "authorization", "cookie",     "apikey", "privatekey"};
  static constexpr std::string_view kWhole[] = {"pwd", "pass", "auth"};
  static constexpr std::string_view kPublic[] = {"publickey", "hotkey"};
  for (auto word : kContained) {
    if (name.find(word) != std::string::npos) return true;
  }
  for (auto word : kWhole) {
    if (name == word) return true;
  }
  // apiKey, mpKey, licenseKey, sessionKey and the bare key.
  if (name.ends_with("key")) {
    return std::none_of(std::begin(kPublic), std::end(kPublic),
                        [&](std::string_view word) { return name.ends_with(word); });
  }
  return false;
}

std::string FormatLine(const Record& record) {
  std::string line = FormatLocalTime(record.time);
  line += " [";
  line += LevelTag(record.level);
  line += "] ";
  AppendText(line, record.message);
  for (const auto& attr : record.attrs) {
    if (attr.key.empty() && attr.value.empty()) continue;
    line += ' ';
    AppendText(line, attr.key);
    line += '=';
    AppendValue(line, IsSecretKey(attr.key) ? kRedacted : attr.value);
  }
  line += "\r\n";
  return line;
}

}  // namespace kestru::logging
