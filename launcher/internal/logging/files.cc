#include "launcher/internal/logging/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include "launcher/internal/text/text.h"

namespace kestru::logging {
namespace {

namespace fs = std::filesystem;

// Unicode White_Space code points.
bool IsSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Length of the UTF-8 sequence at s[i] (1 for a stray byte) and its code point.
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      cp = b0;
      return 1;
    }
    cp = cp << 6 | (b & 0x3f);
  }
  return len;
}

// The extension of `name` with its dot, from the last "." after the last
// path separator; empty when there is none.
std::string_view Extension(std::string_view name) {
  const auto dot = name.rfind('.');
  const auto sep = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

bool IsLogExtension(std::string_view lower_ext) {
  return lower_ext == ".log" || lower_ext == ".mlg" || lower_ext.starts_with(".xl");
}

bool IsDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Calls `visit` for each entry of `dir` that is not a folder, in listing
// order. A listing that cannot start or fails part-way ends quietly: callers
// work with what was listed, and a range-for would throw instead.
template <typename Visit>
void ForEachNonFolder(const std::string& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    visit(*it);
  }
}

}  // namespace

std::string BrandPrefix(std::string_view brand) {
  std::string out;
  for (std::size_t i = 0; i < brand.size();) {
    char32_t cp = 0;
    const std::size_t len = Utf8Length(brand, i, cp);
    if (!IsSpace(cp)) out.append(brand.substr(i, len));
    i += len;
  }
  return out;
}

std::string FileStem(std::string_view brand, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{:03d}", BrandPrefix(brand),
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     millis);
}

std::optional<std::chrono::system_clock::time_point> FileTimestamp(std::string_view name) {
  name.remove_suffix(Extension(name).size());
  const auto first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view field = name.substr(first + 1);
  field = field.substr(0, field.find('_'));
  if (field.size() != 8 ||
      !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (char c : field.substr(at, len)) v = v * 10 + (c - '0');
    return v;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  if (!IsDate(year, month, day)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

void DeleteOld(const std::string& dir, std::string_view brand,
               std::chrono::system_clock::duration max_age,
               std::chrono::system_clock::time_point now) {
  const std::string prefix = text::ToLower(BrandPrefix(brand));
  const auto cutoff = now - max_age;
  std::vector<fs::path> doomed;
  ForEachNonFolder(dir, [&](const fs::directory_entry& entry) {
    std::string name = entry.path().filename().string();
    // A version of an encrypted file left half-written by a crash ages out
    // with the file it belonged to.
    if (text::ToLower(name).ends_with(".mlg.tmp")) name.resize(name.size() - 4);
    if (!text::ToLower(BrandPrefix(name)).starts_with(prefix)) return;
    if (!IsLogExtension(text::ToLower(Extension(name)))) return;
    const auto date = FileTimestamp(name);
    if (date && *date < cutoff) doomed.push_back(entry.path());
  });
  std::error_code ec;
  for (const auto& path : doomed) fs::remove(path, ec);
}

std::vector<std::string> LatestFiles(const std::string& dir, std::string_view brand) {
  struct Candidate {
    std::string path;
    std::chrono::system_clock::time_point ts;
    fs::file_time_type mod;
  };
  const std::string prefix = text::ToLower(BrandPrefix(brand));
  // Keyed by source and exact lower-cased extension.
  std::map<std::pair<bool, std::string>, Candidate> newest;
  ForEachNonFolder(dir, [&](const fs::directory_entry& entry) {
    const std::string name = text::ToLower(entry.path().filename().string());
    const std::string ext(Extension(name));
    if (!IsLogExtension(ext)) return;
    bool controller;
    if (name.starts_with("lqnc")) {
      controller = true;
    } else if (text::ToLower(BrandPrefix(name)).starts_with(prefix)) {
      controller = false;
    } else {
      return;
    }
    std::error_code ec;
    const auto mod = fs::last_write_time(entry.path(), ec);
    if (ec) return;
    Candidate candidate{(fs::path(dir) / entry.path().filename()).string(),
                        FileTimestamp(name).value_or(std::chrono::system_clock::time_point::min()),
                        mod};
    auto [slot, inserted] = newest.try_emplace({controller, ext}, candidate);
    if (!inserted && (candidate.ts > slot->second.ts ||
                      (candidate.ts == slot->second.ts && candidate.mod > slot->second.mod))) {
      slot->second = std::move(candidate);
    }
  });
  std::vector<std::string> paths;
  for (auto& [group, candidate] : newest) paths.push_back(std::move(candidate.path));
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace kestru::logging
