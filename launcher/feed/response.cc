#include "launcher/feed/response.h"

#include <cstdio>

#include "launcher/internal/text/text.h"

namespace kestru::feed::http {

std::string_view StatusText(int status) {
  switch (status) {
    case kStatusOK:
      return "OK";
    case kStatusNoContent:
      return "No Content";
    case kStatusNotModified:
      return "Not Modified";
    case kStatusBadRequest:
      return "Bad Request";
    case kStatusForbidden:
      return "Forbidden";
    case kStatusNotFound:
      return "Not Found";
    case kStatusMethodNotAllowed:
      return "Method Not Allowed";
    case kStatusRequestTimeout:
      return "Request Timeout";
    case kStatusHeaderFieldsTooLarge:
      return "Request Header Fields Too Large";
    case kStatusInternalServerError:
      return "Internal Server Error";
    case kStatusServiceUnavailable:
      return "Service Unavailable";
    case kStatusVersionNotSupported:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// Informational answers (below 200) and these two never carry one.
bool BodyAllowed(int status) {
  return status >= kStatusOK && status != kStatusNoContent && status != kStatusNotModified;
}

bool HasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (text::EqualFold(text::TrimSpace(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool KeepAlive(const ParsedHead& parsed) {
  return parsed.request.minorVersion == 1 && !parsed.hasBody &&
         !HasToken(parsed.request.headers.Get("Connection"), "close");
}

std::string HttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string ResponseHead(int status, Headers& headers, const Framing& framing,
                         std::string_view date) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status));
  head += "\r\n";
  if (!framing.keepAlive) headers.Set("Connection", "close");
  if (headers.Get("Date") == nullptr) headers.Set("Date", std::string(date));
  if (framing.chunked) headers.Set("Transfer-Encoding", "chunked");
  if (framing.length) headers.Set("Content-Length", std::to_string(*framing.length));
  for (const auto& [name, value] : headers.fields()) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += "\r\n";
  return head;
}

std::string ChunkHeader(std::size_t size) {
  char line[20];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(n));
}

std::string Chunk(std::string_view data) {
  std::string chunk = ChunkHeader(data.size());
  chunk.reserve(chunk.size() + data.size() + 2);
  chunk.append(data).append("\r\n");
  return chunk;
}

}  // namespace kestru::feed::http
