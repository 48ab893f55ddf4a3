#include "launcher/feed/head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "launcher/internal/text/text.h"

namespace kestru::feed::http {
namespace {

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void SplitTarget(Request& r) {
  std::string_view target = r.target;
  if (target.size() > 7 && text::EqualFold(target.substr(0, 7), "http://")) {
    target.remove_prefix(7);
    const auto slash = target.find('/');
    r.host = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  r.path = std::string(target.substr(0, target.find_first_of("?#")));
}

std::unexpected<HeadError> Bad(std::string message) {
  return std::unexpected(HeadError{kStatusBadRequest, std::move(message)});
}

// The lines of the head up to its first empty line, without their line ends.
std::expected<std::vector<std::string_view>, HeadError> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      return Bad("invalid character in request head");
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<void, HeadError> ParseRequestLine(std::string_view line, Request& r) {
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return Bad("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Bad("invalid method");
  if (target.empty() || target.find_first_of(" \t") != std::string_view::npos) {
    return Bad("invalid request target");
  }
  if (version == "HTTP/1.1") {
    r.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    r.minorVersion = 0;
  } else if (version.starts_with("HTTP/")) {
    return std::unexpected(HeadError{kStatusVersionNotSupported, "unsupported protocol version"});
  } else {
    return Bad("malformed HTTP version");
  }
  r.method = std::string(method);
  r.target = std::string(target);
  return {};
}

// Whether the request announces a body; several Content-Length fields must
// agree.
std::expected<bool, HeadError> AnnouncesBody(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers.fields()) {
    if (!text::EqualFold(name, "Content-Length")) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        (length && *length != n)) {
      return Bad("invalid Content-Length");
    }
    length = n;
  }
  return (length && *length > 0) || headers.Get("Transfer-Encoding") != nullptr;
}

}  // namespace

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return text::EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::EqualFold(n, name)) return &v;
  }
  return nullptr;
}

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return text::EqualFold(f.first, name);
  }));
}

std::optional<std::size_t> FindHeadEnd(std::string_view data) {
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::expected<ParsedHead, HeadError> ParseHead(std::string_view head) {
  auto lines = HeadLines(head);
  if (!lines) return std::unexpected(lines.error());
  if (lines->empty()) return Bad("empty request");

  ParsedHead parsed;
  Request& r = parsed.request;
  if (auto ok = ParseRequestLine(lines->front(), r); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 1; i < lines->size(); ++i) {
    const std::string_view field = (*lines)[i];
    if (field.front() == ' ' || field.front() == '\t') return Bad("folded header line");
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return Bad("malformed header line");
    }
    r.headers.Add(field.substr(0, colon), std::string(TrimOws(field.substr(colon + 1))));
  }

  // Two Host fields would let the two ends disagree on the addressee.
  if (r.headers.Count("Host") > 1) return Bad("too many Host headers");
  if (const auto* host = r.headers.Get("Host")) r.host = *host;
  SplitTarget(r);

  auto body = AnnouncesBody(r.headers);
  if (!body) return std::unexpected(body.error());
  parsed.hasBody = *body;
  return parsed;
}

}  // namespace kestru::feed::http
