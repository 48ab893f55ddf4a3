#pragma once

// URL parsing for the generic syntax scheme:[//[userinfo@]host[:port]]path[?query][#fragment],
// lenient in the way browsers and shells are: the scheme is lower-cased, a
// one-letter scheme (a drive letter) parses, and only control characters,
// bad escapes and non-numeric ports are errors.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestru::url {

struct Url {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // text after "scheme:" when it does not start with "/"
  std::string userinfo;  // raw
  std::string host;      // lower case as written, brackets kept for IPv6
  std::string port;      // digits only, empty when absent
  std::string path;      // raw (still escaped)
  std::string query;     // raw, without "?"
  std::string fragment;  // raw, without "#"
  bool hasAuthority = false;

  // Host without IPv6 brackets.
  std::string Hostname() const;
  // Host and port as written ("host:port" or "host").
  std::string HostPort() const;
  // Reassembles the URL.
  std::string String() const;
};

std::expected<Url, std::string> Parse(std::string_view text);

// Query-component encoding: space as "+", every byte other than ASCII
// letters, digits and "-", "_", ".", "~" as "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view text);
// Reverses QueryEscape ("+" reads as space); nullopt-like error on a bad escape.
std::expected<std::string, std::string> QueryUnescape(std::string_view text);
// Reverses percent-escapes only ("+" stays).
std::expected<std::string, std::string> PathUnescape(std::string_view text);

// Lower-cased "scheme://host[:port]", or empty when the trimmed text does not
// parse as a URL with both a scheme and a host.
std::string Origin(std::string_view text);

// Host and port text of "host:port" or "[host]:port". None when the port is
// missing (a bare IPv6 address has too many colons to carry one) or brackets
// or colons are out of place; whether the port is a number is left to the
// caller.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(
    std::string_view hostport);

}  // namespace kestru::url
