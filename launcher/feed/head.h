#pragma once

// The request head of HTTP/1.0 and HTTP/1.1: finding its end in received
// bytes and parsing it. Pure functions over bytes, with no sockets, so that
// they can be tested and fuzzed on their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestru::feed::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // Replaces every field called `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  const std::string* Get(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target without the query
  // The authority the request is addressed to: the Host header, or the
  // authority of an absolute target, which takes precedence over it.
  std::optional<std::string> host;
  int minorVersion = 1;
  Headers headers;
  // The local port the connection arrived on (set by the server).
  std::uint16_t localPort = 0;
};

struct ParsedHead {
  Request request;
  // The request announces a body (Content-Length above 0 or any
  // Transfer-Encoding); the server does not read bodies.
  bool hasBody = false;
};

// The status codes this server answers with or judges answers by.
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusVersionNotSupported = 505;

struct HeadError {
  int status;  // the answer to give: bad request, or version not supported
  std::string message;
};

// The length of the request head at the start of `data` (through its ending
// empty line; a line may end in CRLF or a bare LF), or none while that empty
// line has not arrived.
std::optional<std::size_t> FindHeadEnd(std::string_view data);

// Accepts any bytes: parses the request line and header fields up to the
// first empty line (or the end of `head`) and ignores whatever follows it.
std::expected<ParsedHead, HeadError> ParseHead(std::string_view head);

}  // namespace kestru::feed::http
