#include "launcher/internal/url/url.h"

#include <fmt/format.h>

#include <algorithm>

#include "launcher/internal/text/text.h"

namespace kestru::url {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Validates percent escapes without decoding.
std::expected<void, std::string> CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::unexpected(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
    }
    i += 2;
  }
  return {};
}

std::expected<std::string, std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return std::unexpected(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<void, std::string> ParseAuthority(std::string_view authority, Url& u) {
  std::string_view hostport = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    hostport = authority.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    host = hostport.substr(0, close + 1);
    const auto rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return std::unexpected(fmt::format("invalid port {} after host", text::Quote(rest)));
      }
      port = rest.substr(1);
    }
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), IsDigit)) {
    return std::unexpected(
        fmt::format("invalid port {} after host", text::Quote(":" + std::string(port))));
  }
  for (char c : host) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return std::unexpected(
          fmt::format("invalid character {} in host name", text::Quote(std::string(1, c))));
    }
  }
  if (auto ok = CheckEscapes(host); !ok) return std::unexpected(ok.error());
  u.host = text::ToLower(host);
  u.port = std::string(port);
  return {};
}

}  // namespace

std::expected<Url, std::string> Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(
          fmt::format("parse {}: invalid control character in URL", text::Quote(text)));
    }
  }
  Url u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0)
        return std::unexpected(fmt::format("parse {}: missing protocol scheme", text::Quote(text)));
      u.scheme = text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds ":" would read as a scheme.
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return std::unexpected(fmt::format("parse {}: first path segment in URL cannot contain colon",
                                         text::Quote(text)));
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    const auto authority = rest.substr(0, end);
    if (auto ok = ParseAuthority(authority, u); !ok) {
      return std::unexpected(fmt::format("parse {}: {}", text::Quote(text), ok.error()));
    }
    u.hasAuthority = true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (auto ok = CheckEscapes(rest); !ok) {
    return std::unexpected(fmt::format("parse {}: {}", text::Quote(text), ok.error()));
  }
  u.path = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string Url::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += HostPort();
    }
    out += path;
  }
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0xf]);
    }
  }
  return out;
}

std::expected<std::string, std::string> QueryUnescape(std::string_view text) {
  return Unescape(text, true);
}

std::expected<std::string, std::string> PathUnescape(std::string_view text) {
  return Unescape(text, false);
}

std::string Origin(std::string_view text) {
  auto parsed = Parse(text::TrimSpace(text));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return {};
  return parsed->scheme + "://" + parsed->HostPort();
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(
    std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    const auto port = hostport.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return std::pair{hostport.substr(1, close - 1), port};
  }
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = hostport.substr(0, colon);
  const auto port = hostport.substr(colon + 1);
  if (host.find_first_of("[]:") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{host, port};
}

}  // namespace kestru::url
